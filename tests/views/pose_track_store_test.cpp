/*
 * Checks the pose track store through its public calls: each test creates a fresh store, feeds it
 * outputs, whole tracks, GNSS readings or style changes, and compares what the getters return.
 * Tracks are mostly compared by their sample times, since the helpers build poses that carry
 * nothing else. Tests that add outputs or GNSS readings also pass in a coordinate converter, whose
 * origin is set by the first fix it converts. Expected sizes count the OUR track, which a new
 * store already holds.
 */
#include "views/pose_track_store.hpp"

#include "util/wgs_to_local_converter.hpp"

#include "view_fixtures.hpp"
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using api::PoseHistory;
using viewstest::outputAt;

// Sets only the time of each pose, so these tracks suit checks on which samples are kept, not on
// positions.
std::vector<quillmere::Pose> trackAt(const std::vector<double>& times) {
  std::vector<quillmere::Pose> track;
  for (double t : times) {
    quillmere::Pose pose;
    pose.time = t;
    track.push_back(pose);
  }
  return track;
}

std::vector<double> timesOf(const std::vector<quillmere::Pose>& track) {
  std::vector<double> times;
  for (const quillmere::Pose& pose : track) times.push_back(pose.time);
  return times;
}

TEST(PoseTrackStore, StartsWithAnEmptyOurTrackAndSixteenVisibleStyles) {
  const auto store = api::createPoseTrackStore();
  const api::PoseTracks tracks = store->getTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks.at(PoseHistory::OUR).empty());
  const api::PoseTrackStyles styles = store->getStyles();
  EXPECT_EQ(styles.styles.size(), 16u);
  for (const auto& [id, style] : styles.styles) {
    EXPECT_TRUE(style.visible);
    EXPECT_FALSE(style.seen);
  }
  EXPECT_FALSE(styles.aligned);
  EXPECT_FALSE(styles.alignmentDisabled);
  EXPECT_EQ(styles.styles.at(PoseHistory::OUR).color, cv::Scalar(0, 0, 255));
  EXPECT_EQ(styles.styles.at(PoseHistory::GROUND_TRUTH).label, "Ground truth");
}

// The 7501st output trims OUR by 200 samples, and every other track to the new oldest time.
TEST(PoseTrackStore, TrimsOurAndTheOtherTracksPastTheLimit) {
  const auto store = api::createPoseTrackStore();
  const auto converter = util::WgsToLocalConverter::create();
  // Both tracks are in place before the outputs arrive, so the trim has something to act on.
  store->setTrack(PoseHistory::GROUND_TRUTH, trackAt({150, 199.5, 200, 201}));
  store->setTrack(PoseHistory::VIVE, trackAt({10, 20}));
  for (int i = 0; i < 7501; ++i) {
    store->addOutput(*outputAt(i, {}), *converter);
  }
  const api::PoseTracks tracks = store->getTracks();
  const std::vector<quillmere::Pose>& ours = tracks.at(PoseHistory::OUR);
  // Times 0 to 7500 make 7501 samples; dropping the oldest 200 leaves 7301, starting at time 200.
  ASSERT_EQ(ours.size(), 7301u);
  EXPECT_EQ(ours.front().time, 200);
  EXPECT_EQ(ours.back().time, 7500);
  // A track spanning the cut loses what lies before it; one that ended before it keeps all.
  EXPECT_EQ(timesOf(tracks.at(PoseHistory::GROUND_TRUTH)), (std::vector<double>{200, 201}));
  EXPECT_EQ(timesOf(tracks.at(PoseHistory::VIVE)), (std::vector<double>{10, 20}));
  // None of these outputs was given a global pose, so the ENU track has no entry at all, not even
  // an empty one.
  EXPECT_EQ(tracks.count(PoseHistory::OUR_ENU), 0u);
}

