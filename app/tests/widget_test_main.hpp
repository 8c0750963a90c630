#pragma once

// The end of a widget test program's main: the tests, then Qt's pool
// threads joined and gone before the process's exit and its leak check
// (app/runtime/pooled_threads.hpp says why).

#include <gtest/gtest.h>

#include "app/runtime/pooled_threads.hpp"

namespace qb::app {

inline int runWidgetTests() {
  const int code = RUN_ALL_TESTS();
  joinPooledThreads();
  return code;
}

}  // namespace qb::app
