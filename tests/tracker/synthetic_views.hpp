#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <random>
#include <vector>

// Seeded synthetic cameras and points for the pose solvers' tests and benchmarks.
namespace synthetic {

// Maps world points into the camera: X_camera = rotation · X + translation.
struct Pose {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;

  Eigen::Vector3d toCamera(const Eigen::Vector3d& world) const {
    return rotation * world + translation;
  }
  Eigen::Vector2d project(const Eigen::Vector3d& world) const {
    return toCamera(world).hnormalized();
  }
};

inline double uniform(std::mt19937& rng, double lower, double upper) {
  return std::uniform_real_distribution<double>(lower, upper)(rng);
}

// A rotation by an angle in [0, maxAngle] radians about a random axis.
inline Eigen::Matrix3d randomRotation(std::mt19937& rng, double maxAngle) {
  const Eigen::Vector3d axis =
      Eigen::Vector3d(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)).normalized();
  return Eigen::AngleAxisd(uniform(rng, 0.0, maxAngle), axis).toRotationMatrix();
}

inline Pose randomPose(std::mt19937& rng, double maxAngle) {
  return {randomRotation(rng, maxAngle),
          Eigen::Vector3d(uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1))};
}

// World points that `pose` sees at depths 2 to 8 within about ±40 degrees of the optical axis.
inline std::vector<Eigen::Vector3d> pointsInView(const Pose& pose, int count, std::mt19937& rng) {
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < count; ++i) {
    const double depth = uniform(rng, 2.0, 8.0);
    const Eigen::Vector3d inCamera(
        uniform(rng, -0.8, 0.8) * depth, uniform(rng, -0.6, 0.6) * depth, depth);
    points.push_back(pose.rotation.transpose() * (inCamera - pose.translation));
  }
  return points;
}

// A normalised image point displaced by Gaussian noise of `sigma` per axis.
inline Eigen::Vector2d withNoise(const Eigen::Vector2d& point, double sigma, std::mt19937& rng) {
  if (sigma == 0.0) return point;
  std::normal_distribution<double> noise(0.0, sigma);
  return point + Eigen::Vector2d(noise(rng), noise(rng));
}

// A normalised image point far from `point`: an outlier for thresholds well below 0.1².
inline Eigen::Vector2d outlierNear(const Eigen::Vector2d& point, std::mt19937& rng) {
  const double angle = uniform(rng, 0.0, 6.283185307179586);
  return point + uniform(rng, 0.1, 0.3) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
}

// Largest entry of the difference between two rotations.
inline double rotationDistance(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace synthetic
