#include "util/counted_warning.hpp"

#include <gtest/gtest.h>

#include <string>

// The first occurrence is printed, then only the 10th, 100th, ... with the count: a flood of bad
// samples gives a handful of lines that still tell how many there were.
TEST(CountedWarning, PrintsTheFirstAndEveryPowerOfTen) {
  util::CountedWarning warning("Quillmere SDK: WARN: ");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 150; ++i) warning.add("skipping a sample");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere SDK: WARN: skipping a sample\n"
            "Quillmere SDK: WARN: skipping a sample (10 times so far)\n"
            "Quillmere SDK: WARN: skipping a sample (100 times so far)\n");
  EXPECT_EQ(warning.count(), 150u);
}
