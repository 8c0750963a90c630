# qb_size_optimised(TARGET): TARGET's optimised build is compiled for size
# (-Os). For the app's own libraries: their code runs on events (a click, a
# state change, a status a second), not in loops, and a resident page of
# code costs the desktop more than the few cycles -O2 saves there. The code
# shared with the helper and the command-line programs keeps -O2.
#
# g++ 12 at -Os reports the value of many a std::optional as maybe used
# uninitialised where every path sets or tests it (a copy of an engaged or
# empty optional): for these targets that warning is off in that build; the
# front end's -Wuninitialized and the sanitized build's checks stay.
#
# qb_speed_optimised(SOURCE...): those files of such a target keep -O2 (code
# that loops over pixels).
#
# qb_size_optimised_sources(TARGET SOURCE...): those files of TARGET are
# compiled for size in the optimised build, for a library shared with
# programs that keep -O2 elsewhere (the core's folders the helper links none
# of: the app and the command-line client link them, qbctl three of their
# files). Not in batched builds: a file with options of its own
# leaves its batch, and those builds (CI's warning check) ship nothing.
#
# Both record what they name, in every build, batched or not, so that
# qb_write_size_optimised_list can tell a link check (the helper's) which
# objects are built for size.
function(qb_size_optimised target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-Os;-Wno-maybe-uninitialized>")
  set_property(GLOBAL APPEND PROPERTY QB_SIZE_OPTIMISED_TARGETS ${target})
endfunction()

function(qb_speed_optimised)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O2>")
endfunction()

function(qb_size_optimised_sources target)
  get_target_property(_root ${target} SOURCE_DIR)
  foreach(_src IN LISTS ARGN)
    file(RELATIVE_PATH _rel "${_root}" "${_src}")
    set_property(GLOBAL APPEND PROPERTY QB_SIZE_OPTIMISED_SOURCES "${target}.dir/${_rel} ${_src}")
  endforeach()
  if(QB_UNITY)
    return()
  endif()
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-Os;-Wno-maybe-uninitialized>")
endfunction()

# qb_write_size_optimised_list(FILE): what the two above named, one line
# each: "target NAME ARCHIVE" for a library built for size, "archive NAME
# ARCHIVE" for one that holds files built for size, and "source
# NAME.dir/PATH ABSOLUTE-PATH" for such a file (PATH below its target's
# folder, as its object is named). Called once the whole tree is read
# (cmake_language DEFER), written at generation (the archives' paths).
function(qb_write_size_optimised_list file)
  get_property(_targets GLOBAL PROPERTY QB_SIZE_OPTIMISED_TARGETS)
  get_property(_sources GLOBAL PROPERTY QB_SIZE_OPTIMISED_SOURCES)
  set(_text "")
  foreach(_target IN LISTS _targets)
    string(APPEND _text "target ${_target} $<TARGET_FILE:${_target}>\n")
  endforeach()
  set(_holders "")
  foreach(_source IN LISTS _sources)
    string(REGEX REPLACE "\\.dir/.*" "" _holder "${_source}")
    list(APPEND _holders ${_holder})
    string(APPEND _text "source ${_source}\n")
  endforeach()
  list(REMOVE_DUPLICATES _holders)
  foreach(_holder IN LISTS _holders)
    string(APPEND _text "archive ${_holder} $<TARGET_FILE:${_holder}>\n")
  endforeach()
  file(GENERATE OUTPUT "${file}" CONTENT "${_text}")
endfunction()
