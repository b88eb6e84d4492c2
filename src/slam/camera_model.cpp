/*
 * Implements the camera models behind the `CameraModel` interface: projection of normalized points
 * to SLAM pixels with optional derivatives, the inverse, and the conversion to image pixels. A
 * small base template owns the parameter array, and the pinhole and BAL classes read it on each
 * call, so values written through `parameters()` take effect at the next projection. A further
 * template can be laid over each concrete model to send the image-pixel conversions through a
 * tracker camera. The two factories pick the class from a type value, and the free functions at
 * the end work through the virtual interface alone.
 */
#include "slam/camera_model.hpp"

#include "codegen/slam_optimizer_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/pixel_to_normalized.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

// BAL projection, with r² = x² + y² and s = 1 + r² (k1 + k2 r²):
//   pixel = f s (x, y)
//   d pixel / d (x, y) = f (s I + (x, y) grad(s)ᵀ),  grad(s) = 2 (x, y) (k1 + 2 k2 r²)
//   d pixel / d (f, k1, k2) = [s (x, y), f r² (x, y), f r⁴ (x, y)]
// Its inverse solves r (1 + k1 r² + k2 r⁴) = |pixel / f| for r by Newton's method from r = |d|,
// with derivative 1 + 3 k1 r² + 5 k2 r⁴, and rescales the distorted direction to length r.

namespace slam {

namespace {

// Focal values below this make unprojection meaningless.
constexpr double kMinFocal = 1e-6;
// Points closer to the camera plane than this do not project.
constexpr double kMinDepth = 1e-6;
// Limits of the Newton solve in the BAL `unproject`. The tolerance applies to the radius after
// division by f, so with f = 500 a residual of 1e-4 is about 0.05 pixel.
constexpr int kBalMaxIterations = 20;
constexpr double kBalResidualTolerance = 1e-4;
// A slope flatter than this would turn a small residual into a huge Newton step.
constexpr double kBalMinDerivative = 1e-6;

// The site the engine reports a parameter count that does not fit the type from.
constexpr const char* kParameterCountCheckSource = "src/slam/camera";
constexpr int kParameterCountCheckLine = 29;

// The identity model. It stores nothing, so its parameter Jacobian would have zero columns and the
// pointer for it is ignored.
class NormalizedCameraModel : public CameraModel {
 public:
  // The argument exists only so that the tracker-backed template can construct each base in the
  // same way; it is not read, so null is fine.
  explicit NormalizedCameraModel(const double* /*values*/) {}

  std::int32_t type() const override { return kNone; }
  std::int32_t parameterCount() const override { return 0; }
  double* parameters() override { return nullptr; }
  const double* parameters() const override { return nullptr; }

  bool toImagePixel(const Eigen::Vector2f& /*slamPixel*/,
                    Eigen::Vector2f& /*imagePixel*/) const override {
    // The tracker-backed subclass overrides both conversions, so only a model from `create` can
    // end here.
    util::fatal("not implemented");
  }
  bool fromImagePixel(const Eigen::Vector2f& /*imagePixel*/,
                      Eigen::Vector2f& /*slamPixel*/) const override {
    util::fatal("not implemented");
  }

  bool project(const Eigen::Vector2d& normalized,
               Eigen::Vector2d& pixel,
               double* pointJacobian,
               double* /*parameterJacobian*/) const override {
    pixel = normalized;
    if (pointJacobian != nullptr) Eigen::Map<Eigen::Matrix2d>{pointJacobian}.setIdentity();
    return true;
  }

  bool unproject(const Eigen::Vector2f& pixel, Eigen::Vector2d& normalized) const override {
    normalized = pixel.cast<double>();
    return true;
  }

