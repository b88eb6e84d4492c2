#include "views/pose_track_alignment.hpp"

#include "util/pose_math.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using api::PoseHistory;

constexpr double kPi = 3.14159265358979323846;

quillmere::Pose poseAt(double time, const Eigen::Vector3d& p, const Eigen::Vector4d& wxyz) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = {p.x(), p.y(), p.z()};
  pose.orientation = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
  return pose;
}

Eigen::Vector3d positionOf(const quillmere::Pose& pose) {
  return {pose.position.x, pose.position.y, pose.position.z};
}

Eigen::Vector4d wxyzOf(const quillmere::Pose& pose) {
  return {pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z};
}

// A curved walk; every sample turned by the same orientation.
std::vector<quillmere::Pose> anchorTrack() {
  std::vector<quillmere::Pose> track;
  const Eigen::Vector4d orientation(std::cos(0.2), 0, 0, std::sin(0.2));
  for (int i = 0; i <= 20; ++i) {
    const double t = i * 0.5;
    track.push_back(poseAt(t, {t, std::sin(t), 0.1 * t}, orientation));
  }
  return track;
}

// A track turned by 30 degrees about z and shifted comes back onto the anchor, positions and
// orientations, also outside the matched time span; the anchor and unnamed tracks stay.
TEST(AlignPoseTracks, TurnsAndShiftsATrackOntoTheAnchor) {
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(30.0 * kPi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Vector3d shift(5, -2, 1);
  const std::vector<quillmere::Pose> anchor = anchorTrack();
  std::vector<quillmere::Pose> moved;
  for (const quillmere::Pose& pose : anchor) {
    const Eigen::Vector4d q =
        util::rotationMatrixToQuaternion(turn * util::quaternionToRotationMatrix(wxyzOf(pose)));
    moved.push_back(poseAt(pose.time, turn * positionOf(pose) + shift, q));
  }
  api::PoseTracks tracks = {
      {PoseHistory::OUR, anchor}, {PoseHistory::GROUND_TRUTH, moved}, {PoseHistory::VIVE, moved}};
  api::alignPoseTracks(tracks, {PoseHistory::OUR, {PoseHistory::OUR, PoseHistory::GROUND_TRUTH}});
  const std::vector<quillmere::Pose>& aligned = tracks.at(PoseHistory::GROUND_TRUTH);
  for (std::size_t i = 0; i < anchor.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT((positionOf(aligned[i]) - positionOf(anchor[i])).norm(), 1e-9);
    const Eigen::Vector4d q = wxyzOf(aligned[i]);
    EXPECT_NEAR(std::abs(q.dot(wxyzOf(anchor[i]))), 1.0, 1e-9);
    EXPECT_EQ(aligned[i].time, anchor[i].time);
  }
  EXPECT_EQ(positionOf(tracks.at(PoseHistory::VIVE)[3]), positionOf(moved[3]));
  EXPECT_EQ(positionOf(tracks.at(PoseHistory::OUR)[3]), positionOf(anchor[3]));
}

TEST(AlignPoseTracks, CasesWithFewOrNoPairs) {
  const Eigen::Vector4d none(0, 0, 0, 0);
  struct Case {
    const char* name;
    std::vector<double> anchorTimes;
    std::vector<double> trackTimes;
    // The expected shift of the track's first sample, or none when it stays.
    bool moves;
  };
  const Case cases[] = {
      // Anchor sample 2 is the only one strictly inside [1, 3]: it pairs with the track's first
      // sample at or after time 2, and the track is shifted, not turned.
      {"one pair", {1, 2, 3}, {1, 2, 3}, true},
      {"no overlap", {0, 1}, {2, 3}, false},
      {"overlap at the end points only", {0, 1, 2}, {2, 3}, false},
      {"empty anchor", {}, {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<quillmere::Pose> anchor;
    for (double t : c.anchorTimes) anchor.push_back(poseAt(t, {t, 10, 0}, none));
    std::vector<quillmere::Pose> track;
    for (double t : c.trackTimes) track.push_back(poseAt(t, {t, 0, 0}, none));
    api::PoseTracks tracks = {{PoseHistory::OUR, anchor}, {PoseHistory::GPS, track}};
    api::alignPoseTracks(tracks, {PoseHistory::OUR, {PoseHistory::GPS}});
    const std::vector<quillmere::Pose>& result = tracks.at(PoseHistory::GPS);
    for (std::size_t i = 0; i < track.size(); ++i) {
      const Eigen::Vector3d expected =
          positionOf(track[i]) + (c.moves ? Eigen::Vector3d(0, 10, 0) : Eigen::Vector3d::Zero());
      EXPECT_LT((positionOf(result[i]) - expected).norm(), 1e-12) << i;
      // Position-only samples stay position-only.
      EXPECT_EQ(wxyzOf(result[i]), none);
    }
  }
}

TEST(AlignPoseTracks, AMissingAnchorThrows) {
  api::PoseTracks tracks = {{PoseHistory::GPS, {}}};
  EXPECT_THROW(api::alignPoseTracks(tracks, {PoseHistory::OUR, {PoseHistory::GPS}}),
               std::out_of_range);
}

}  // namespace
