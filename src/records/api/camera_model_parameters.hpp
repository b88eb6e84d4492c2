#pragma once

#include <vector>

namespace api {

// Intrinsics of one camera as the calibration document and the per-frame camera parameters give
// them; the camera factory builds a model from it.
struct CameraModelParameters {
  double focalLengthX = -1.0;  // pixels; -1 when unset
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
  int model = 0;  // tracker::CameraModel: 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady,
                  // 3 cylindrical, 4 omnidirectional
  std::vector<double> distortionCoefficients;
  float fieldOfViewDegrees = 180.0f;
};

// Resets `parameters` to the defaults above.
inline void initCameraModelParameters(CameraModelParameters& parameters) {
  parameters = CameraModelParameters();
}

}  // namespace api
