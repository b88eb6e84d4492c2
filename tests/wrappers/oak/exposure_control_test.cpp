#include "wrappers/oak/src/exposure_control.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quillmere::AutoExposureOutput;
using quillmere::daiPlugin::ExposureEntry;
using quillmere::daiPlugin::ExposureHistory;
using quillmere::daiPlugin::manualExposure;

AutoExposureOutput output(int change, int brightness) {
  AutoExposureOutput result;
  result.change = change;
  result.brightness = static_cast<std::uint8_t>(brightness);
  result.minExposureTime = 100;
  result.maxExposureTime = 20000;
  result.minGain = 100;
  result.maxGain = 1600;
  return result;
}

// Worked by hand with c = 6.9099274: K = (G0 − c)·E0·(change + brightness), gain(E) = K / (E·b +
// 0.1) + c rounded; the shortest exposure whose gain fits under the maximum gain wins.
TEST(ManualExposure, FindsTheShortestExposureWithinTheGainBounds) {
  struct Case {
    const char* name;
    AutoExposureOutput output;
    ExposureEntry current;
    std::uint32_t exposure;
    std::uint32_t gain;
  };
  const Case cases[] = {
      // K = 793.09·1000·110: at 547 us the gain would be 1602, at 548 us 1598.87.
      {"brighter", output(10, 100), {1000, 800, 0.0}, 548, 1599},
      // K = 793.09·1000·10 asks a tenth of the light: the shortest exposure at the same gain.
      {"much darker", output(-90, 100), {1000, 800, 0.0}, 100, 800},
      // Without brightness the gain is the same at every exposure, and far too high.
      {"black frame", output(10, 0), {1000, 800, 0.0}, 20000, 1600},
      // Gain below the bounds even at the shortest exposure: raised to the minimum.
      {"too bright", output(-99, 100), {1000, 200, 0.0}, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = manualExposure(c.output, c.current);
    EXPECT_EQ(result.exposureMicroseconds, c.exposure);
    EXPECT_EQ(result.sensitivity, c.gain);
  }
}

std::vector<double> times(const ExposureHistory& history) {
  std::vector<double> result;
  for (const ExposureEntry& entry : history.entries()) result.push_back(entry.time);
  return result;
}

TEST(ExposureHistory, TakesTheEntryOfTheTimeAfterDroppingOlderOnes) {
  ExposureHistory history;
  history.add(1000, 100, 1.0);
  history.add(2000, 200, 1.1);
  history.add(3000, 300, 1.2);
  const auto taken = history.take(1.1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->exposureMicroseconds, 2000u);
  EXPECT_EQ(taken->sensitivity, 200u);
  EXPECT_EQ(times(history), std::vector<double>{1.2});

  // Between entries: the newer one stays for its own result.
  EXPECT_FALSE(history.take(1.15).has_value());
  EXPECT_EQ(times(history), std::vector<double>{1.2});
}

TEST(ExposureHistory, KeepsTheNewestTen) {
  ExposureHistory history;
  for (int i = 0; i < 12; ++i) history.add(1000, 100, i);
  const std::vector<double> kept = times(history);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front(), 2.0);
  EXPECT_EQ(kept.back(), 11.0);
}

}  // namespace
