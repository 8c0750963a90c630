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
# qb_size_optimised_sources(SOURCE...): those files are compiled for size in
# the optimised build, for a library shared with programs that keep -O2
# elsewhere (the core's folders the helper links none of: the app and the
# command-line client link them, qbctl three of their files). Not in
# batched builds: a file with options of its own
# leaves its batch, and those builds (CI's warning check) ship nothing.
function(qb_size_optimised target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-Os;-Wno-maybe-uninitialized>")
endfunction()

function(qb_speed_optimised)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O2>")
endfunction()

function(qb_size_optimised_sources)
  if(QB_UNITY)
    return()
  endif()
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-Os;-Wno-maybe-uninitialized>")
endfunction()
