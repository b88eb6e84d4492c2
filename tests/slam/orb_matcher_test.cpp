#include "slam/orb_matcher.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A descriptor whose first `bits` bits are set.
slam::OrbDescriptor withBits(int bits) {
  slam::OrbDescriptor descriptor;
  for (int i = 0; i < bits; ++i)
    descriptor.bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return descriptor;
}

slam::OrbPoint point(std::vector<int> bitCounts) {
  slam::OrbPoint result;
  for (int bits : bitCounts) result.descriptors.push_back(withBits(bits));
  return result;
}

std::array<std::uint64_t, 4> words(const slam::OrbDescriptor& descriptor) {
  std::array<std::uint64_t, 4> result;
  std::memcpy(result.data(), descriptor.bytes.data(), sizeof(result));
  return result;
}

TEST(OrbMatcher, CountsDifferingBits) {
  const odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  const auto zero = words(withBits(0));
  const auto all = words(withBits(256));
  const auto some = words(withBits(77));
  EXPECT_EQ(matcher->descriptorDistance(all.data(), all.data(), 4), 0.0f);
  EXPECT_EQ(matcher->descriptorDistance(zero.data(), all.data(), 4), 256.0f);
  EXPECT_EQ(matcher->descriptorDistance(some.data(), all.data(), 4), 179.0f);
  EXPECT_EQ(matcher->descriptorDistance(some.data(), all.data(), 1), 0.0f);
  EXPECT_EQ(matcher->descriptorDistance(zero.data(), all.data(), 0), 0.0f);
}

TEST(OrbMatcher, HandsOutTheKeyFrameMatchingLimits) {
  odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  EXPECT_EQ(matcher->maxViewAngleDegrees(), 60.0f);
  EXPECT_EQ(matcher->maxScaleRatio(), 2.0f * 1.2f);
  parameters.orbScaleFactor = 1.5f;
  EXPECT_EQ(matcher->maxScaleRatio(), 3.0f);
}

TEST(OrbMatcherBruteForce, MatchesEveryQueryDescriptorToItsNearestTrainPoint) {
  const odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  // Train points 0 to 2; point 1 holds two descriptors, and 40 bits lie at distance 10 from both
  // point 0 (30) and point 1's second descriptor (50): the earlier one wins.
  const std::vector<slam::OrbPoint> train = {point({30}), point({200, 50}), point({100})};
  const std::vector<slam::OrbPoint> query = {point({101}), point({40, 49}), point({256})};
  std::vector<cv::DMatch> matches = {cv::DMatch(9, 9, 9, 9.0f)};
  matcher->matchBruteForce(train, query, matches);
  struct Expected {
    int query;
    int train;
    float distance;
  };
  const Expected expected[] = {{0, 2, 1.0f}, {1, 0, 10.0f}, {1, 1, 1.0f}, {2, 1, 56.0f}};
  ASSERT_EQ(matches.size(), std::size(expected));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(matches[i].queryIdx, expected[i].query);
    EXPECT_EQ(matches[i].trainIdx, expected[i].train);
    EXPECT_EQ(matches[i].imgIdx, -1);
    EXPECT_EQ(matches[i].distance, expected[i].distance);
  }
}

TEST(OrbMatcherBruteForce, GivesNothingWithoutDescriptorsOnEitherSide) {
  const odometry::SlamParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  const std::vector<slam::OrbPoint> some = {point({1}), point({2})};
  const std::vector<slam::OrbPoint> bare = {slam::OrbPoint{}, slam::OrbPoint{}};
  const std::vector<slam::OrbPoint> empty;
  for (const std::vector<slam::OrbPoint>* other : {&bare, &empty}) {
    std::vector<cv::DMatch> matches = {cv::DMatch()};
    matcher->matchBruteForce(*other, some, matches);
    EXPECT_TRUE(matches.empty());
    matches = {cv::DMatch()};
    matcher->matchBruteForce(some, *other, matches);
    EXPECT_TRUE(matches.empty());
  }
}

}  // namespace
