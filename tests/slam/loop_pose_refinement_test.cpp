#include "slam/loop_pose_refinement.hpp"

#include "support/pose_matchers.hpp"
#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Points 2 to 8 m in front of a camera at `truth` (camera from world), seen with ray noise (in
// normalised image units) and measured in the camera frame with a distance noise that grows with
// the distance squared, as a stereo pair's; the
// first `outliers` rays are 20 pixels (at 400 px focal length) off.
struct Scene {
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<std::int32_t> inliers;
};

Scene makeScene(const util::RigidPose& truth, double raySigma, double depthSigma, int outliers) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> lateral(-0.5, 0.5);
  std::uniform_real_distribution<double> depth(2.0, 8.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  const util::RigidPose worldFromCamera = truth.inverse();
  Scene scene;
  for (int i = 0; i < 60; ++i) {
    const double z = depth(random);
    const Eigen::Vector3d inCamera(lateral(random) * z, lateral(random) * z, z);
    Eigen::Vector2d ray =
        inCamera.hnormalized() + raySigma * Eigen::Vector2d(noise(random), noise(random));
    if (i < outliers) ray += Eigen::Vector2d(0.05, -0.02);
    scene.correspondences.push_back(
        {ray, worldFromCamera.orientation * inCamera + worldFromCamera.position});
    scene.cameraPoints.push_back(inCamera * (1.0 + depthSigma * z * noise(random)));
    scene.inliers.push_back(i);
  }
  return scene;
}

double positionError(const util::RigidPose& a, const util::RigidPose& b) {
  // Camera centres: the translation of a camera-from-world pose mixes in its rotation.
  return (a.inverse().position - b.inverse().position).norm();
}

double angleError(const util::RigidPose& a, const util::RigidPose& b) {
  return Eigen::AngleAxisd(a.orientation * b.orientation.inverse()).angle();
}

// From a start 5 cm and 1 degree off, the refinement finds the pose the data hold: exactly on
// exact data, near it under noise and with a tenth of the inliers wrong (which a plain least
// squares fit would follow). With two inliers it cannot and leaves the start.
TEST(LoopPoseRefinement, RefinesAPerturbedPoseOnTheInliers) {
  const util::RigidPose truth = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(0.3, -1.2, 2.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d(0.2, 1.0, -0.3).normalized())));
  const util::RigidPose offset = util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(0.03, -0.03, 0.03),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.0175, Eigen::Vector3d(1.0, 0.5, 0.2).normalized())));
  const util::RigidPose start = offset * truth;
  struct Case {
    const char* name;
    double raySigma;
    double depthSigma;
    int outliers;
    int inliers;  // used, from the first
    double maxPositionError;
    double maxAngleError;
  };
  const Case cases[] = {
      {"exact", 0.0, 0.0, 0, 60, 1e-9, 1e-9},
      {"noisy", 0.0025, 0.01, 0, 60, 0.006, 0.0015},
      {"a tenth wrong", 0.0025, 0.01, 6, 60, 0.006, 0.0015},
      {"two inliers", 0.0, 0.0, 0, 2, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = makeScene(truth, c.raySigma, c.depthSigma, c.outliers);
    scene.inliers.resize(static_cast<std::size_t>(c.inliers));
    util::RigidPose pose = start;
    slam::refineLoopPose(scene.correspondences, scene.cameraPoints, scene.inliers, pose);
    if (c.inliers < 3) {
      EXPECT_EQ(pose, start);
      continue;
    }
    EXPECT_LE(positionError(pose, truth), c.maxPositionError);
    EXPECT_LE(angleError(pose, truth), c.maxAngleError);
  }
}

}  // namespace
