#include "odometry/state_index_tracks.hpp"

#include "codegen/odometry_trail_parameters.hpp"
#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/pose_math.hpp"

#include "camera_rig.hpp"
#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace odometry {
namespace {

using fixtures::cameraAt;
using fixtures::TestCamera;
using Status = tracker::Feature::Status;

constexpr double kBaseline = 0.1;

Eigen::Vector3d inverseDepth(const Eigen::Vector3d& p) {
  return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

// A stereo rig (camera 1 `kBaseline` to the right of camera 0) at the IMU, and a state index.
class StateIndexTracks : public ::testing::Test {
 protected:
  StateIndexTracks() { parameters_.part<OdometryTrailParameters>().cameraTrailLength = 4; }

  void build(const tracker::RollingShutter& first = {},
             const tracker::RollingShutter& second = {},
             const Eigen::Vector3d& secondCentre = Eigen::Vector3d(kBaseline, 0.0, 0.0)) {
    rig_.add(cameraAt(Eigen::Vector3d::Zero()), first);
    rig_.add(cameraAt(secondCentre), second);
    index_ = std::make_unique<EkfStateIndex>(parameters_.whole);
  }

  // A track with the given normalized observations in camera 0 and, optionally, camera 1.
  static tracker::Feature track(int id,
                                const Eigen::Vector2d& first,
                                const Eigen::Vector2d* second = nullptr,
                                float depth = -1.0f) {
    tracker::Feature feature;
    feature.id = id;
    feature.cameras = {0, second != nullptr ? 1 : -1};
    feature.status = {Status::TRACKED, second != nullptr ? Status::TRACKED : Status::NONE};
    const Eigen::Vector2d p0 = TestCamera::pixel(first);
    feature.pixels[0] = {static_cast<float>(p0.x()), static_cast<float>(p0.y())};
    if (second != nullptr) {
      const Eigen::Vector2d p1 = TestCamera::pixel(*second);
      feature.pixels[1] = {static_cast<float>(p1.x()), static_cast<float>(p1.y())};
    }
    feature.depth = depth;
    return feature;
  }

  // The observations of a world (= IMU, the rig does not move) point in both cameras.
  static tracker::Feature stereoTrack(int id, const Eigen::Vector3d& point, float depth = -1.0f) {
    const Eigen::Vector2d second = (point - Eigen::Vector3d(kBaseline, 0, 0)).head<2>() / point.z();
    return track(id, point.head<2>() / point.z(), &second, depth);
  }

  void record(std::vector<tracker::Feature>& tracks,
              api::FrameVisualizationData* visualization = nullptr) {
    updateStateIndexTracks(*index_,
                           tracks,
                           output_,
                           recorded_,
                           rig_.frames,
                           parameters_.part<OdometryTriangulationParameters>(),
                           visualization);
  }

  const EkfStateIndex::TrackObservation* current(int id) const {
    const auto& observations = index_->poses.at(0).observations;
    const auto it = observations.find(id);
    return it == observations.end() ? nullptr : &it->second;
  }

  support::ParameterRecord parameters_;
  fixtures::CameraRig rig_;
  std::unique_ptr<EkfStateIndex> index_;
  Output output_;
  std::vector<std::size_t> recorded_;
};

TEST_F(StateIndexTracks, RecordsMonoAndStereoObservations) {
  build();
  const Eigen::Vector3d point(0.4, -0.2, 2.0);
  std::vector<tracker::Feature> tracks = {
      track(1, {0.1, 0.05}), stereoTrack(2, point), stereoTrack(3, point, 7.5f)};
  api::FrameVisualizationData visualization;
  record(tracks, &visualization);

  EXPECT_EQ(output_.focalLength, 500.0f);
  EXPECT_EQ(recorded_, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(visualization.currentTrackIds, (absl::btree_set<int>{1, 2, 3}));
  const auto* mono = current(1);
  ASSERT_NE(mono, nullptr);
  EXPECT_EQ(mono->cameraIndex[0], 0);
  EXPECT_EQ(mono->cameraIndex[1], -1);
  EXPECT_FALSE(mono->stereo);
  EXPECT_TRUE(mono->inverseDepthPoint.isZero());
  EXPECT_TRUE(mono->camera[0].normalized.isApprox(Eigen::Vector2d(0.1, 0.05), 1e-6));
  EXPECT_EQ(mono->camera[0].normalized, mono->camera[0].uncorrectedNormalized);
  // A global shutter reads along rows: the fraction is y over the height.
  EXPECT_NEAR(mono->camera[0].readoutFraction, (240.0 + 500.0 * 0.05) / 480.0, 1e-6);

  const auto* stereo = current(2);
  ASSERT_NE(stereo, nullptr);
  EXPECT_TRUE(stereo->stereo);
  EXPECT_EQ(stereo->cameraIndex[1], 1);
  EXPECT_TRUE(stereo->inverseDepthPoint.isApprox(inverseDepth(point), 1e-5));
  // With a depth error scale of 1 the covariance is the derivative times its transpose.
  EXPECT_TRUE(stereo->pointCovariance.isApprox(
      stereo->pointJacobian * stereo->pointJacobian.transpose(), 1e-12));
  // Unknown depth takes the stereo point's distance; a known one stays.
  EXPECT_NEAR(tracks[1].depth, point.norm(), 1e-4);
  EXPECT_EQ(tracks[2].depth, 7.5f);
}

// A track that cannot be placed gets no entry this frame, which also ends its older observations;
// with the stereo switch off a two-camera track is kept without a stereo point.
TEST_F(StateIndexTracks, DropsTracksItCannotPlace) {
  struct Case {
    const char* name;
    bool independentStereo;
    double baseline;
    Eigen::Vector2d first;
    Eigen::Vector2d second;
    bool kept;
  };
  const Eigen::Vector2d unconvertible(-1.0, 0.0);  // left of the image
  const Case cases[] = {
      {"first pixel outside the model", true, kBaseline, unconvertible, {0.1, 0.0}, false},
      {"second pixel outside the model", true, kBaseline, {0.1, 0.0}, unconvertible, false},
      {"parallel rays", true, kBaseline, {0.1, 0.0}, {0.1, 0.0}, false},
      {"cameras 0.9 mm apart", true, 0.0009, {0.1, 0.0}, {0.09, 0.0}, false},
      {"rays meeting behind the cameras", true, kBaseline, {0.1, 0.0}, {0.2, 0.0}, false},
      {"parallel rays without stereo triangulation",
       false,
       kBaseline,
       {0.1, 0.0},
       {0.1, 0.0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.part<OdometryTriangulationParameters>().useIndependentStereoTriangulation =
        c.independentStereo;
    rig_ = fixtures::CameraRig();
    build({}, {}, Eigen::Vector3d(c.baseline, 0.0, 0.0));
    std::vector<tracker::Feature> tracks = {stereoTrack(5, {0.0, 0.0, 3.0})};
    record(tracks);
    index_->addFrame(1, 0.1);
    tracks = {track(5, c.first, &c.second)};
    record(tracks);
    EXPECT_EQ(current(5) != nullptr, c.kept);
    EXPECT_EQ(index_->poses[1].observations.count(5), c.kept ? 1u : 0u);
    EXPECT_EQ(recorded_.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_FALSE(current(5)->stereo);
      EXPECT_EQ(current(5)->cameraIndex[1], 1);
    }
  }
}

// With mono-depth triangulation the second camera is dropped and the point sits at the track's
// depth on the first camera's ray (at the stereo distance when the depth is not positive).
TEST_F(StateIndexTracks, MonoDepthPlacesThePointAtTheTrackDepth) {
  parameters_.part<OdometryTriangulationParameters>().monoDepthTriangulation = true;
  build();
  const Eigen::Vector3d point(0.3, 0.1, 2.0);
  std::vector<tracker::Feature> tracks = {stereoTrack(1, point, 4.0f), stereoTrack(2, point, 0.0f)};
  record(tracks);
  const Eigen::Vector3d ray = point.normalized();
  const struct {
    int id;
    double distance;
  } expected[] = {{1, 4.0}, {2, point.norm()}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto* entry = current(e.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->cameraIndex[1], -1);
    EXPECT_TRUE(entry->stereo);
    EXPECT_TRUE(entry->inverseDepthPoint.isApprox(inverseDepth(e.distance * ray), 1e-5));
  }
}

// The depth error scale stretches the Cartesian covariance along the viewing ray by its square and
// leaves the perpendicular directions.
TEST_F(StateIndexTracks, DepthErrorScaleStretchesTheCovarianceAlongTheRay) {
  const Eigen::Vector3d point(0.3, -0.4, 3.0);
  Eigen::Matrix3d covariances[2];
  for (int k = 0; k < 2; ++k) {
    parameters_.part<OdometryTriangulationParameters>().depthErrorScale = k == 0 ? 1.0f : 3.0f;
    rig_ = fixtures::CameraRig();
    build();
    std::vector<tracker::Feature> tracks = {stereoTrack(1, point)};
    record(tracks);
    const auto* entry = current(1);
    ASSERT_NE(entry, nullptr);
    Eigen::Matrix3d J;
    util::inverseDepthTransform(entry->inverseDepthPoint, J);
    covariances[k] = J * entry->pointCovariance * J.transpose();
  }
  const Eigen::Vector3d ray = point.normalized();
  const Eigen::Vector3d across = ray.unitOrthogonal();
  EXPECT_NEAR(ray.dot(covariances[1] * ray),
              9.0 * ray.dot(covariances[0] * ray),
              1e-6 * ray.dot(covariances[1] * ray));
  EXPECT_NEAR(across.dot(covariances[1] * across),
              across.dot(covariances[0] * across),
              1e-6 * across.dot(covariances[0] * across));
}

// Rolling-shutter compensation re-triangulates from the observations moved to mid-frame; with a
// global-shutter second camera that camera's observation is replaced by the projection of the
// point at the track's depth on the corrected first ray.
TEST_F(StateIndexTracks, RetriangulatesFromMidFrameObservations) {
  // Both frames at the bottom row (readout fraction ~1): with a 0.5 s readout the correction moves
  // an observation by a quarter of its velocity. Camera 0 moves right by 0.5/s.
  build({0.5, false}, {});
  const double y = (479.0 - TestCamera::kCentreY) / TestCamera::kFocalLength;
  const Eigen::Vector2d secondBefore(-0.02, y);
  const Eigen::Vector2d secondAfter(0.03, y);
  std::vector<tracker::Feature> tracks = {track(1, {0.0, y}, &secondBefore, 4.0f)};
  record(tracks);
  index_->addFrame(1, 0.1);
  tracks = {track(1, {0.05, y}, &secondAfter, 4.0f)};
  record(tracks);
  const auto* entry = current(1);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->stereo);
  const Eigen::Vector2d corrected = entry->camera[0].normalized;
  EXPECT_NEAR(corrected.x(), 0.05 - (479.0 / 480.0 - 0.5) * 0.5 * 0.5, 1e-9);
  const double rayZ = 1.0 / Eigen::Vector3d(corrected.x(), corrected.y(), 1.0).norm();
  EXPECT_TRUE(entry->inverseDepthPoint.isApprox(
      Eigen::Vector3d(corrected.x(), corrected.y(), 1.0 / (4.0 * rayZ)), 1e-9));
}

// Frames read off their poses' IMU samples: the observations move to the poses' times, and the
// stereo points with them. A partner that came with the second frame has no velocity: its point
// stays where it was read.
TEST_F(StateIndexTracks, StereoPointsFollowTheObservationsToTheirPosesTime) {
  build();
  // The points pass the still rig at 1 m/s along x; frames at poses 0 and 0.1 s, read 10 ms
  // before and 20 ms after them.
  const auto point = [](double t) { return Eigen::Vector3d(0.2 + t, -0.1, 2.0); };
  const auto other = [](double t) { return Eigen::Vector3d(-0.3 + t, 0.2, 3.0); };
  index_->poses[0].frameOffset = -0.01;
  const Eigen::Vector3d first = other(-0.01);
  std::vector<tracker::Feature> tracks = {stereoTrack(1, point(-0.01)),
                                          track(2, first.head<2>() / first.z())};
  record(tracks);
  index_->addFrame(1, 0.1);
  index_->poses[0].frameOffset = 0.02;
  tracks = {stereoTrack(1, point(0.12)), stereoTrack(2, other(0.12))};
  record(tracks);
  struct Case {
    int pose;
    int track;
    Eigen::Vector3d point;
  };
  for (const Case& c : {Case{0, 1, point(0.1)}, Case{0, 2, other(0.12)}}) {
    SCOPED_TRACE(testing::Message() << "pose " << c.pose << " track " << c.track);
    const auto& entry = index_->poses.at(c.pose).observations.at(c.track);
    EXPECT_TRUE(entry.inverseDepthPoint.isApprox(inverseDepth(c.point), 1e-6))
        << entry.inverseDepthPoint.transpose();
  }
}

// When the re-triangulation fails, the frame-time stereo point and observations stay. Here the
// tracker's depth (5 cm) puts the mid-frame point behind the second camera, which sits 10 cm ahead
// of the first: its replaced observation cannot be triangulated.
TEST_F(StateIndexTracks, KeepsTheFirstStereoPointWhenTheRetriangulationFails) {
  build({0.5, false}, {}, Eigen::Vector3d(0.0, 0.0, 0.1));
  const Eigen::Vector3d point(1.0, 0.2, 3.0);
  const Eigen::Vector2d second = point.head<2>() / (point.z() - 0.1);
  std::vector<tracker::Feature> tracks = {track(1, point.head<2>() / point.z(), &second, 0.05f)};
  record(tracks);
  const auto* entry = current(1);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->stereo);
  EXPECT_TRUE(entry->inverseDepthPoint.isApprox(inverseDepth(point), 1e-5))
      << entry->inverseDepthPoint.transpose();
  EXPECT_TRUE(entry->camera[1].normalized.isApprox(second, 1e-6));
  EXPECT_TRUE(entry->pointCovariance.allFinite());
}

// A track listed twice keeps the entry of its first listing, and both listings count as recorded.
TEST_F(StateIndexTracks, KeepsTheFirstEntryOfADuplicateTrack) {
  build();
  std::vector<tracker::Feature> tracks = {track(4, {0.1, 0.0}), track(4, {-0.2, 0.1})};
  record(tracks);
  EXPECT_EQ(recorded_, (std::vector<std::size_t>{0, 1}));
  ASSERT_NE(current(4), nullptr);
  EXPECT_TRUE(current(4)->camera[0].normalized.isApprox(Eigen::Vector2d(0.1, 0.0), 1e-6));
}

}  // namespace
}  // namespace odometry
