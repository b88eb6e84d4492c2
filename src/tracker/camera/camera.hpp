#pragma once

#include "api/camera_model_parameters.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// Values of `api::CameraModelParameters::model`.
enum class CameraModel : int {
  PINHOLE = 0,         // optionally with radial k1, k2, k3; 8 coefficients make a Brown-Conrady
  KANNALA_BRANDT = 1,  // fisheye with 4 or 18 coefficients
  BROWN_CONRADY = 2,   // rational radial-tangential with 8 coefficients
  CYLINDRICAL = 3,     // a rectification or undistortion target only
  OMNIDIR = 4,         // unified sphere model with 6 coefficients
};

// A calibrated camera model: every conversion between pixels and rays goes through it.
// Pixels have x right, y down and pixel centres at integer coordinates; rays are in the camera
// frame with z along the optical axis. Immutable once built, so any number of threads may call
// it at once; share it as std::shared_ptr<const Camera>.
class Camera {
 public:
  virtual ~Camera() = default;

  // Writes the unit ray through `pixel`. False when the pixel lies outside the model's valid
  // field of view; some models still write a ray then (the one at the field-of-view limit or the
  // unrestricted one), others leave `ray` untouched.
  virtual bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const = 0;

  // Whether the pixel may be used: inside the image and, for the models with a limit, inside the
  // valid field of view.
  virtual bool isValidPixel(const Eigen::Vector2d& pixel) const = 0;

  // Projects `ray` (any positive length). `jacobian`, when given, receives the derivative of
  // the pixel (rows x, y) with respect to the ray (columns x, y, z). False when the ray cannot
  // be projected (behind the camera or outside the valid field of view); the outputs are then
  // untouched.
  virtual bool rayToPixel(const Eigen::Vector3d& ray,
                          Eigen::Vector2d& pixel,
                          Eigen::Matrix<double, 2, 3>* jacobian = nullptr) const = 0;

  // The mean of fx and fy, in pixels.
  virtual double getFocalLength() const = 0;

  virtual void getImageSize(int& width, int& height) const = 0;

  // A record from which Camera::build makes the same camera, except that `fieldOfViewDegrees`
  // always carries the record's default (180).
  virtual api::CameraModelParameters getParameters() const = 0;

  // The fixed rotation applied to the model's own rays (pinhole and cylindrical), else identity.
  virtual Eigen::Matrix3d getRotation() const = 0;

  // Builds the model that `parameters.model` names for an image of `width` x `height` pixels.
  // `rotation` (may be null) turns the model's rays: pixelToRay returns rotation * ray; only the
  // pinhole and cylindrical models accept one, passing it to the others is a bug (fatal).
  // A calibration the model cannot use (wrong number of coefficients, omnidirectional xi outside
  // [0, 1], focal lengths that are not positive) throws std::runtime_error; an unknown model
  // number is fatal.
  static std::unique_ptr<Camera> build(const api::CameraModelParameters& parameters,
                                       int width,
                                       int height,
                                       const Eigen::Matrix3d* rotation = nullptr);
};

}  // namespace tracker
