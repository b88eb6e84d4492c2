/*
 * Polishes a pose by repeated linear solves on local copies of its rotation and translation. Each
 * round walks the inliers twice: once to turn residual medians into noise scales, once to weigh
 * the residuals with those scales and sum them into a 6x6 system. The solved step moves the
 * copies. The caller's pose is written after the loop, so each early return inside it also drops
 * the progress of earlier rounds.
 */
#include "slam/loop_pose_refinement.hpp"

#include "util/robust_statistics.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace slam {

namespace {

constexpr int kMaxIterations = 10;
// A step shorter than this (radians and metres together) has converged.
constexpr double kConvergedStep = 1e-9;
// Huber's constant: 95 % efficiency on Gaussian residuals.
constexpr double kHuberScale = 1.345;
// Scales below these are exact data: keep the weights finite.
constexpr double kMinRayScale = 1e-7;
constexpr double kMinDepthScale = 1e-6;
// Guards two divisions: by a point's z in the projection, and by the square of its measured
// distance.
constexpr double kMinDepth = 1e-6;

}  // namespace

void refineLoopPose(const std::vector<theia::FeatureCorrespondence2D3D>& correspondences,
                    const std::vector<Eigen::Vector3d>& cameraPoints,
                    const std::vector<std::int32_t>& inliers,
                    util::RigidPose& cameraFromWorld) {
  // Three rays give two equations each, just enough for the six unknowns of a pose.
  if (inliers.size() < 3) return;
  Eigen::Matrix3d rotation = cameraFromWorld.orientation.toRotationMatrix();
  Eigen::Vector3d translation = cameraFromWorld.position;
  std::vector<double> rayErrors;
  std::vector<double> depthErrors;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    rayErrors.clear();
    depthErrors.clear();
    for (const std::int32_t index : inliers) {
      const theia::FeatureCorrespondence2D3D& c = correspondences[static_cast<std::size_t>(index)];
      const Eigen::Vector3d point = rotation * c.worldPoint + translation;
      if (point.z() < kMinDepth) continue;
      rayErrors.push_back((point.hnormalized() - c.imagePoint).norm());
      const double measured = cameraPoints[static_cast<std::size_t>(index)].norm();
      if (measured > kMinDepth) {
        depthErrors.push_back(std::abs(point.norm() - measured) / (measured * measured));
      }
    }
    if (rayErrors.size() < 3) return;
    // The median of a 2-D Gaussian error's length is 1.1774 sigma, of a 1-D error's size 0.6745.
    // A stereo distance is as uncertain as its square: its errors are compared in that unit.
    const double rayScale = std::max(util::median(rayErrors) / 1.1774, kMinRayScale);
    // Zero marks "no measured distance"; a real scale is at least kMinDepthScale, so the two
    // cannot be confused.
    const double depthScale =
        depthErrors.empty() ? 0.0 : std::max(util::median(depthErrors) / 0.6745, kMinDepthScale);

    // Left perturbation of the camera-frame point: dX = dt + dtheta x X.
    Eigen::Matrix<double, 6, 6> hessian = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
    for (const std::int32_t index : inliers) {
      const theia::FeatureCorrespondence2D3D& c = correspondences[static_cast<std::size_t>(index)];
      const Eigen::Vector3d point = rotation * c.worldPoint + translation;
      // The pose has not moved since the first pass, so this drops the same points as there.
      if (point.z() < kMinDepth) continue;
      Eigen::Matrix<double, 3, 6> pointJacobian;
      pointJacobian.leftCols<3>().setIdentity();
      for (int axis = 0; axis < 3; ++axis) {
        // Columns 0 to 2 are the shift and 3 to 5 the turn; the step is split in that order below.
        pointJacobian.col(3 + axis) = Eigen::Vector3d::Unit(axis).cross(point);
      }

      const Eigen::Vector2d ray = point.hnormalized() - c.imagePoint;
      Eigen::Matrix<double, 2, 3> projection;
      projection << 1.0 / point.z(), 0.0, -point.x() / (point.z() * point.z()), 0.0,
          1.0 / point.z(), -point.y() / (point.z() * point.z());
      const Eigen::Matrix<double, 2, 6> rayJacobian = projection * pointJacobian / rayScale;
      const double rayWeight = util::huberWeight(ray.norm() / rayScale, kHuberScale);
      hessian += rayWeight * rayJacobian.transpose() * rayJacobian;
      gradient += rayWeight * rayJacobian.transpose() * (ray / rayScale);

      const double measured = cameraPoints[static_cast<std::size_t>(index)].norm();
      if (depthScale == 0.0 || measured <= kMinDepth) continue;
      const double distance = point.norm();
      // The expected error in metres: a point measured at 5 m with a scale of 0.01 gets 25 * 0.01
      // = 0.25 m, so being 0.5 m off counts as 2.
      const double spread = measured * measured * depthScale;
      const double depth = (distance - measured) / spread;
      const Eigen::Matrix<double, 1, 6> depthJacobian =
          point.transpose() / (distance * spread) * pointJacobian;
      const double depthWeight = util::huberWeight(std::abs(depth), kHuberScale);
      hessian += depthWeight * depthJacobian.transpose() * depthJacobian;
      gradient += depthWeight * depthJacobian.transpose() * depth;
    }
    const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> solver(hessian);
    if (solver.info() != Eigen::Success || !solver.isPositive()) return;
    const Eigen::Matrix<double, 6, 1> step = -solver.solve(gradient);
    if (!step.allFinite()) return;
    const double angle = step.tail<3>().norm();
    if (angle > 0.0) {
      // The turn acts on the already transformed point, turn * (R * X + t), so the translation
      // must be turned too before the shift is added.
      const Eigen::Matrix3d turn =
          Eigen::AngleAxisd(angle, step.tail<3>() / angle).toRotationMatrix();
      rotation = turn * rotation;
      translation = turn * translation;
    }
    translation += step.head<3>();
    // Tested after the step is applied, so the last small step counts; running out of iterations
    // keeps the pose reached as well.
    if (step.norm() < kConvergedStep) break;
  }
  cameraFromWorld.orientation = Eigen::Quaterniond(rotation).normalized();
  cameraFromWorld.position = translation;
}

}  // namespace slam
