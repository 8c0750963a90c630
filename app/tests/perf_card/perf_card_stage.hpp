#pragma once

// A window with the performance card whose changes are applied at once to
// the settings it shows, as the settings page does through
// SettingsController::update; `differs` stands for the controller's answer.

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "app/tests/perf_card_model/perf_card_fixtures.hpp"
#include "app/ui/kit/int_field.hpp"
#include "app/ui/settings/performance_card.hpp"

namespace qb::app {

// Manual mode, every capability known, a capped recommendation of 1360.
inline PerformanceInputs perfStageManual() {
  PerformanceInputs in = perfFixtureManual();
  in.advice = ManualMtuAdvice{MtuRecommendation{1360, 1420, true}, std::nullopt, true};
  return in;
}

struct PerfStage {
  explicit PerfStage(PerformanceInputs inputs, const std::string& language = "en", int width = 560)
      : in(std::move(inputs)) {
    auto* column = new QVBoxLayout(&window);
    card = new PerformanceCard(&window);
    column->addWidget(card);
    column->addStretch(1);
    card->setLanguage(language);
    card->onChange = [this](SettingsChange change) {
      ++changes;
      in.settings = change(in.settings);
      in.differs = differs;
      card->show(in);
    };
    card->show(in);
    window.resize(width, window.sizeHint().height());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // The shown control of the key ("transport-cdnws" is a chip or a switch),
  // else the first one.
  template <class W>
  W* find(const char* key) {
    const auto all = window.findChildren<W*>(QString::fromLatin1(key));
    for (W* w : all)
      if (w->isVisibleTo(&window)) return w;
    return all.isEmpty() ? nullptr : all.first();
  }
  void click(const char* key) {
    auto* button = find<QAbstractButton>(key);
    ASSERT_NE(button, nullptr) << key;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void type(const char* key, const char* text) {
    auto* field = find<IntField>(key);
    ASSERT_NE(field, nullptr) << key;
    field->edit()->setFocus();
    field->edit()->selectAll();
    QTest::keyClicks(field->edit(), QString::fromLatin1(text));
  }

  QWidget window;
  PerformanceCard* card = nullptr;
  PerformanceInputs in;
  bool differs = false;
  int changes = 0;
};

}  // namespace qb::app
