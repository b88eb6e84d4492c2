#pragma once

#include "api/types.hpp"

#include <pybind11/pytypes.h>

#include <string>
#include <vector>

namespace quillmere::daiPlugin {

struct Configuration;

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The OAK device's factory calibration as the engine takes it, with the colour-camera facts the
// session keeps. Holds Python objects: copy and destroy it with the interpreter lock held.
struct DeviceCalibration {
  // The calibration document: the cameras (primary first) with their IMU-to-camera transforms in
  // metres, the colour camera as "auxiliary" unless it is tracked, and "imuToGnss" when given.
  std::string calibrationJson;
  // Colour camera to primary camera (x_primary = rgbToPrimary * x_rgb), metres; the identity
  // when the colour camera is tracked.
  Matrix4 rgbToPrimary{};
  Matrix3 rgbIntrinsics{};                       // at rgbSize
  std::vector<float> rgbDistortionCoefficients;  // all the device gave
  ImageSize monoSize;
  pybind11::object monoSensorResolution;  // depthai MonoCameraProperties.SensorResolution member
  ImageSize rgbSensorSize;
  pybind11::object rgbSensorResolution;  // depthai ColorCameraProperties.SensorResolution member
  ImageSize rgbSize;          // colour images: the reduced size when tracked, else the sensor size
  double depthScale = 0.001;  // metres per unit of the device's depth images
};

// Reads the calibration of the depthai `device` once, on the thread that builds the session,
// with the Python interpreter lock held. `imuToCameraLeft` replaces the board's built-in IMU to
// left camera transform when its element (3, 3) is not zero. Throws std::runtime_error with the
// plug-in prefix for an unknown resolution name or a malformed device answer; a Python error of
// a device call passes unchanged.
DeviceCalibration readDeviceCalibration(const Configuration& configuration,
                                        const Matrix4& imuToCameraLeft,
                                        const pybind11::handle& device);

}  // namespace quillmere::daiPlugin
