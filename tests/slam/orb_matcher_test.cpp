/*
 * Exercises a binary-descriptor matcher with synthetic descriptors that set a run of low bits, so
 * the distance between two of them is the difference of their run lengths. The brute-force tests
 * hand point lists straight to the matcher, while the fixture stores a key frame, its observations
 * and descriptor records in a map and lets the matcher read them there. Expected indices and
 * distances can therefore be worked out by hand. Where a result vector starts with a junk entry, a
 * matcher that appended instead of replacing would fail.
 */
#include "slam/orb_matcher.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "slam/map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// A descriptor whose first `bits` bits are set.
slam::OrbDescriptor withBits(int bits) {
  // The |= below needs a default-constructed descriptor to be all zero. Bit i lands in byte i / 8
  // at position i % 8, so 77 bits fill nine bytes and the low five bits of the tenth.
  slam::OrbDescriptor descriptor;
  for (int i = 0; i < bits; ++i)
    descriptor.bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return descriptor;
}

// The list order becomes the descriptor order, which decides ties in the tests below.
slam::OrbPoint point(std::vector<int> bitCounts) {
  slam::OrbPoint result;
  for (int bits : bitCounts) result.descriptors.push_back(withBits(bits));
  return result;
}

// A stored descriptor record of `Bytes` bytes whose first `bits` bits are set.
template <std::size_t Bytes>
tracker::BinaryDescriptor<Bytes> record(int bits) {
  // `bits` must not exceed 8 * Bytes, since the byte index is not checked.
  tracker::BinaryDescriptor<Bytes> result;
  for (int i = 0; i < bits; ++i) result.bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return result;
}

std::array<std::uint64_t, 4> words(const slam::OrbDescriptor& descriptor) {
  std::array<std::uint64_t, 4> result;
  // Copying the bytes into real 64-bit words avoids the alignment and aliasing trouble of casting
  // the byte pointer.
  std::memcpy(result.data(), descriptor.bytes.data(), sizeof(result));
  return result;
}

TEST(OrbMatcher, CountsDifferingBits) {
  const odometry::SlamFeatureParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  const auto zero = words(withBits(0));
  const auto all = words(withBits(256));
  const auto some = words(withBits(77));
  EXPECT_EQ(matcher->descriptorDistance(all.data(), all.data(), 4), 0.0f);
  EXPECT_EQ(matcher->descriptorDistance(zero.data(), all.data(), 4), 256.0f);
  // The low 77 bits agree and the remaining 256 − 77 = 179 differ.
  EXPECT_EQ(matcher->descriptorDistance(some.data(), all.data(), 4), 179.0f);
  // The last argument counts 64-bit words. Both descriptors have their first 64 bits set, so one
  // word shows no difference; a count of zero compares nothing.
  EXPECT_EQ(matcher->descriptorDistance(some.data(), all.data(), 1), 0.0f);
  EXPECT_EQ(matcher->descriptorDistance(zero.data(), all.data(), 0), 0.0f);
}

TEST(OrbMatcher, HandsOutTheKeyFrameMatchingLimits) {
  odometry::SlamFeatureParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  EXPECT_EQ(matcher->maxViewAngleDegrees(), 60.0f);
  EXPECT_EQ(matcher->maxScaleRatio(), 2.0f * 1.2f);
  // Changed after the matcher was created, yet the next call gives 2 * 1.5 = 3: the matcher reads
  // the caller's parameters object, which must therefore outlive it.
  parameters.orbScaleFactor = 1.5f;
  EXPECT_EQ(matcher->maxScaleRatio(), 3.0f);
}

TEST(OrbMatcherBruteForce, MatchesEveryQueryDescriptorToItsNearestTrainPoint) {
  const odometry::SlamFeatureParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  // Train points 0 to 2; point 1 holds two descriptors, and 40 bits lie at distance 10 from both
  // point 0 (30) and point 1's second descriptor (50): the earlier one wins.
  const std::vector<slam::OrbPoint> train = {point({30}), point({200, 50}), point({100})};
  // 101 is nearest to 100, 49 to 50, and 256 to 200 at distance 56.
  const std::vector<slam::OrbPoint> query = {point({101}), point({40, 49}), point({256})};
  std::vector<cv::DMatch> matches = {cv::DMatch(9, 9, 9, 9.0f)};
  // The train points come first and the query points second, the reverse of the queryIdx, trainIdx
  // order in the results.
  matcher->matchBruteForce(train, query, matches);
  struct Expected {
    int query;
    int train;
    float distance;
  };
  // There is one match per query descriptor, not per query point, so query point 1 with its two
  // descriptors appears twice.
  const Expected expected[] = {{0, 2, 1.0f}, {1, 0, 10.0f}, {1, 1, 1.0f}, {2, 1, 56.0f}};
  ASSERT_EQ(matches.size(), std::size(expected));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(matches[i].queryIdx, expected[i].query);
    EXPECT_EQ(matches[i].trainIdx, expected[i].train);
    // A cv::DMatch built without an image index holds −1.
    EXPECT_EQ(matches[i].imgIdx, -1);
    EXPECT_EQ(matches[i].distance, expected[i].distance);
  }
}

