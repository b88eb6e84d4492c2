/*
 * Checks the text of the timing reports, character by character where the values are known, and
 * the scoped timers that feed them. Samples are added in milliseconds under a label and belong to
 * the current frame until nextFrame() closes it; per-call figures divide by samples, per-frame
 * figures by closed frames. Quantiles need the constructor flag to be true. A timer records its
 * sample when it is destroyed and shares ownership of its statistics, so an owner can be swapped
 * through the shared_ptr atomics while timers run.
 */
#include "util/timing_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One report row: the label right-aligned in 30 characters, three blanks, the value.
std::string row(const std::string& label, const std::string& value) {
  // Labels may have at most 30 characters: the subtraction is unsigned and would wrap to a huge
  // length beyond that.
  return "\n" + std::string(30 - label.size(), ' ') + label + "   " + value;
}

// The line that opens a label's quantiles.
std::string labelLine(const std::string& label) {
  return "\n" + std::string(30 - label.size(), ' ') + label;
}

// The number alone is aligned to 30 characters; the percent sign and colon stand to the right of
// that column.
std::string quantileRow(const std::string& percent, const std::string& value) {
  return "\n" + std::string(30 - percent.size(), ' ') + percent + "%:   " + value;
}

// The FRAMES value of a per-frame averages report.
double framesOf(const util::TimingStats& stats) {
  const std::string report = stats.perFrameAverages();
  // FRAMES is the last row, so whatever follows the last blank of the report is its value.
  return std::stod(report.substr(report.rfind(' ') + 1));
}

}  // namespace

TEST(TimingStats, KeepsSamplesAndPerFrameSums) {
  util::TimingStats stats(true);
  stats.add("a", 2);
  stats.add("a", 4);
  stats.nextFrame();
  stats.add("a", 6);

  EXPECT_EQ(stats.previousTimings(), "Previous timings [ms]:" + row("a", "6") + row("TOTAL", "6"));
  EXPECT_EQ(stats.perCallAverages(),
            "Per-call average timings [ms]:" + row("a", "4 = 12 / 3") + row("TOTAL", "4"));
  // One nextFrame() call means one closed frame, yet the sum also holds the open frame's 6: (2 + 4
  // + 6) / 1 = 12.
  EXPECT_EQ(
      stats.perFrameAverages(),
      "Per-frame average timings [ms]:" + row("a", "12") + row("TOTAL", "12") + row("FRAMES", "1"));
  EXPECT_EQ(stats.quantileReport({0, 1}, false),
            "Per-call timing quantiles [ms]:" + labelLine("a") + quantileRow("0", "2") +
                quantileRow("100", "6"));
  // The first frame's sum 2 + 4 and the current frame's 6.
  EXPECT_EQ(stats.quantileReport({0, 1}, true),
            "Per-frame timing quantiles [ms]:" + labelLine("a") + quantileRow("0", "6") +
                quantileRow("100", "6"));
}

TEST(TimingStats, SortsAverageRowsByLabelBytes) {
  // Upper case sorts before lower case, as 'B' is byte 66 and 'a' is 97. All samples fall in the
  // first of two frames, so each per-frame value is half its sum, for example 3 / 2 = 1.5 for B.
  util::TimingStats stats(false);
  stats.add("b", 1);
  stats.add("a", 2);
  stats.add("B", 3);
  stats.nextFrame();
  stats.nextFrame();
  EXPECT_EQ(stats.perCallAverages(),
            "Per-call average timings [ms]:" + row("B", "3 = 3 / 1") + row("a", "2 = 2 / 1") +
                row("b", "1 = 1 / 1") + row("TOTAL", "6"));
  EXPECT_EQ(stats.perFrameAverages(),
            "Per-frame average timings [ms]:" + row("B", "1.5") + row("a", "1") + row("b", "0.5") +
                row("TOTAL", "3") + row("FRAMES", "2"));
}

TEST(TimingStats, ReportsWithoutSamplesKeepTheirTotals) {
  util::TimingStats stats(true);
  // With no frame closed the averages must come out as 0, not as the result of a division by zero.
  EXPECT_EQ(stats.perFrameAverages(),
            "Per-frame average timings [ms]:" + row("TOTAL", "0") + row("FRAMES", "0"));
  EXPECT_EQ(stats.previousTimings(), "Previous timings [ms]:" + row("TOTAL", "0"));
  EXPECT_EQ(stats.quantileReport({0.5}, false), "Per-call timing quantiles [ms]:");
  EXPECT_EQ(util::TimingStats(false).quantileReport({0.5}, false),
            "Quantile computation not enabled.");
}