  Eigen::Matrix2f focalMatrix() const override { return Eigen::Matrix2f::Identity(); }
};

// A model with `Count` parameters. As a plain model, SLAM pixels are its image pixels.
template <int Count>
class ParametricCameraModel : public CameraModel {
 public:
  // Copies exactly `Count` values and cannot tell how many the caller has. `create` compares the
  // count first, and `fromTrackerCamera` passes arrays of the right size.
  explicit ParametricCameraModel(const double* values) {
    std::copy(values, values + Count, values_.begin());
  }

  std::int32_t parameterCount() const override { return Count; }
  // Points into the model itself, so it must not be used after the model is gone.
  double* parameters() override { return values_.data(); }
  const double* parameters() const override { return values_.data(); }

  bool toImagePixel(const Eigen::Vector2f& slamPixel, Eigen::Vector2f& imagePixel) const override {
    imagePixel = slamPixel;
    return true;
  }
  bool fromImagePixel(const Eigen::Vector2f& imagePixel,
                      Eigen::Vector2f& slamPixel) const override {
    slamPixel = imagePixel;
    return true;
  }

  // The value is fixed at first use: error scales of a run stay put while intrinsics are refined.
  Eigen::Matrix2f focalMatrix() const override {
    // The cache is filled inside a const method without a lock, which relies on use by one thread
    // at a time. If the first parameter is 500 at the first call and is later refined to 510, the
    // result stays diag(500, 500).
    if (!focalValid_) {
      focal_ = static_cast<float>(values_[0]);
      focalValid_ = true;
    }
    return focalMatrixFor(focal_);
  }

  static Eigen::Matrix2f focalMatrixFor(float value) {
    // One value serves both axes: for a pinhole model this is fx, and fy plays no part.
    return Eigen::Vector2f::Constant(value).asDiagonal();
  }

 protected:
  std::array<double, Count> values_;

 private:
  mutable bool focalValid_ = false;
  mutable float focal_ = -1.0f;
};

class PinholeCameraModel : public ParametricCameraModel<4> {
 public:
  using ParametricCameraModel::ParametricCameraModel;

  std::int32_t type() const override { return kPinhole; }

  bool project(const Eigen::Vector2d& normalized,
               Eigen::Vector2d& pixel,
               double* pointJacobian,
               double* parameterJacobian) const override {
    const double fx = values_[0];
    const double fy = values_[1];
    // With fx = fy = 500, cx = 320 and cy = 240, the point (0.1, -0.2) lands on pixel (370, 140).
    pixel = Eigen::Vector2d(fx * normalized.x() + values_[2], fy * normalized.y() + values_[3]);
    if (pointJacobian != nullptr) {
      Eigen::Map<Eigen::Matrix2d> jacobian(pointJacobian);
      jacobian = Eigen::Vector2d(fx, fy).asDiagonal();
    }
    if (parameterJacobian != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 2, 4>> jacobian(parameterJacobian);
      // The comma initialiser takes the values row by row, while the mapped matrix is stored by
      // columns: the caller's array then reads x, 0, 0, y, 1, 0, 0, 1.
      jacobian << normalized.x(), 0.0, 1.0, 0.0, 0.0, normalized.y(), 0.0, 1.0;
    }
    return true;
  }

  bool unproject(const Eigen::Vector2f& pixel, Eigen::Vector2d& normalized) const override {
    const double fx = values_[0];
    const double fy = values_[1];
    // Must come before the divisions. Magnitudes are compared, so a negative focal length is
    // accepted, and one bad axis is enough to fail.
    if (std::min(std::abs(fx), std::abs(fy)) < kMinFocal) return false;
    normalized = Eigen::Vector2d((pixel.x() - values_[2]) / fx, (pixel.y() - values_[3]) / fy);
    return true;
  }
};

class BalCameraModel : public ParametricCameraModel<3> {
 public:
  using ParametricCameraModel::ParametricCameraModel;

  std::int32_t type() const override { return kBal; }

