/*
 * Checks the padded status names and the tracked flag against a table, and the mono and stereo
 * predicates against per-view statuses. A name must fill exactly 20 characters: its text first,
 * then spaces.
 */
#include "tracker/feature.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The names are looked up by value: an entry out of order would mislabel every status after it.
TEST(Feature, StatusNamesArePaddedToTwentyCharacters) {
  using Status = tracker::Feature::Status;
  struct Case {
    Status status;
    const char* name;
    bool tracked;
  };
  const Case cases[] = {
      {Status::NONE, "none", false},
      {Status::TRACKED, "TRACKED", true},
      {Status::TRACKED_PROMOTED, "TRACKED (promoted)", true},
      {Status::FLOW, "flow", false},
      {Status::RANSAC, "ransac", false},
      {Status::FLOW_RANGE, "flow range", false},
      {Status::RANGE, "range", false},
      {Status::EPIPOLAR, "epipolar", false},
      {Status::CULLED, "culled", false},
      {Status::MASKED, "masked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string padded = tracker::featureStatusName(c.status);
    EXPECT_EQ(padded.size(), 20u);
    EXPECT_EQ(padded.substr(0, std::strlen(c.name)), c.name);
    // The search starts where the name ends, so npos means that nothing but padding follows.
    // "TRACKED (promoted)" has 18 characters, which leaves two spaces.
    EXPECT_EQ(padded.find_first_not_of(' ', std::strlen(c.name)), std::string::npos);
    EXPECT_EQ(tracker::Feature::isTracked(c.status), c.tracked);
  }
}

// A stereo feature has both views tracked, a mono one only view 0.
TEST(Feature, StereoAndMonoFollowTheTrackedViews) {
  using Status = tracker::Feature::Status;
  tracker::Feature feature;
  // A feature without a tracked view is neither mono nor stereo, so one predicate is not the
  // negation of the other.
  EXPECT_FALSE(feature.isMono());
  EXPECT_FALSE(feature.isStereo());
  feature.status = {Status::TRACKED, Status::EPIPOLAR};
  EXPECT_TRUE(feature.isMono());
  EXPECT_FALSE(feature.isStereo());
  feature.status = {Status::TRACKED, Status::TRACKED_PROMOTED};
  EXPECT_FALSE(feature.isMono());
  EXPECT_TRUE(feature.isStereo());
}
