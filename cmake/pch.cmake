# Precompiled headers (QB_PCH, on in CI's sanitized build): the standard
# library, Asio, Boost.JSON, Qt Widgets and GoogleTest parsed once for all
# the targets of one kind instead of once per file or batch; about a third of
# a sanitized test batch's compile time, and half of a small library file's,
# was that parsing. Three images, each made by the first target of its kind
# and reused by the others, which compile with the same flags: the libraries
# (LIBRARY), the app's library with Qt's headers (APP) and the test
# executables' own files (TEST). Off in `dev`, which compiles every file on
# its own without them, so a file that leaves out an include it needs still
# fails there.
option(QB_PCH "Precompile the common library headers, once per kind of target" OFF)

if(QB_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches a file built with a precompiled header only when told that
  # the header's macros and time stamps may be taken as they are.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${QB_CCACHE}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

set(QB_PCH_LIBRARY_HEADERS
    <algorithm>
    <array>
    <chrono>
    <cstdint>
    <deque>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <optional>
    <set>
    <sstream>
    <string>
    <string_view>
    <system_error>
    <thread>
    <variant>
    <vector>
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/asio/write.hpp>
    <boost/json.hpp>)
# Qt Widgets' common headers: the app library and the test executables (whose
# include paths all hold Qt's through the shared test support) have them.
set(QB_PCH_QT_HEADERS
    <QAbstractButton>
    <QApplication>
    <QCheckBox>
    <QElapsedTimer>
    <QEvent>
    <QHBoxLayout>
    <QImage>
    <QLabel>
    <QLineEdit>
    <QMetaObject>
    <QObject>
    <QPainter>
    <QPainterPath>
    <QPointer>
    <QPushButton>
    <QScrollArea>
    <QStackedWidget>
    <QString>
    <QTimer>
    <QVBoxLayout>
    <QWidget>)
set(QB_PCH_APP_HEADERS ${QB_PCH_LIBRARY_HEADERS} ${QB_PCH_QT_HEADERS})
set(QB_PCH_TEST_HEADERS ${QB_PCH_APP_HEADERS} <gtest/gtest.h>)

# qb_pch(TARGET LIBRARY|APP|TEST): TARGET's files compile against that kind's
# precompiled headers.
function(qb_pch target kind)
  if(NOT QB_PCH)
    return()
  endif()
  get_property(_host GLOBAL PROPERTY QB_PCH_HOST_${kind})
  if(_host)
    target_precompile_headers(${target} REUSE_FROM ${_host})
  else()
    target_precompile_headers(${target} PRIVATE ${QB_PCH_${kind}_HEADERS})
    set_property(GLOBAL PROPERTY QB_PCH_HOST_${kind} ${target})
  endif()
endfunction()
