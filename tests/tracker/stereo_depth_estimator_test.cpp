/*
 * Checks stereo depth from rendered pictures to point cloud, with a textured plane at a known
 * distance as ground truth. A helper renders both views and lets the preprocessor add their
 * rectified versions to the frame set; the estimator then takes the rectified pair and leaves its
 * result in the first frame's `depthFrame`. One test fits a plane to the resulting points, the
 * other checks when that field stays null or unchanged.
 */
#include "tracker/stereo_depth_estimator.hpp"

#include "codegen/tracker_depth_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_preprocessor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/synthetic_stereo_rig.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The rig's two rendered views of `plane`, undistorted and rectified into four frames, configured.
std::unique_ptr<tracker::FrameSet> rectifiedFrameSet(const synthetic::StereoRig& rig,
                                                     const synthetic::TexturedPlane& plane,
                                                     const tracker::TrackerSettings& parameters) {
  // Only the two source frames are filled here; the rectified ones, at indices 2 and 3, come from
  // the preprocessor. Configuration runs last so that it sees the set with those frames in it.
  auto frameSet = std::make_unique<tracker::FrameSet>();
  frameSet->resize(2);
  for (int i = 0; i < 2; ++i) {
    frameSet->frames[i]->camera = rig.cameras[i];
    frameSet->frames[i]->bitmap = util::Bitmap::fromOpenCV(synthetic::renderPlane(rig, i, plane));
  }
  const auto preprocessor =
      tracker::FramePreprocessor::create(*frameSet, rig.imuToCameras, parameters.tracker);
  preprocessor->process(*frameSet, rig.imuToCameras);
  tracker::autoConfigure(*frameSet, rig.imuToCameras, {}, parameters.tracker);
  return frameSet;
}

}  // namespace

// A wall 2 m ahead of the distorted, slightly rotated rig comes back, through rectification, block
// matching and the disparity-to-depth matrix, as a plane 2 m ahead of camera 0, within 1 %.
TEST(StereoDepthEstimator, RecoversARenderedPlane) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  support::ParameterRecord parameterRecord;
  odometry::TrackerRectificationParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerRectificationParameters>();
  // The record is still edited after the settings are built from it, so the test relies on the
  // settings referring to the record, which has to outlive their use.
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  trackerParameters.useRectification = true;
  parameterRecord.part<odometry::TrackerDepthParameters>().stereoPointCloudStride = 2;
  const auto frameSet = rectifiedFrameSet(rig, synthetic::noisePlane(2.0), parameters);
  // These are raw pointers into `frameSet`, which must stay alive while they are used.
  std::vector<tracker::Frame*> frames;
  frameSet->getFramesToTrack(frames);

  const auto estimator = tracker::StereoDepthEstimator::create(parameters);
  estimator->process(frames);
  ASSERT_NE(frames[0]->depthFrame, nullptr);
  const std::vector<Eigen::Vector3f>& points = frames[0]->depthFrame->getPointCloud().points;
  ASSERT_GT(points.size(), 1000u);

  // Least-squares plane through the points, in camera 0's frame.
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f& p : points) mean += p.cast<double>();
  mean /= static_cast<double>(points.size());
  // The scatter matrix sums the outer products of the offsets from the mean. Its eigenvector of
  // smallest eigenvalue is the direction in which the points spread least, which is the plane's
  // normal; Eigen sorts eigenvalues in increasing order, so that is column 0.
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3f& p : points) {
    const Eigen::Vector3d d = p.cast<double>() - mean;
    scatter += d * d.transpose();
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
  Eigen::Vector3d normal = solver.eigenvectors().col(0);
  // An eigenvector's sign is arbitrary. Pointing it away from the camera makes the distance
  // positive: normal (0, 0, 1) and mean (0.1, 0, 2) give 2.
  if (normal.z() < 0.0) normal = -normal;
  const double distance = normal.dot(mean);
  EXPECT_NEAR(distance, 2.0, 0.02);
  // Tilted by at most 1 % (0.01 rad) from facing the camera.
  EXPECT_GT(normal.z(), std::cos(0.01)) << normal.transpose();
  // A good average fit can hide scattered points, so they are also checked one by one: of 2000
  // points, more than 1900 must have a depth within 2 cm of 2 m.
  int close = 0;
  for (const Eigen::Vector3f& p : points) {
    if (std::abs(p.z() - 2.0f) < 0.02f) ++close;
  }
  EXPECT_GT(close, 0.95 * points.size());
}

// No depth without a rectified pair, and none twice for the same frame.
TEST(StereoDepthEstimator, SkipsFramesWithoutARectifiedPair) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  support::ParameterRecord parameterRecord;
  odometry::TrackerRectificationParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerRectificationParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  trackerParameters.useRectification = true;
  const auto frameSet = rectifiedFrameSet(rig, synthetic::noisePlane(2.0), parameters);
  const auto estimator = tracker::StereoDepthEstimator::create(parameters);

  // The unrectified sources carry no disparity-to-depth matrix; one frame is no pair.
  estimator->process({frameSet->frames[0].get(), frameSet->frames[1].get()});
  EXPECT_EQ(frameSet->frames[0]->depthFrame, nullptr);
  estimator->process({frameSet->frames[2].get()});
  EXPECT_EQ(frameSet->frames[2]->depthFrame, nullptr);

  const std::vector<tracker::Frame*> pair = {frameSet->frames[2].get(), frameSet->frames[3].get()};
  estimator->process(pair);
  // Holding the first result keeps it allocated, so a new depth frame could not reuse its address
  // and the pointer comparison below proves that the second call kept it.
  const std::shared_ptr<tracker::DepthFrame> first = pair[0]->depthFrame;
  ASSERT_NE(first, nullptr);
  estimator->process(pair);
  EXPECT_EQ(pair[0]->depthFrame, first);
}
