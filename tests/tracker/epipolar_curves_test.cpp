/*
 * Checks epipolar curves between two cameras: how a pixel of camera A is sampled into a polyline
 * in camera B, how a point's distance to that polyline is judged, and how tracked pairs are
 * recorded or marked by it. Small rigs with known geometry supply the expected values, from
 * closed-form projections for the plain pinhole pair and from projected scene points for a
 * rotated, distorted pair. The curve computation is tested first, and later tests use it as the
 * reference for recorded curves. Frames refer to camera settings held in a separate configuration,
 * which has to outlive them and stay in place.
 */
#include "tracker/epipolar_curves.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/stereo_matches.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using Status = tracker::Feature::Status;

// Puts the principal point at the image centre, so pixel (180, 120) has the ray ((180 − 160) /
// 200, 0, 1) = (0.1, 0, 1). The expected curve positions and sample counts below depend on these
// numbers.
std::shared_ptr<const tracker::Camera> pinhole() {
  api::CameraModelParameters p;
  p.focalLengthX = 200.0;
  p.focalLengthY = 200.0;
  p.principalPointX = 160.0;
  p.principalPointY = 120.0;
  return tracker::Camera::build(p, 320, 240);
}

// Builds the map p ↦ rotation · p + translation. The bottom row stays (0, 0, 0, 1) from the
// identity, which keeps products of such matrices rigid transforms.
Eigen::Matrix4d transform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = rotation;
  t.topRightCorner<3, 1>() = translation;
  return t;
}

// Two 320×240 pinhole cameras (f = 200) side by side, B 10 cm right of A; A is the IMU frame.
struct StereoPair {
  tracker::FrameSetConfig config;
  tracker::Frame a;
  tracker::Frame b;

  StereoPair() {
    // Sized before the addresses of its elements are taken below; a later resize could move the
    // elements and leave both frames with dangling pointers.
    config.cameras.resize(2);
    for (std::size_t c = 0; c < 2; ++c) {
      config.cameras[c].cameraIndex = c;
      config.cameras[c].width = 320;
      config.cameras[c].height = 240;
    }
    config.cameras[0].imuToCamera = Eigen::Matrix4d::Identity();
    // The translation is minus the camera's centre: B stands at x = +0.1, so a point at x = 0 in
    // the IMU frame has x = −0.1 in B.
    config.cameras[1].imuToCamera =
        transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0.0, 0.0));
    a.camera = pinhole();
    b.camera = pinhole();
    // The frames point into this object's own config, so a copy of the pair would have frames that
    // still refer to the original's cameras.
    a.cameraConfig = &config.cameras[0];
    b.cameraConfig = &config.cameras[1];
  }
};

// Equals the second camera's imuToCamera in StereoPair because the first one is the identity;
// moving camera A there would require changing this too.
const Eigen::Matrix4d kBFromA = transform(Eigen::Matrix3d::Identity(), {-0.1, 0.0, 0.0});

// Pixel (180, 120) of A looks along (0.1, 0, 1): at distance d its point has depth z = d / |ray|
// and shows in B at x = 180 − 20 / z.
cv::Point2f imageInB(double distance) {
  const double z = distance / std::sqrt(1.01);
  return cv::Point2f(static_cast<float>(180.0 - 20.0 / z), 120.0f);
}

}  // namespace

