// The diagnostics page's widget tests, pictures and benchmark run in one
// QApplication.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/tests/widget_test_main.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return qb::app::runWidgetTests();
}
