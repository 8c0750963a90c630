// The diagnostics page's opening cost with 100 history entries beside an
// empty history, in one run: the time from making the page to its first
// frame on the screen (runAfterFirstFrame, as the app's own first-frame
// figure), the resident memory the open page adds (/proc/self/statm, after
// the allocator gave back what it could, before the page and at its first
// frame), and for the long history the time until its last card is made. The two kinds alternate, several
// rounds, and the medians are printed. Runs only with QB_DIAG_BENCH_ROUNDS (the number of rounds).

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "app/runtime/first_frame.hpp"
#include "app/tests/diagnostics_page_qt/diag_page_fixtures.hpp"
#include "app/ui/diagnostics/diagnostics_page.hpp"

namespace qb::app::testing {
namespace {

double diagBenchResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct DiagOpening {
  double firstFrameMs = 0;
  double addedMiB = 0;
  double allCardsMs = 0;  // until every card of the history is made
  double allMiB = 0;      // the resident memory added by then
};

// The history of `count` entries, the fixture's dozen over and over.
DiagHistory diagBenchHistory(std::size_t count) {
  const auto dozen = diagPageHistory();
  std::vector<DiagnosticsEntry> history;
  for (std::size_t i = 0; i < count; ++i) {
    DiagnosticsEntry e = dozen[i % dozen.size()];
    e.time = diagPageTime(static_cast<int>(i) * 30);
    history.push_back(std::move(e));
  }
  return std::make_shared<const std::vector<DiagnosticsEntry>>(std::move(history));
}

DiagOpening diagBenchOpenOnce(const DiagHistory& history) {
  DiagPageActions actions;
  QApplication::processEvents();
  malloc_trim(0);
  const double before = diagBenchResidentMiB();
  QElapsedTimer clock;
  clock.start();
  DiagOpening opening;
  bool framed = false;
  auto window = std::make_unique<QWidget>();
  window->resize(900, 760);
  auto* page = new DiagnosticsPage(actions, {}, "en", window.get());
  page->setHistory(history);
  page->setViewState(diagPageView(VpnState::disconnected));
  page->resize(window->size());
  // Without a deadline: only a real paint marks the frame.
  new FirstFrameWatch(
      *window,
      [&] {
        opening.firstFrameMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        opening.addedMiB = diagBenchResidentMiB() - before;
        framed = true;
      },
      std::chrono::milliseconds{0});
  window->show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return framed; }, 10000));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return page->entryCardCount() == static_cast<int>(history->size()); }, 10000));
  opening.allCardsMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  QApplication::processEvents();
  opening.allMiB = diagBenchResidentMiB() - before;
  window.reset();
  QApplication::processEvents();
  return opening;
}

double diagBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

TEST(DiagPageBench, OpeningWithAHundredEntriesBesideAnEmptyHistory) {
  const char* env = std::getenv("QB_DIAG_BENCH_ROUNDS");
  if (!env || !*env) GTEST_SKIP() << "QB_DIAG_BENCH_ROUNDS gives no rounds";
  const int rounds = std::clamp(std::atoi(env), 1, 50);
  const auto empty = std::make_shared<const std::vector<DiagnosticsEntry>>();
  const auto hundred = diagBenchHistory(100);
  diagBenchOpenOnce(hundred);  // fonts, styles and icons loaded once, outside the figures
  std::vector<double> emptyMs, emptyMiB, fullMs, fullMiB, fullAllMs, fullAllMiB;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so that neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      const bool full = (round + k) % 2 == 0;
      const DiagOpening o = diagBenchOpenOnce(full ? hundred : empty);
      (full ? fullMs : emptyMs).push_back(o.firstFrameMs);
      (full ? fullMiB : emptyMiB).push_back(o.addedMiB);
      if (full) fullAllMs.push_back(o.allCardsMs);
      if (full) fullAllMiB.push_back(o.allMiB);
    }
  }
  std::printf("diagnostics page, median of %d openings each\n", rounds);
  std::printf("  empty history:   first frame %.1f ms, resident memory added %.2f MiB\n",
              diagBenchMedian(emptyMs), diagBenchMedian(emptyMiB));
  std::printf("  100 entries:     first frame %.1f ms, resident memory added %.2f MiB\n",
              diagBenchMedian(fullMs), diagBenchMedian(fullMiB));
  std::printf("                   all 100 cards made %.1f ms, resident memory added by then %.2f MiB\n",
              diagBenchMedian(fullAllMs), diagBenchMedian(fullAllMiB));
  EXPECT_GT(diagBenchMedian(fullMs), 0);
}

}  // namespace
}  // namespace qb::app::testing
