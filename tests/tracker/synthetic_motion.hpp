#pragma once

#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/synthetic_stereo_rig.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

// The stereo rig of synthetic_stereo_rig.hpp at two moments, with feature tracks between them.
// The world frame is camera 0 at the previous moment (the IMU frame is camera 0's).
namespace synthetic {

// Motion of camera 0: a point at X (previous camera-0 coordinates) lies at
// rotation · X + translation in current camera-0 coordinates.
struct Motion {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

inline Motion turnAndMove() {
  return {Eigen::AngleAxisd(0.035, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix(),
          Eigen::Vector3d(0.15, 0.05, -0.1)};
}

inline Motion turnOnly() {
  return {Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.3, 1.0, -0.2).normalized()).toRotationMatrix(),
          Eigen::Vector3d::Zero()};
}

struct TrackCounts {
  int stereo = 0;          // cameras (0, 1)
  int mono[2] = {0, 0};    // view 0 in camera 0 or 1 only
  int reversedStereo = 0;  // cameras (1, 0)
};

// Tracks of the rig with a share of outliers: an outlier's current view-0 pixel is moved about 10
// to 30 pixels across the epipolar line of its camera's own motion (in any direction when the
// camera only turned), so that no estimator can explain it.
struct TwoMomentScene {
  StereoRig rig;
  Motion motion;
  tracker::FrameSetConfig config;
  std::array<tracker::Frame, 2> previousFrameStore;
  std::array<tracker::Frame, 2> currentFrameStore;
  std::vector<tracker::Frame*> previousFrames;
  std::vector<tracker::Frame*> currentFrames;
  std::vector<tracker::Feature> previousFeatures;
  std::vector<tracker::Feature> currentFeatures;
  std::vector<bool> outlier;  // by feature

  TwoMomentScene() = default;
  TwoMomentScene(const TwoMomentScene&) = delete;
  TwoMomentScene& operator=(const TwoMomentScene&) = delete;

  // Camera `camera` coordinates of world point X at the previous (0) or current (1) moment.
  Eigen::Vector3d inCamera(int camera, int moment, const Eigen::Vector3d& x) const {
    const Eigen::Vector3d inFirst =
        moment == 0 ? x : Eigen::Vector3d(motion.rotation * x + motion.translation);
    return rig.toCamera(camera, inFirst);
  }

  bool project(int camera, const Eigen::Vector3d& point, Eigen::Vector2d& pixel) const {
    return rig.cameras[camera]->rayToPixel(point, pixel) && pixel.x() >= 0.0 && pixel.y() >= 0.0 &&
           pixel.x() <= kRigWidth - 1 && pixel.y() <= kRigHeight - 1;
  }
};

inline std::unique_ptr<TwoMomentScene> makeTwoMomentScene(const Motion& motion,
                                                          const TrackCounts& counts,
                                                          double outlierShare,
                                                          unsigned seed) {
  auto scene = std::make_unique<TwoMomentScene>();
  scene->rig = makeStereoRig();
  scene->motion = motion;
  for (std::size_t c = 0; c < 2; ++c) {
    tracker::FrameSetConfig::CameraConfig camera;
    camera.cameraIndex = c;
    camera.width = kRigWidth;
    camera.height = kRigHeight;
    camera.imuToCamera = scene->rig.imuToCameras[c];
    scene->config.cameras.push_back(camera);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    for (tracker::Frame* frame : {&scene->previousFrameStore[c], &scene->currentFrameStore[c]}) {
      frame->camera = scene->rig.cameras[c];
      frame->cameraConfig = &scene->config.cameras[c];
    }
    scene->previousFrames.push_back(&scene->previousFrameStore[c]);
    scene->currentFrames.push_back(&scene->currentFrameStore[c]);
  }

  std::mt19937 rng(seed);
  const auto uniform = [&](double lower, double upper) {
    return std::uniform_real_distribution<double>(lower, upper)(rng);
  };
  // The essential matrix of camera c's own motion: with A = firstFromCamera[c]ᵀ and p its
  // position, camera c moves by A·R·Aᵀ and A·(R·p + t − p).
  const auto essentialOf = [&](int c) {
    const Eigen::Matrix3d a = scene->rig.firstFromCamera[c].transpose();
    const Eigen::Vector3d& p = scene->rig.position[c];
    const Eigen::Vector3d t = a * (motion.rotation * p + motion.translation - p);
    Eigen::Matrix3d cross;
    cross << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    return Eigen::Matrix3d(cross * a * motion.rotation * a.transpose());
  };

  // One track seen by `cameras` (the second -1 for mono) at both moments.
  const auto addTrack = [&](int first, int second) {
    for (;;) {
      const double depth = uniform(2.0, 8.0);
      const Eigen::Vector3d x(uniform(-0.8, 0.8) * depth, uniform(-0.6, 0.6) * depth, depth);
      std::array<std::array<Eigen::Vector2d, 2>, 2> pixels;  // [moment][view]
      bool visible = true;
      for (int moment = 0; moment < 2 && visible; ++moment) {
        for (int view = 0; view < 2 && visible; ++view) {
          const int camera = view == 0 ? first : second;
          if (camera < 0) continue;
          visible =
              scene->project(camera, scene->inCamera(camera, moment, x), pixels[moment][view]);
        }
      }
      if (!visible) continue;

      const bool isOutlier = uniform(0.0, 1.0) < outlierShare;
      if (isOutlier) {
        Eigen::Vector2d& moved = pixels[1][0];
        // Across the epipolar line of the camera's own motion, in normalised coordinates.
        const Eigen::Vector3d previousRay = scene->inCamera(first, 0, x);
        const Eigen::Vector3d currentRay = scene->inCamera(first, 1, x);
        const double angle = uniform(0.0, 2.0 * M_PI);
        Eigen::Vector2d direction(std::cos(angle), std::sin(angle));
        const Eigen::Vector3d line = essentialOf(first) * previousRay.hnormalized().homogeneous();
        if (line.head<2>().norm() > 1e-9) direction = line.head<2>().normalized();
        const Eigen::Vector2d normalized =
            currentRay.hnormalized() + uniform(0.05, 0.15) * direction;
        if (!scene->rig.cameras[first]->rayToPixel(normalized.homogeneous(), moved)) continue;
      }

      tracker::Feature previous;
      previous.id = static_cast<std::int32_t>(scene->currentFeatures.size());
      previous.cameras = {first, second};
      previous.status = {
          tracker::Feature::Status::TRACKED,
          second >= 0 ? tracker::Feature::Status::TRACKED : tracker::Feature::Status::NONE};
      tracker::Feature current = previous;
      for (int view = 0; view < 2; ++view) {
        if (view == 1 && second < 0) continue;
        previous.pixels[view] = {static_cast<float>(pixels[0][view].x()),
                                 static_cast<float>(pixels[0][view].y())};
        current.pixels[view] = {static_cast<float>(pixels[1][view].x()),
                                static_cast<float>(pixels[1][view].y())};
      }
      scene->previousFeatures.push_back(previous);
      scene->currentFeatures.push_back(current);
      scene->outlier.push_back(isOutlier);
      return;
    }
  };
  for (int i = 0; i < counts.stereo; ++i) addTrack(0, 1);
  for (int i = 0; i < counts.reversedStereo; ++i) addTrack(1, 0);
  for (int camera = 0; camera < 2; ++camera) {
    for (int i = 0; i < counts.mono[camera]; ++i) addTrack(camera, -1);
  }
  return scene;
}

}  // namespace synthetic
