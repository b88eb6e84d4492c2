#pragma once

#include "tracker/camera/camera_model_parameters.hpp"

#include <Eigen/Core>

namespace api {

// One camera of the calibration document.
struct CameraCalibration {
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();  // maps IMU coordinates to camera
  CameraModelParameters modelParameters;
  int imageWidth = -1;   // pixels; -1 when unset
  int imageHeight = -1;  // pixels; -1 when unset; only checked against, scaling goes by widths
  double shutterRollTimeSeconds = 0.0;
  bool rollingShutterLeftToRight = false;
};

}  // namespace api