TEST(OrbMatcherBruteForce, GivesNothingWithoutDescriptorsOnEitherSide) {
  const odometry::SlamFeatureParameters parameters;
  const auto matcher = slam::OrbMatcher::create(parameters);
  const std::vector<slam::OrbPoint> some = {point({1}), point({2})};
  // Points that exist but carry no descriptors are a different case from an empty list; both are
  // tried on either side.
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

// Key frame 1 observes map points 10, 11 and 12 (12 without descriptors); candidates 20 to 22.
class OrbMatcherWithMap : public testing::Test {
 protected:
  OrbMatcherWithMap() : map_(slam::Map::create()), matcher_(slam::OrbMatcher::create(parameters_)) {
    map_->addKeyFrame(1);
    for (std::int32_t id : {10, 11, 12, 20, 21, 22}) map_->addMapPoint(id);
    for (std::int32_t id : {10, 11, 12}) map_->addObservation(1, id);
  }

  template <std::size_t Bytes>
  void describe(std::int32_t id, std::vector<int> bitCounts) {
    for (int bits : bitCounts) {
      if constexpr (Bytes == 32) {
        map_->addDescriptor32(id, record<32>(bits));
      } else {
        map_->addDescriptor64(id, record<64>(bits));
      }
    }
  }

  std::vector<cv::DMatch> match(const std::vector<std::int32_t>& candidates) {
    // The junk entry must be gone afterwards, even when nothing matches.
    std::vector<cv::DMatch> matches = {cv::DMatch(9, 9, 9, 9.0f)};
    matcher_->matchWithMap(*map_, 1, candidates, matches);
    return matches;
  }

  // Members are initialised in declaration order, so the parameters must stay above the matcher
  // that is created from them.
  const odometry::SlamFeatureParameters parameters_;
  std::unique_ptr<slam::Map> map_;
  std::unique_ptr<slam::OrbMatcher> matcher_;
};

TEST_F(OrbMatcherWithMap, AcceptsDistancesUpToHalfTheBits) {
  // The limit follows the size of the stored descriptors, so a map without descriptors gives 0.
  EXPECT_EQ(matcher_->maxDescriptorDistance(*map_), 0.0f);
  struct Case {
    const char* name;
    int bytes;
    int candidateBits;
    bool accepted;
  };
  const Case cases[] = {
      {"32 bytes, 128 bits apart", 32, 128, true},
      {"32 bytes, 129 bits apart", 32, 129, false},
      {"64 bytes, 256 bits apart", 64, 256, true},
      {"64 bytes, 257 bits apart", 64, 257, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between cases keeps 32-byte and 64-byte records from meeting in one map.
    for (std::int32_t id : {10, 11, 12, 20, 21, 22}) map_->clearDescriptors(id);
    if (c.bytes == 32) {
      describe<32>(10, {0});
      describe<32>(20, {c.candidateBits});
    } else {
      describe<64>(10, {0});
      describe<64>(20, {c.candidateBits});
    }
    // Half of 8 * bytes bits is 4 * bytes: 128 for 32 bytes, 256 for 64. The limit itself is still
    // accepted.
    EXPECT_EQ(matcher_->maxDescriptorDistance(*map_), 4.0f * c.bytes);
    const std::vector<cv::DMatch> matches = match({20});
    ASSERT_EQ(matches.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      // With a map, the indices in a match are map point ids, not positions in a list.
      EXPECT_EQ(matches[0].queryIdx, 10);
      EXPECT_EQ(matches[0].trainIdx, 20);
      EXPECT_EQ(matches[0].imgIdx, -1);
      EXPECT_EQ(matches[0].distance, static_cast<float>(c.candidateBits));
    }
  }
}

// Every descriptor of the observed point against every descriptor of every candidate; of equal
// distances the earliest candidate wins, and several points may take the same candidate.
TEST_F(OrbMatcherWithMap, TakesTheNearestCandidateOfAllDescriptors) {
  describe<32>(10, {100, 40});
  describe<32>(11, {40});
  describe<32>(20, {95, 250});
  describe<32>(21, {45});
  describe<32>(22, {35});
  const std::vector<cv::DMatch> matches = match({20, 21, 22});
  // Point 12 is observed too but has no descriptors, so three observed points give two matches.
  ASSERT_EQ(matches.size(), 2u);
  // 5 bits from point 10's first descriptor, before its second finds 21 and 22 as near.
  EXPECT_EQ(matches[0].queryIdx, 10);
  EXPECT_EQ(matches[0].trainIdx, 20);
  EXPECT_EQ(matches[0].distance, 5.0f);
  // 5 bits from both 21 and 22: the earlier candidate.
  EXPECT_EQ(matches[1].queryIdx, 11);
  EXPECT_EQ(matches[1].trainIdx, 21);
  EXPECT_EQ(matches[1].distance, 5.0f);

  // A point listed as its own candidate matches itself.
  const std::vector<cv::DMatch> self = match({11, 10});
  ASSERT_EQ(self.size(), 2u);
  // Candidate 11 also lies at distance 0, from point 10's second descriptor, and is listed first.
  // Point 10 still wins because its first descriptor is tried against all candidates before its
  // second, and an equal distance found later does not replace the best.
  EXPECT_EQ(self[0].trainIdx, 10);
  EXPECT_EQ(self[1].trainIdx, 11);
  EXPECT_EQ(self[1].distance, 0.0f);
}

TEST_F(OrbMatcherWithMap, GivesNothingWithoutCandidates) {
  // The observed points do have descriptors, so an empty result can come only from the candidate
  // side.
  describe<32>(10, {1});
  describe<32>(11, {2});
  EXPECT_TRUE(match({}).empty());
  // Candidates without descriptors match nothing.
  EXPECT_TRUE(match({21, 22}).empty());
}

TEST_F(OrbMatcherWithMap, RefusesAnUnknownKeyFrameOrCandidate) {
  describe<32>(10, {1});
  std::vector<cv::DMatch> matches;
  // Key frame 2 and map point 99 were never added; an unknown id must throw rather than be
  // skipped.
  EXPECT_THROW(matcher_->matchWithMap(*map_, 2, {10}, matches), std::out_of_range);
  EXPECT_THROW(matcher_->matchWithMap(*map_, 1, {99}, matches), std::out_of_range);
}

}  // namespace
