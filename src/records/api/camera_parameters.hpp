#pragma once

namespace api {

// Intrinsics handed in with one image, overriding the calibration's for that frame.
struct CameraParameters {
  double focalLengthX = -1.0;  // pixels; negative when unset
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
};

}  // namespace api