// The index is floor(q * (n - 1)) without interpolation; the percent column truncates 100 * q.
TEST(TimingStats, QuantilesPickTruncatedIndex) {
  util::TimingStats stats(true);
  // The samples are added out of order, so the right answers depend on sorting.
  for (const double sample : {4.0, 1.0, 3.0, 2.0}) {
    stats.add("x", sample);
  }
  struct Case {
    double fraction;
    const char* percent;
    const char* value;
  };
  // For the sorted samples 1, 2, 3, 4 the index is floor(3q): 0.25 gives 0.75, index 0, value 1;
  // 0.9 gives 2.7, index 2, value 3. In binary 100 * 0.29 is just under 29, hence the 28.
  const Case cases[] = {
      {0, "0", "1"},
      {0.25, "25", "1"},
      {0.29, "28", "1"},
      {0.5, "50", "2"},
      {0.9, "90", "3"},
      {0.99, "99", "3"},
      {1, "100", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(stats.quantileReport({c.fraction}, false),
              "Per-call timing quantiles [ms]:" + labelLine("x") + quantileRow(c.percent, c.value));
  }
}

// A label's per-frame list starts at the frame of its first sample; later frames without a
// sample count as 0.
TEST(TimingStats, PerFrameSumsStartAtTheLabelsFirstFrame) {
  util::TimingStats stats(true);
  // These three frames pass before the label exists. Were they counted as zeros, the sorted sums
  // would be 0, 0, 0, 0, 1, 5 and the median below would be 0 instead of 1.
  for (int i = 0; i < 3; ++i) {
    stats.nextFrame();
  }
  stats.add("late", 5);
  stats.nextFrame();
  stats.nextFrame();
  stats.add("late", 1);
  // Sums 5, 0, 1: the minimum is a frame without samples.
  EXPECT_EQ(stats.quantileReport({0, 0.5, 1}, true),
            "Per-frame timing quantiles [ms]:" + labelLine("late") + quantileRow("0", "0") +
                quantileRow("50", "1") + quantileRow("100", "5"));
}

TEST(TimingStatsDeathTest, FractionOutsideZeroToOneIsABug) {
  util::TimingStats stats(true);
  stats.add("x", 1);
  for (const double fraction : {-0.1, 1.5}) {
    SCOPED_TRACE(fraction);
    // The statement runs in a child process, so this one lives on to try the second fraction.
    EXPECT_DEATH(stats.quantileReport({fraction}, false),
                 "^Quillmere ERROR: .*timing_stats\\.cpp:[0-9]+\n");
  }
}

TEST(Timer, RecordsOneSampleWhenItEnds) {
  util::TimingStats stats(false);
  {
    const util::Timer timer = stats.timer("span");
    // The timer is still running, so the report has no row for it yet.
    EXPECT_EQ(stats.previousTimings(), "Previous timings [ms]:" + row("TOTAL", "0"));
  }
  // The measured time varies, so a pattern stands in for the numbers; the "/ 1" still fixes the
  // sample count at one.
  EXPECT_TRUE(std::regex_match(stats.perCallAverages(),
                               std::regex("Per-call average timings \\[ms\\]:\n +span   "
                                          "[0-9.e+-]+ = [0-9.e+-]+ / 1\n +TOTAL   [0-9.e+-]+")))
      << stats.perCallAverages();
}

TEST(Timer, StartTimerOnAnEmptyOwnerRecordsNothing) {
  const std::shared_ptr<util::TimingStats> owner;
  EXPECT_EQ(util::startTimer(owner, "off"), nullptr);
}

// A timer outlives the replacement of its owner's statistics and records into the old ones.
TEST(Timer, KeepsReplacedStatisticsAlive) {
  auto owner = std::make_shared<util::TimingStats>(false);
  const std::weak_ptr<util::TimingStats> first = owner;
  auto timer = util::startTimer(owner, "span");
  std::atomic_store(&owner, std::make_shared<util::TimingStats>(false));
  // The owner has let go of the first statistics, so this lock succeeds only because the timer
  // still holds them.
  const std::shared_ptr<util::TimingStats> replaced = first.lock();
  ASSERT_NE(replaced, nullptr);
  // Ending the timer records the sample, which must land in the replaced statistics and leave the
  // new ones empty.
  timer.reset();
  EXPECT_NE(replaced->previousTimings().find("span"), std::string::npos);
  EXPECT_EQ(owner->previousTimings(), "Previous timings [ms]:" + row("TOTAL", "0"));
}

// A replay replaces a process-wide owner while other threads count into it: no frame may be
// lost, and the owner itself must not be raced on (ThreadSanitizer watches).
TEST(Timer, ProcessWideOwnerCanBeReplacedWhileInUse) {
  constexpr int kThreads = 4;
  constexpr int kFramesEach = 2000;
  // Keeps every generation of statistics alive, so the frames counted in each can be added up at
  // the end.
  std::vector<std::shared_ptr<util::TimingStats>> all{std::make_shared<util::TimingStats>(true)};
  std::atomic_store(&util::odometryQuantileTimingStats, all.back());
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([] {
      for (int i = 0; i < kFramesEach; ++i) {
        const auto timer = util::startTimer(util::odometryQuantileTimingStats, "frame");
        // Loads the owner once into a local pointer, so the null test and the call use the same
        // object. It may differ from the one the timer holds if a replacement falls in between,
        // which does not matter because only frames are counted.
        if (auto stats = std::atomic_load(&util::odometryQuantileTimingStats)) {
          stats->nextFrame();
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    all.push_back(std::make_shared<util::TimingStats>(true));
    std::atomic_store(&util::odometryQuantileTimingStats, all.back());
  }
  for (std::thread& user : users) {
    user.join();
  }
  // Leaves the process-wide owner empty again, so that it no longer refers to this test's
  // statistics.
  std::atomic_store(&util::odometryQuantileTimingStats, std::shared_ptr<util::TimingStats>());

  double frames = 0;
  for (const auto& stats : all) {
    frames += framesOf(*stats);
  }
  // Each nextFrame() lands in exactly one of the statistics, so the counts must add up to 4 * 2000
  // = 8000 however the threads interleave.
  EXPECT_EQ(frames, kThreads * kFramesEach);
}