TEST(PoseTrackStore, GlobalPosesGoToOurEnuInLocalMetres) {
  const auto store = api::createPoseTrackStore();
  const auto converter = util::WgsToLocalConverter::create();
  // The converter's first fix is the origin.
  converter->toLocal({60.0, 24.0, 10.0}, 1.0, -1.0);
  auto output = outputAt(3, {});
  // The override only makes the type concrete; the expected height comes from the coordinates set
  // below.
  struct Fix : quillmere::GnssVioOutput {
    quillmere::CameraPose getEnuCameraPose(std::int32_t,
                                           const quillmere::WgsCoordinates&) const override {
      return {};
    }
  };
  auto fix = std::make_shared<Fix>();
  fix->coordinates = {60.0, 24.0, 12.5};
  output->globalPose = fix;
  store->addOutput(*output, *converter);
  const std::vector<quillmere::Pose> enu = store->getTrack(PoseHistory::OUR_ENU);
  ASSERT_EQ(enu.size(), 1u);
  EXPECT_EQ(enu[0].time, 3);
  // Height is relative to the origin fix: 12.5 - 10 = 2.5.
  EXPECT_DOUBLE_EQ(enu[0].position.z, 2.5);
  // A zero quaternion marks a sample that has a position but no orientation.
  EXPECT_EQ(enu[0].orientation.w, 0);
}

TEST(PoseTrackStore, GnssTracksAreOnlyForTheGnssSources) {
  const auto store = api::createPoseTrackStore();
  const auto converter = util::WgsToLocalConverter::create();
  api::GnssReading reading;
  reading.coordinates = {60.0, 24.0, 0.0};
  reading.time = 4;
  store->setGnssTrack(PoseHistory::GROUND_TRUTH, {reading}, *converter);
  // The call for a non-GNSS id is ignored without throwing, and leaves no entry behind.
  EXPECT_EQ(store->getTracks().count(PoseHistory::GROUND_TRUTH), 0u);
  store->setGnssTrack(PoseHistory::RTK_GPS, {reading, reading}, *converter);
  // Readings with equal times are both kept; nothing is merged.
  EXPECT_EQ(timesOf(store->getTrack(PoseHistory::RTK_GPS)), (std::vector<double>{4, 4}));
  store->setGnssTrack(PoseHistory::RTK_GPS, {}, *converter);
  // An empty list replaces the earlier samples but keeps the entry, otherwise at() would throw
  // here.
  EXPECT_TRUE(store->getTracks().at(PoseHistory::RTK_GPS).empty());
}

// EXTERNAL_POSE hides the external sources ARKit, ARCore and AREngine with it, not RealSense
// or ZED.
TEST(PoseTrackStore, ExternalPoseVisibilityGroup) {
  const auto store = api::createPoseTrackStore();
  store->setVisible(PoseHistory::EXTERNAL_POSE, false);
  for (PoseHistory id : {PoseHistory::EXTERNAL_POSE,
                         PoseHistory::ARKIT,
                         PoseHistory::ARCORE,
                         PoseHistory::ARENGINE}) {
    EXPECT_FALSE(store->isVisible(id)) << static_cast<int>(id);
  }
  EXPECT_TRUE(store->isVisible(PoseHistory::REALSENSE));
  EXPECT_TRUE(store->isVisible(PoseHistory::ZED));

  // A style map without ARCORE: the group stops there, with the ids before it set.
  api::PoseTrackStyles styles = store->getStyles();
  styles.styles.erase(PoseHistory::ARCORE);
  store->setStyles(styles);
  // There is no rollback: ARKIT has already turned visible when the missing ARCORE style throws,
  // and ARENGINE, which comes later, stays hidden from the first call.
  EXPECT_THROW(store->setVisible(PoseHistory::EXTERNAL_POSE, true), std::out_of_range);
  EXPECT_TRUE(store->isVisible(PoseHistory::ARKIT));
  EXPECT_FALSE(store->isVisible(PoseHistory::ARENGINE));
  // Unlike setVisible, the two queries answer false for an id without a style instead of throwing.
  EXPECT_FALSE(store->isVisible(PoseHistory::ARCORE));
  EXPECT_FALSE(store->wasSeen(PoseHistory::ARCORE));
}

TEST(PoseTrackStore, GetTrackOfAnAbsentIdCreatesNothing) {
  const auto store = api::createPoseTrackStore();
  EXPECT_TRUE(store->getTrack(PoseHistory::ZED).empty());
  store->addArcorePose(trackAt({1})[0]);
  // The two tracks are OUR and ARCORE; had the lookup of ZED inserted an entry, there would be
  // three.
  EXPECT_EQ(store->getTracks().size(), 2u);
  EXPECT_EQ(store->getTrack(PoseHistory::ARCORE).size(), 1u);
}

}  // namespace
