#include "qb_core/speed/speed_meter.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;

const WallTime kMeterT0 = WallTime(std::chrono::seconds(1'800'000'000));

TEST(SpeedMeterTest, FirstReadingIsTheBaselineAndCloseReadingsAreSkipped) {
  SpeedMeter m;
  m.add(kMeterT0, 1000, 500);
  EXPECT_TRUE(m.samples().empty());
  m.add(kMeterT0 + 400ms, 5000, 900);  // too close: ignored, baseline stays
  m.add(kMeterT0 + 499'999us, 5000, 900);
  m.add(kMeterT0, 9000, 900);  // same time as the baseline
  EXPECT_TRUE(m.samples().empty());
  EXPECT_EQ(m.lastAt(), kMeterT0);
  m.add(kMeterT0 + 1s, 1'001'000, 2500);  // measured from the first reading
  ASSERT_EQ(m.samples().size(), 1u);
  EXPECT_DOUBLE_EQ(m.currentDown(), 1'000'000);
  EXPECT_DOUBLE_EQ(m.currentUp(), 2000);
  EXPECT_EQ(m.elapsedUs(), 1'000'000);
}

TEST(SpeedMeterTest, ACounterThatWentDownRebasesWithAZeroSampleEvenWhenClose) {
  SpeedMeter m;
  m.add(kMeterT0, 10'000, 10'000);
  m.add(kMeterT0 + 1s, 20'000, 20'000);
  m.add(kMeterT0 + 1s + 100ms, 50, 20'000);  // engine restarted its counters
  ASSERT_EQ(m.samples().size(), 2u);
  EXPECT_EQ(m.samples().back(), (SpeedSample{kMeterT0 + 1s + 100ms, 0, 0}));
  EXPECT_EQ(m.totalDown(), 10'000);
  m.add(kMeterT0 + 2s + 100ms, 1050, 21'000);  // from the new baseline
  EXPECT_DOUBLE_EQ(m.currentDown(), 1000);
  EXPECT_DOUBLE_EQ(m.currentUp(), 1000);
  // Averages cover every accepted gap, the zero sample's included.
  EXPECT_EQ(m.elapsedUs(), 2'100'000);
  EXPECT_DOUBLE_EQ(m.averageDown(), 11'000 / 2.1);
  EXPECT_DOUBLE_EQ(m.peakDown(), 10'000);
}

TEST(SpeedMeterTest, WindowDropsOldSamplesButPeaksAndTotalsStay) {
  SpeedMeter m;
  m.add(kMeterT0, 0, 0);
  m.add(kMeterT0 + 1s, 5'000'000, 100);  // the peak, soon out of the window
  std::int64_t in = 5'000'000;
  for (int i = 2; i <= 61; ++i) {
    in += 1000;
    m.add(kMeterT0 + std::chrono::seconds(i), in, 100);
  }
  // At 61 s the sample of 1 s is exactly 60 s old: dropped.
  EXPECT_EQ(m.samples().size(), 60u);
  EXPECT_EQ(m.samples().front().time, kMeterT0 + 2s);
  EXPECT_DOUBLE_EQ(m.windowMaxDown(), 1000);
  EXPECT_DOUBLE_EQ(m.peakDown(), 5'000'000);
  EXPECT_EQ(m.totalDown(), in);
  EXPECT_DOUBLE_EQ(m.averageDown(), static_cast<double>(in) / 61);
}

TEST(SpeedMeterTest, ForgetBaselineKeepsHistoryAndResetClearsAll) {
  SpeedMeter m;
  m.add(kMeterT0, 0, 0);
  m.add(kMeterT0 + 1s, 2000, 4000);
  m.forgetBaseline();
  m.add(kMeterT0 + 10s, 900'000, 900'000);  // a new baseline, no sample of the pause
  EXPECT_EQ(m.samples().size(), 1u);
  m.add(kMeterT0 + 11s, 901'000, 900'500);
  EXPECT_EQ(m.samples().size(), 2u);
  EXPECT_EQ(m.totalDown(), 3000);
  EXPECT_DOUBLE_EQ(m.averageUp(), 4500 / 2.0);

  SpeedView v = SpeedView::of(m, /*warmingUp=*/true);
  EXPECT_EQ(v.samples, m.samples());
  EXPECT_DOUBLE_EQ(v.scaleMax, 4000);  // up's window maximum beats down's
  EXPECT_DOUBLE_EQ(v.currentDown, 1000);
  EXPECT_TRUE(v.warmingUp);

  m.reset();
  EXPECT_EQ(SpeedView::of(m), SpeedView{});
  EXPECT_FALSE(m.lastAt());
  m.add(kMeterT0 + 12s, 5, 5);
  EXPECT_TRUE(m.samples().empty());  // a reset meter starts with a baseline
}

}  // namespace
}  // namespace qb