  bool project(const Eigen::Vector2d& normalized,
               Eigen::Vector2d& pixel,
               double* pointJacobian,
               double* parameterJacobian) const override {
    const double f = values_[0];
    const double k1 = values_[1];
    const double k2 = values_[2];
    const double r2 = normalized.squaredNorm();
    // For the point (1, 0) with f = 100, k1 = -0.1 and k2 = 0.01, r² is 1 and s is 0.91, which
    // gives pixel (91, 0).
    const double s = 1.0 + r2 * (k1 + k2 * r2);
    pixel = f * s * normalized;
    if (pointJacobian != nullptr) {
      const Eigen::Vector2d gradient = 2.0 * (k1 + 2.0 * k2 * r2) * normalized;
      Eigen::Map<Eigen::Matrix2d> jacobian(pointJacobian);
      // The product rule on s (x, y): the first term keeps s fixed, the outer product adds its
      // change with the point. Rows are pixel components and columns point components.
      jacobian = f * (s * Eigen::Matrix2d::Identity() + normalized * gradient.transpose());
    }
    if (parameterJacobian != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 2, 3>> jacobian(parameterJacobian);
      jacobian.col(0) = s * normalized;
      jacobian.col(1) = f * r2 * normalized;
      jacobian.col(2) = f * r2 * r2 * normalized;
    }
    return true;
  }

  bool unproject(const Eigen::Vector2f& pixel, Eigen::Vector2d& normalized) const override {
    const double f = values_[0];
    const double k1 = values_[1];
    const double k2 = values_[2];
    if (std::abs(f) < kMinFocal) return false;
    const Eigen::Vector2d distorted = pixel.cast<double>() / f;
    const double distortedRadius = std::hypot(distorted.x(), distorted.y());
    // The distortion changes only the length of the vector, so one unknown is enough. The start is
    // exact when k1 = k2 = 0. With k1 = -0.1, k2 = 0 and a distorted radius of 0.9, r goes 0.9,
    // 0.9963, 0.99999 towards the solution 1.
    double r = distortedRadius;
    bool converged = false;
    for (int iteration = 0; iteration < kBalMaxIterations && !converged; ++iteration) {
      const double r2 = r * r;
      const double residual = ((k2 * r2 + k1) * r2 + 1.0) * r - distortedRadius;
      const double derivative = 1.0 + 3.0 * k1 * r2 + 5.0 * k2 * r2 * r2;
      // Near a zero slope the distortion curve turns back on itself and the division below would
      // throw r far away.
      if (std::abs(derivative) < kBalMinDerivative) return false;
      r -= residual / derivative;
      // Tests the residual from before the step just taken, so the r that is returned is one
      // Newton step beyond the one that met the tolerance.
      converged = std::abs(residual) < kBalResidualTolerance;
    }
    if (!converged) return false;
    // A pixel at the origin has no direction, and dividing by its zero radius would give NaN; it
    // maps to the zero point instead.
    normalized = distortedRadius > 0.0 ? Eigen::Vector2d(distorted / distortedRadius * r)
                                       : Eigen::Vector2d::Zero();
    return true;
  }
};

// A model of a live run: converts between SLAM pixels (taken as normalized points) and the
// tracker camera's image pixels.
template <typename Plain>
class TrackerBackedCameraModel final : public Plain {
 public:
  // Shares ownership of the camera, so it lives at least as long as the model. `values` may be
  // null only over the normalized base, which ignores it.
  TrackerBackedCameraModel(const double* values, std::shared_ptr<const tracker::Camera> camera)
      : Plain(values), camera_(std::move(camera)) {}

  bool toImagePixel(const Eigen::Vector2f& slamPixel, Eigen::Vector2f& imagePixel) const override {
    // Without a camera only the image-pixel conversions fail; `project` and `unproject` come from
    // the base and still work.
    if (camera_ == nullptr) return false;
    // The normalized point (x, y) stands for the direction (x, y, 1), which is brought to unit
    // length for the camera.
    const Eigen::Vector3d ray = Eigen::Vector3d(slamPixel.x(), slamPixel.y(), 1.0).normalized();
    Eigen::Vector2d pixel;
    if (!camera_->rayToPixel(ray, pixel)) return false;
    imagePixel = pixel.cast<float>();
    return true;
  }