// Each doubling of the distance halves the remaining way to x = 180. From 0.25 the samples run
// 99.6, 139.8, 159.9 and so on to 178.7 and 179.4; the last step, about 0.63 pixels, ends the
// curve at 8 points.
TEST(ComputeEpipolarCurve, SamplesDoublingDepthsUntilItConverges) {
  const auto camera = pinhole();
  const cv::Point2f pixel(180.0f, 120.0f);
  struct Case {
    const char* name;
    float startDepth;
    std::size_t size;  // the last step is below one pixel
  };
  const Case cases[] = {
      {"from the minimum triangulation distance", 0.25f, 8},
      {"from 0.1 when asked to start nearer", -1.0f, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale point must be gone afterwards: if new samples were appended to it, the size would
    // be one too large.
    std::vector<cv::Point2f> curve = {cv::Point2f(1.0f, 1.0f)};
    tracker::computeEpipolarCurve(pixel, *camera, *camera, kBFromA, curve, c.startDepth);
    ASSERT_EQ(curve.size(), c.size);
    // Mirrors the lower limit on the start: −1 becomes 0.1, whose first sample lies at x ≈ −21.
    // That point is expected in the curve although it is outside the image.
    double distance = std::max(0.1, static_cast<double>(c.startDepth));
    for (const cv::Point2f& point : curve) {
      EXPECT_NEAR(point.x, imageInB(distance).x, 1e-3);
      EXPECT_NEAR(point.y, 120.0f, 1e-3);
      distance *= 2.0;
    }
  }
}

// Camera B sits 1 m ahead of A looking back: the near points show, those past it cannot.
TEST(ComputeEpipolarCurve, IsEmptyWhenCameraBCannotProjectAPoint) {
  const auto camera = pinhole();
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // With B's centre at (0, 0, 1) in A, the translation is −turn · centre. Samples at 0.1, 0.2, 0.4
  // and 0.8 lie in front of B, but the one at 1.6 has depth 1.59 in A and falls behind it. No
  // earlier step is below one pixel, so sampling does reach that point, and the whole curve is
  // dropped rather than cut short.
  const Eigen::Matrix4d bFromA = transform(turn, -turn * Eigen::Vector3d(0.0, 0.0, 1.0));
  std::vector<cv::Point2f> curve;
  tracker::computeEpipolarCurve(cv::Point2f(180.0f, 120.0f), *camera, *camera, bFromA, curve, 0.1f);
  EXPECT_TRUE(curve.empty());
}

TEST(IsNearPolyline, TestsVerticesAndSegmentInteriorsStrictly) {
  const std::vector<cv::Point2f> segment = {{0.0f, 0.0f}, {10.0f, 0.0f}};
  const std::vector<cv::Point2f> single = {{3.0f, 4.0f}};
  // Projecting onto this segment by dividing by its squared length would give 0 / 0; the expected
  // result is the plain distance to the shared vertex.
  const std::vector<cv::Point2f> degenerate = {{0.0f, 0.0f}, {0.0f, 0.0f}};
  struct Case {
    const char* name;
    const std::vector<cv::Point2f>* polyline;
    cv::Point2f point;
    bool near;
  };
  const std::vector<cv::Point2f> empty;
  const Case cases[] = {
      {"inside a segment's band", &segment, {5.0f, 1.9f}, true},
      {"exactly at the distance from a segment", &segment, {5.0f, 2.0f}, false},
      {"before the first vertex, within reach", &segment, {-1.9f, 0.0f}, true},
      {"before the first vertex, exactly at the distance", &segment, {-2.0f, 0.0f}, false},
      {"past the last vertex, exactly at the distance", &segment, {12.0f, 0.0f}, false},
      {"one vertex, within reach", &single, {3.0f, 5.0f}, true},
      {"one vertex, exactly at the distance", &single, {5.0f, 4.0f}, false},
      {"a segment of zero length", &degenerate, {1.5f, 0.0f}, true},
      {"a segment of zero length, out of reach", &degenerate, {2.5f, 0.0f}, false},
      {"an empty polyline", &empty, {0.0f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 2 pixels and the comparison strict: a point 1.9 away is near, one exactly 2
    // away is not. Whole-number coordinates keep the boundary cases exact in float.
    EXPECT_EQ(tracker::isNearPolyline(*c.polyline, c.point, 2.0f), c.near);
  }
}

TEST(CollectEpipolarCurves, ReplacesRecordWithTrackedFeatures) {
  const StereoPair pair;
  api::FrameVisualizationData record;
  // One old entry in each list shows that collecting replaces the record: two tracked pairs must
  // leave two entries, not three.
  record.stereoPointsFirst = {{1.0f, 1.0f}};
  record.stereoPointsSecond = {{1.0f, 1.0f}};
  record.epipolarCurves = {{}};
  const std::vector<cv::Point2f> pixelsA = {{180.0f, 120.0f}, {100.0f, 50.0f}, {60.0f, 200.0f}};
  const std::vector<cv::Point2f> pixelsB = {{170.0f, 120.0f}, {90.0f, 50.0f}, {50.0f, 200.0f}};
  tracker::collectEpipolarCurves(pixelsA,
                                 pixelsB,
                                 pair.a,
                                 pair.b,
                                 {Status::TRACKED, Status::FLOW, Status::TRACKED_PROMOTED},
                                 record,
                                 0.25f);
  ASSERT_EQ(record.stereoPointsFirst.size(), 2u);
  ASSERT_EQ(record.stereoPointsSecond.size(), 2u);
  ASSERT_EQ(record.epipolarCurves.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    // The middle pair has status FLOW and is skipped, so recorded entries 0 and 1 correspond to
    // input pairs 0 and 2.
    const std::size_t i = k == 0 ? 0 : 2;
    EXPECT_EQ(record.stereoPointsFirst[k], pixelsA[i]);
    EXPECT_EQ(record.stereoPointsSecond[k], pixelsB[i]);
    std::vector<cv::Point2f> curve;
    tracker::computeEpipolarCurve(
        pixelsA[i], *pair.a.camera, *pair.b.camera, kBFromA, curve, 0.25f);
    // Compared without tolerance, so the transform derived from the two camera configurations has
    // to lead to the same samples as kBFromA.
    EXPECT_EQ(record.epipolarCurves[k], curve);
  }
}

// The curve of (180, 120) runs along y = 120 from x ≈ 100 to 179; the tolerance of 5 pixels at
// 720 is 5 · 240 / 720 ≈ 1.67 pixels in this image.
TEST(CheckStereoEpipolar, MarksMatchesOffTheirCurve) {
  struct Case {
    const char* name;
    cv::Point2f matched;
    Status flowStatus;
    bool keepStereoStatus;
    float maxDistance;
    // With FAILED, a pair is recorded when this check rejects it; a pair on its curve adds
    // nothing.
    odometry::StereoEpipolarVisualization save;
    Status expectedFlow;
    Status expectedStereo;
    std::size_t recorded;
  };
  using Save = odometry::StereoEpipolarVisualization;
  const Case cases[] = {
      {"on the curve",
       {170.0f, 120.0f},
       Status::TRACKED,
       false,
       5.0f,
       Save::FAILED,
       Status::TRACKED,
       Status::TRACKED,
       0},
      {"within the scaled tolerance",
       {170.0f, 121.5f},
       Status::TRACKED,
       false,
       5.0f,
       Save::NONE,
       Status::TRACKED,
       Status::TRACKED,
       0},
      {"beyond the scaled tolerance",
       {170.0f, 121.8f},
       Status::TRACKED,
       false,
       5.0f,
       Save::NONE,
       Status::EPIPOLAR,
       Status::EPIPOLAR,
       0},
      {"off the curve, stereo status kept",
       {170.0f, 125.0f},
       Status::TRACKED,
       true,
       5.0f,
       Save::NONE,
       Status::EPIPOLAR,
       Status::TRACKED,
       0},
      {"off the curve, recorded",
       {170.0f, 125.0f},
       Status::TRACKED_PROMOTED,
       false,
       5.0f,
       Save::FAILED,
       Status::EPIPOLAR,
       Status::EPIPOLAR,
       1},
      {"flow already failed",
       {170.0f, 125.0f},
       Status::FLOW,
       false,
       5.0f,
       Save::FAILED,
       Status::FLOW,
       Status::TRACKED,
       0},
      {"check switched off",
       {170.0f, 125.0f},
       Status::TRACKED,
       false,
       0.0f,
       Save::FAILED,
       Status::TRACKED,
       Status::TRACKED,
       0},
  };
  const StereoPair pair;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's tolerance and save mode from reaching the
    // next.
    support::ParameterRecord parameterRecord;
    odometry::TrackerFrontEndParameters& trackerParameters =
        parameterRecord.part<odometry::TrackerFrontEndParameters>();
    tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
    trackerParameters.maxStereoEpipolarDistance = c.maxDistance;
    parameterRecord.part<odometry::TrackerVideoParameters>().saveStereoEpipolar = c.save;
    std::vector<Status> stereo = {Status::TRACKED};
    std::vector<Status> flow = {c.flowStatus};
    api::FrameVisualizationData record;
    const std::vector<cv::Point2f> source = {{180.0f, 120.0f}};
    const std::vector<cv::Point2f> matched = {c.matched};
    tracker::checkStereoEpipolar(
        {pair.a, pair.b, source, matched, stereo, flow}, c.keepStereoStatus, parameters, &record);
    EXPECT_EQ(flow[0], c.expectedFlow);
    EXPECT_EQ(stereo[0], c.expectedStereo);
    // Stops the case on a wrong count, because the element checks below index into these lists.
    ASSERT_EQ(record.epipolarCurves.size(), c.recorded);
    ASSERT_EQ(record.stereoPointsFirst.size(), c.recorded);
    if (c.recorded > 0) {
      EXPECT_EQ(record.stereoPointsSecond.at(0), c.matched);
      // Eight samples are what a start at 0.25 gives for this pixel; a start at 0.1 would give
      // nine.
      EXPECT_EQ(record.epipolarCurves[0].size(), 8u);
    }
  }
}

// A drone-style rig: neither camera sits at the IMU, both are turned a quarter turn about its z
// axis, the second stands 11 cm to the first's right and is turned 0.015 rad against it, and the
// two wide radial-tangential lenses and principal points differ. Scene points are projected into
// both cameras through the rig itself, so the check must compose the two IMU-to-camera transforms
// the right way round and unproject and project through the lenses in the right directions.
TEST(CheckStereoEpipolar, AcceptsTrueMatchesOfARotatedDistortedRig) {
  struct Lens {
    double fx, fy, cx, cy, k1, k2, p1, p2;
  };
  const Lens lenses[2] = {{458.7, 457.3, 367.2, 248.4, -0.283, 0.074, 1.9e-4, 1.8e-5},
                          {457.6, 456.1, 380.0, 255.2, -0.284, 0.075, -1.0e-4, -3.6e-5}};
  // imuFromCamera rotations and the camera centres in the IMU frame.
  const Eigen::Matrix3d imuFromA =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      Eigen::AngleAxisd(0.026, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d imuFromB =
      imuFromA *
      Eigen::AngleAxisd(0.015, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()).toRotationMatrix();
  const Eigen::Vector3d centreA(0.021, -0.064, 0.009);
  // The offset is given along camera A's axes and turned into the IMU frame before it is added;
  // adding it directly would place B along the wrong IMU axis, given the quarter turn.
  const Eigen::Vector3d centreB = centreA + imuFromA * Eigen::Vector3d(0.110, 0.0004, 0.0006);

  tracker::FrameSetConfig config;
  config.cameras.resize(2);
  tracker::Frame frames[2];
  const Eigen::Matrix3d imuFromCamera[2] = {imuFromA, imuFromB};
  const Eigen::Vector3d centres[2] = {centreA, centreB};
  for (std::size_t c = 0; c < 2; ++c) {
    api::CameraModelParameters p;
    p.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    p.focalLengthX = lenses[c].fx;
    p.focalLengthY = lenses[c].fy;
    p.principalPointX = lenses[c].cx;
    p.principalPointY = lenses[c].cy;
    p.distortionCoefficients = {
        lenses[c].k1, lenses[c].k2, lenses[c].p1, lenses[c].p2, 0.0, 0.0, 0.0, 0.0};
    frames[c].camera = tracker::Camera::build(p, 752, 480);
    config.cameras[c].cameraIndex = c;
    config.cameras[c].width = 752;
    config.cameras[c].height = 480;
    // Inverts the camera's pose: from p_imu = R · p_cam + c follows p_cam = Rᵀ · p_imu − Rᵀ · c.
    // The transpose serves as the inverse because R is a rotation.
    config.cameras[c].imuToCamera =
        transform(imuFromCamera[c].transpose(), -imuFromCamera[c].transpose() * centres[c]);
    frames[c].cameraConfig = &config.cameras[c];
  }

  // Points given in camera A by their normalised image position and depth, from the image's
  // corners (where the lens bends most) to the middle, from 0.4 m to the far distance.
  const double positions[][2] = {
      {-0.72, -0.44}, {0.70, -0.46}, {-0.68, 0.42}, {0.66, 0.40}, {0.0, 0.0}, {0.35, -0.1}};
  const double depths[] = {0.4, 1.5, 4.0, 30.0};
  // The tolerance of 5 pixels at 720 is 3.33 pixels in a 480-pixel-high image; a vertical step of
  // twice that leaves the curves, which run close to horizontal on this rig.
  const float offCurve = 6.7f;
  std::vector<cv::Point2f> pixelsA;
  std::vector<cv::Point2f> matches;
  std::vector<cv::Point2f> misses;
  for (const auto& position : positions) {
    // The four depths of one position share the same pixel in A but land at different places in B,
    // so several points along each curve are tried, 24 pairs in total.
    for (double depth : depths) {
      // The third component is 1, so the scale is the depth along the optical axis: (0.70, −0.46)
      // at 1.5 m becomes (1.05, −0.69, 1.5).
      const Eigen::Vector3d inA = depth * Eigen::Vector3d(position[0], position[1], 1.0);
      // Goes from A through the IMU frame to B using the poses directly, independent of the
      // imuToCamera matrices that the check reads, so a wrong composition there cannot cancel out
      // here.
      const Eigen::Vector3d inB = imuFromB.transpose() * (imuFromA * inA + centreA - centreB);
      Eigen::Vector2d pixelA;
      Eigen::Vector2d pixelB;
      // A failed projection ends the test here, before an unusable pixel could enter the lists;
      // the three lists therefore stay aligned by index.
      ASSERT_TRUE(frames[0].camera->rayToPixel(inA, pixelA, nullptr));
      ASSERT_TRUE(frames[1].camera->rayToPixel(inB, pixelB, nullptr));
      pixelsA.emplace_back(static_cast<float>(pixelA.x()), static_cast<float>(pixelA.y()));
      matches.emplace_back(static_cast<float>(pixelB.x()), static_cast<float>(pixelB.y()));
      misses.emplace_back(matches.back() + cv::Point2f(0.0f, offCurve));
    }
  }

  const tracker::TrackerSettings parameters = support::trackerSettings();
  struct Case {
    const char* name;
    const std::vector<cv::Point2f>* matched;
    Status expected;
  };
  const Case cases[] = {
      {"the true matches", &matches, Status::TRACKED},
      {"the true matches moved off their curves", &misses, Status::EPIPOLAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both status lists are rebuilt for each case, since the check writes EPIPOLAR into them and
    // skips pairs whose flow is no longer tracked.
    std::vector<Status> stereo(pixelsA.size(), Status::TRACKED);
    std::vector<Status> flow(pixelsA.size(), Status::TRACKED);
    // Stereo statuses are kept and nothing is recorded, so the verdict is read from the flow
    // statuses alone.
    tracker::checkStereoEpipolar(
        {frames[0], frames[1], pixelsA, *c.matched, stereo, flow}, true, parameters, nullptr);
    for (std::size_t i = 0; i < flow.size(); ++i) {
      SCOPED_TRACE(::testing::Message()
                   << "point " << i << " at (" << pixelsA[i].x << ", " << pixelsA[i].y << ")");
      EXPECT_EQ(flow[i], c.expected);
    }
  }
}
