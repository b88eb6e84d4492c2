#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace odometry {
struct SlamOptimizerParameters;
}

namespace tracker {
class Camera;
}

namespace slam {

// The intrinsic model of a SLAM camera: maps between normalized image-plane points (x/z, y/z)
// and the "SLAM pixels" in which key points are stored and reprojection errors measured, and
// holds the parameters that bundle adjustment may refine. Types, numbered as the
// `optimizerCameraModel` values:
//  - NONE (0): SLAM pixels are the normalized points; no parameters.
//  - PINHOLE (1): fx, fy, cx, cy; (x, y) -> (fx x + cx, fy y + cy).
//  - BAL (2): f, k1, k2; (x, y) -> f (1 + k1 r² + k2 r⁴) (x, y), r² = x² + y².
// A model made from a tracker camera also converts SLAM pixels to and from real image pixels
// through it (treating SLAM pixels as normalized points, which holds while the parameters keep
// their initial values); a plain model (read from a map file or copied) treats them as the same
// pixels, and a plain NONE model cannot reach image pixels at all. Used by one thread at a time.
class CameraModel {
 public:
  static constexpr std::int32_t kNone = 0;
  static constexpr std::int32_t kPinhole = 1;
  static constexpr std::int32_t kBal = 2;

  virtual ~CameraModel() = default;

  virtual std::int32_t type() const = 0;
  virtual std::int32_t parameterCount() const = 0;
  // The model's own parameter array, which the optimiser reads and writes; null for NONE.
  virtual double* parameters() = 0;
  virtual const double* parameters() const = 0;

  // SLAM pixel to image pixel and back; false when the tracker camera cannot convert the point.
  // Fatal "not implemented" on a plain NONE model.
  virtual bool toImagePixel(const Eigen::Vector2f& slamPixel,
                            Eigen::Vector2f& imagePixel) const = 0;
  virtual bool fromImagePixel(const Eigen::Vector2f& imagePixel,
                              Eigen::Vector2f& slamPixel) const = 0;

  // Normalized point to SLAM pixel with the current parameters; always true. `pointJacobian`
  // (2x2) and `parameterJacobian` (2 x parameterCount) receive the derivatives column-major when
  // not null.
  virtual bool project(const Eigen::Vector2d& normalized,
                       Eigen::Vector2d& pixel,
                       double* pointJacobian,
                       double* parameterJacobian) const = 0;

  // SLAM pixel to normalized point; false for a focal length below 1e-6 in magnitude and, for BAL,
  // when the distortion does not invert within 20 Newton steps.
  virtual bool unproject(const Eigen::Vector2f& pixel, Eigen::Vector2d& normalized) const = 0;

  // Converts pixel errors of this model into normalized units: identity for NONE and for models
  // made from a tracker camera; diag(p0, p0) with the first parameter p0 as it was at the first
  // call (later parameter changes do not show) for plain PINHOLE and BAL models.
  virtual Eigen::Matrix2f focalMatrix() const = 0;

  bool distort(const Eigen::Vector2f& slamPixel, Eigen::Vector2f& imagePixel) const {
    return toImagePixel(slamPixel, imagePixel);
  }
  bool undistort(const Eigen::Vector2f& imagePixel, Eigen::Vector2f& slamPixel) const {
    return fromImagePixel(imagePixel, slamPixel);
  }

  // A plain model of `type` with a copy of `count` parameter values. A count that does not fit
  // the type is a bug (assertion); an unknown type is fatal "not implemented".
  static std::unique_ptr<CameraModel> create(std::int32_t type,
                                             const double* parameters,
                                             std::int32_t count);

  // A model of type `optimizerCameraModel` over `camera` (may be null: the image-pixel
  // conversions then fail). Parameters start at (1, 1, 0, 0) or (1, 0, 0), so SLAM pixels are
  // normalized points until the optimiser changes them. An unknown type is fatal "not supported".
  static std::unique_ptr<CameraModel> fromTrackerCamera(
      const odometry::SlamOptimizerParameters& parameters,
      std::shared_ptr<const tracker::Camera> camera);
};

// The unit bearing (x, y, 1) / |(x, y, 1)| of the normalized point `unproject` gives for `pixel`;
// false when that fails.
bool pixelToBearing(const CameraModel& model,
                    const Eigen::Vector2f& pixel,
                    Eigen::Vector3d& bearing);

// `project` of (x/z, y/z) narrowed to floats; false when z < 1e-6.
bool projectToPixel(const CameraModel& model, const Eigen::Vector3d& point, Eigen::Vector2f& pixel);

}  // namespace slam