  bool fromImagePixel(const Eigen::Vector2f& imagePixel,
                      Eigen::Vector2f& slamPixel) const override {
    if (camera_ == nullptr) return false;
    Eigen::Vector2d normalized;
    if (!tracker::pixelToNormalized(*camera_, imagePixel.cast<double>(), normalized)) return false;
    slamPixel = normalized.cast<float>();
    return true;
  }

  // Replaces the cached first parameter of the parametric bases, since errors here are already in
  // normalized units.
  Eigen::Matrix2f focalMatrix() const override { return Eigen::Matrix2f::Identity(); }

 private:
  std::shared_ptr<const tracker::Camera> camera_;
};

}  // namespace

std::unique_ptr<CameraModel> CameraModel::create(std::int32_t type,
                                                 const double* parameters,
                                                 std::int32_t count) {
  // Runs before the constructor in each case, because the constructors copy a fixed number of
  // values without looking at `count`.
  const auto checkCount = [count](std::int32_t expected) {
    if (count != expected) util::checkFailed(kParameterCountCheckSource, kParameterCountCheckLine);
  };
  switch (type) {
    case kNone:
      checkCount(0);
      return std::make_unique<NormalizedCameraModel>(parameters);
    case kPinhole:
      checkCount(4);
      return std::make_unique<PinholeCameraModel>(parameters);
    case kBal:
      checkCount(3);
      return std::make_unique<BalCameraModel>(parameters);
    default:
      util::fatal("not implemented");
  }
}

std::unique_ptr<CameraModel> CameraModel::fromTrackerCamera(
    const odometry::SlamOptimizerParameters& parameters,
    std::shared_ptr<const tracker::Camera> camera) {
  // Initial values under which SLAM pixels equal normalized points.
  static constexpr std::array<double, 4> kPinholeStart = {1.0, 1.0, 0.0, 0.0};
  // With f = 1 and no distortion s is 1 for each point, so projection returns its input.
  static constexpr std::array<double, 3> kBalStart = {1.0, 0.0, 0.0};
  switch (parameters.optimizerCameraModel) {
    case odometry::OptimizerCameraModel::NONE:
      return std::make_unique<TrackerBackedCameraModel<NormalizedCameraModel>>(nullptr,
                                                                               std::move(camera));
    case odometry::OptimizerCameraModel::PINHOLE:
      return std::make_unique<TrackerBackedCameraModel<PinholeCameraModel>>(kPinholeStart.data(),
                                                                            std::move(camera));
    case odometry::OptimizerCameraModel::BAL:
      return std::make_unique<TrackerBackedCameraModel<BalCameraModel>>(kBalStart.data(),
                                                                        std::move(camera));
  }
  // Reached when the value matches none of the three cases.
  util::fatal("not supported");
}

bool pixelToBearing(const CameraModel& model,
                    const Eigen::Vector2f& pixel,
                    Eigen::Vector3d& bearing) {
  Eigen::Vector2d normalized;
  if (!model.unproject(pixel, normalized)) return false;
  // For the normalized point (0.75, 0) the vector (0.75, 0, 1) has length 1.25, giving the bearing
  // (0.6, 0, 0.8). On failure above, `bearing` is left as it was.
  bearing = normalized.homogeneous().normalized();
  return true;
}

bool projectToPixel(const CameraModel& model,
                    const Eigen::Vector3d& point,
                    Eigen::Vector2f& pixel) {
  // Also rejects points behind the camera, whose z is negative, and has to precede `hnormalized`,
  // which divides by z.
  if (point.z() < kMinDepth) return false;
  Eigen::Vector2d projected;
  if (!model.project(point.hnormalized(), projected, nullptr, nullptr)) return false;
  pixel = projected.cast<float>();
  return true;
}

}  // namespace slam
