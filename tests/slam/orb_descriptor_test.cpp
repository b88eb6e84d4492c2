/*
 * Pins the ORB descriptor's building blocks to fixed numbers: the sampling pattern, the patch
 * outline, the rounding rule, the border test, the orientation and the rotated offsets. Two tests
 * then join them, one recomputing each bit of an unrotated descriptor from the pattern, the other
 * checking that a turned patch keeps nearly the same bits. The rounding rule recurs throughout:
 * add a half, then truncate toward zero, which treats negative values differently from ordinary
 * rounding.
 */
#include "slam/orb_descriptor.hpp"

#include "slam/orb_sample_pattern.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>

namespace {

// Used through EXPECT_TRUE(a == b) because EXPECT_EQ compares inside gtest's namespace, where
// argument-dependent lookup searches slam and would not find an operator declared here.
bool operator==(const slam::OrbSamplePair& a, const slam::OrbSamplePair& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// A wrong or shifted row would change every stored descriptor.
TEST(OrbSamplePattern, StartsAndEndsWithTheLearnedPairs) {
  const slam::OrbSamplePair first[] = {
      {8, -3, 9, 5}, {4, 2, 7, -12}, {-11, 9, -8, 2}, {7, -12, 12, -13}};
  const slam::OrbSamplePair last[] = {
      {7, 3, 12, 4}, {9, -7, 10, -2}, {7, 0, 12, -2}, {-1, -6, 0, -11}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slam::kOrbSamplePairs[i] == first[i]);
    // The pattern has 256 rows, so 252 + i covers the last four.
    EXPECT_TRUE(slam::kOrbSamplePairs[252 + i] == last[i]);
  }
  for (const slam::OrbSamplePair& pair : slam::kOrbSamplePairs) {
    for (int value : {pair.x1, pair.y1, pair.x2, pair.y2}) {
      // These bounds limit a sample's distance from the centre to sqrt(13² + 13²), about 18.4
      // pixels, at any rotation. That stays inside the 19 pixel margin that orbPatchFits demands;
      // a larger pattern would need a wider margin.
      EXPECT_GE(value, -13);
      EXPECT_LE(value, 12);
    }
  }
}

TEST(OrbPatchRowHalfWidths, DescribeASymmetricCircleOfRadius15) {
  // The outline mirrors across its diagonal: rows 0 to 3 reach 15 columns, so row 15 reaches 3,
  // and rows 4 to 6 reach 14, so row 14 reaches 6.
  const slam::OrbPatchRowHalfWidths expected = {
      15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3, 0};
  EXPECT_EQ(slam::orbPatchRowHalfWidths(), expected);
}

// Sample positions and feature centres round half up and move negative values toward zero.
TEST(OrbRound, AddsAHalfAndTruncatesTowardZero) {
  struct Case {
    double value;
    int expected;
  };
  // -2.3 + 0.5 = -1.8 truncates to -1, where ordinary rounding gives -2. -3.0 + 0.5 = -2.5 gives
  // -2, so even a whole negative number moves.
  const Case cases[] = {
      {2.5, 3}, {2.4, 2}, {0.0, 0}, {-2.3, -1}, {-2.6, -2}, {-3.0, -2}, {18.4, 18}, {18.5, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(slam::orbRound(c.value), c.expected);
  }
}

TEST(OrbPatchFits, KeepsCentresAtLeast19PixelsInside) {
  struct Case {
    const char* name;
    float x;
    float y;
    bool fits;
  };
  // The margin counts whole pixels on both sides. On 640 columns the last index is 639, so 620
  // leaves exactly 19 and 621 leaves 18; on 480 rows the limit is 479 - 19 = 460.
  const Case cases[] = {
      {"x 18.4 rounds to 18", 18.4f, 100.0f, false},
      {"x 18.5 rounds to 19", 18.5f, 100.0f, true},
      {"x 620 on 640 columns", 620.0f, 100.0f, true},
      {"x 621 on 640 columns", 621.0f, 100.0f, false},
      {"y 18", 100.0f, 18.0f, false},
      {"y 460 on 480 rows", 100.0f, 460.0f, true},
      {"y 461 on 480 rows", 100.0f, 461.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The centre is rounded before the test, so the limits apply to pixel indices: 18.5 passes as
    // 19.
    EXPECT_EQ(slam::orbPatchFits(slam::orbRound(c.x), slam::orbRound(c.y), 640, 480), c.fits);
  }
}

TEST(OrbOrientation, PointsTowardTheBrighterSide) {
  const auto halfWidths = slam::orbPatchRowHalfWidths();
  struct Case {
    const char* name;
    cv::Rect bright;  // 200 on 50 elsewhere
    float expected;   // degrees
    float tolerance;
  };
  // Angles run from 0 to 360 with rows pointing down, so below is 90 and above is 270, not -90.
  // The uniform patch has zero tolerance because its moments cancel exactly.
  const Case cases[] = {
      {"uniform", cv::Rect(), 0.0f, 0.0f},
      {"bright right", cv::Rect(33, 0, 31, 64), 0.0f, 0.5f},
      {"bright below", cv::Rect(0, 33, 64, 31), 90.0f, 0.5f},
      {"bright left", cv::Rect(0, 0, 31, 64), 180.0f, 0.5f},
      {"bright above", cv::Rect(0, 0, 64, 31), 270.0f, 0.5f},
      {"bright below right", cv::Rect(33, 33, 31, 31), 45.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat patch(64, 64, CV_8UC1, cv::Scalar(50));
    // An empty rectangle selects no pixels, which leaves the uniform case at 50 throughout.
    patch(c.bright).setTo(200);
    EXPECT_NEAR(slam::orbOrientation(patch, 32, 32, halfWidths), c.expected, c.tolerance);
  }
}

TEST(OrbSampleOffset, MovesNegativeCoordinatesTowardTheCentre) {
  struct Case {
    const char* name;
    int px;
    int py;
    float angle;  // degrees
    int column;
    int row;
  };
  // The offset is (px cos - py sin, px sin + py cos), then rounded by the same rule as orbRound.
  // For (8, -3), -3 + 0.5 = -2.5 gives row -2. For (0, 12) by 90 degrees the column is -12 + 0.5 =
  // -11.5, so -11; the tiny remainder of the cosine vanishes in the rounding.
  const Case cases[] = {
      {"(8, -3) unrotated", 8, -3, 0.0f, 8, -2},
      {"(-13, -13) unrotated", -13, -13, 0.0f, -12, -12},
      {"(12, 12) unrotated", 12, 12, 0.0f, 12, 12},
      // Rotating by +90 degrees takes +x to +y (rows down): (12, 0) lands 12 rows below.
      {"(12, 0) by 90 degrees", 12, 0, 90.0f, 0, 12},
      {"(0, 12) by 90 degrees", 0, 12, 90.0f, -11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float theta = c.angle * 0.017453292f;
    const slam::OrbSampleOffset offset =
        slam::orbSampleOffset(c.px, c.py, std::cos(theta), std::sin(theta));
    EXPECT_EQ(offset.column, c.column);
    EXPECT_EQ(offset.row, c.row);
  }
}

// Every bit of an unrotated descriptor, worked out from the pattern with the offset rule written
// out by hand: non-negative offsets stay, negative ones move one pixel toward the centre.
TEST(ComputeOrbDescriptor, ComparesThePatternPairsUnrotated) {
  // A centre of 20 in 41 pixels leaves 20 on each side, more than any sample reaches.
  cv::Mat image(41, 41, CV_8UC1);
  cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
  const int cx = 20;
  const int cy = 20;
  std::array<std::uint8_t, 32> bytes;
  slam::computeOrbDescriptor(image, cx, cy, 0.0f, bytes);

  // What the rounding rule does to whole numbers: -13 becomes -12, -1 becomes 0, and 8 stays 8.
  const auto toward = [](int offset) { return offset >= 0 ? offset : offset + 1; };
  for (int k = 0; k < 256; ++k) {
    SCOPED_TRACE(k);
    const slam::OrbSamplePair& pair = slam::kOrbSamplePairs[k];
    const int first = image.at<std::uint8_t>(cy + toward(pair.y1), cx + toward(pair.x1));
    const int second = image.at<std::uint8_t>(cy + toward(pair.y2), cx + toward(pair.x2));
    // Pair k sits in byte k / 8 at bit k % 8, lowest bit first; k = 10 is bit 2 of byte 1. Equal
    // pixels give 0 because the comparison is strict.
    EXPECT_EQ((bytes[k / 8] >> (k % 8)) & 1, first < second ? 1 : 0);
  }
}

// The descriptor follows the patch's orientation: a patch turned by a quarter, described at its
// own measured angle, keeps nearly all bits (a few move across the asymmetric rounding).
TEST(ComputeOrbDescriptor, TurnsWithThePatch) {
  // The size is odd, so pixel (30, 30) is the exact middle and a quarter turn maps it to itself.
  // With an even size the two descriptors would have different centres.
  cv::Mat image(61, 61, CV_8UC1);
  cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 256);
  // Smoothing makes neighbouring pixels alike, so a sample that lands one pixel off after the turn
  // seldom flips its comparison.
  cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
  cv::Mat turned;
  cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE);
  const auto halfWidths = slam::orbPatchRowHalfWidths();
  const float angle = slam::orbOrientation(image, 30, 30, halfWidths);
  // The check on the two angles wraps their difference, since they live on a circle: 300 turned to
  // 30 gives 30 - 300 - 90 = -360, which wraps to 0.
  const float turnedAngle = slam::orbOrientation(turned, 30, 30, halfWidths);
  // Clockwise on screen (rows down) is +90 degrees.
  EXPECT_NEAR(std::remainder(turnedAngle - angle - 90.0f, 360.0f), 0.0f, 1.0f);

  std::array<std::uint8_t, 32> bytes;
  std::array<std::uint8_t, 32> turnedBytes;
  slam::computeOrbDescriptor(image, 30, 30, angle, bytes);
  slam::computeOrbDescriptor(turned, 30, 30, turnedAngle, turnedBytes);
  int differing = 0;
  // XOR leaves a set bit wherever the descriptors differ, so the sum is their Hamming distance out
  // of 256. Unrelated descriptors would average about 128, far above the limit of 40.
  for (int i = 0; i < 32; ++i) differing += __builtin_popcount(bytes[i] ^ turnedBytes[i]);
  EXPECT_LT(differing, 40);
}

}  // namespace
