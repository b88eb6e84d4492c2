// Jacobians. With d = p − t and δ = R(q)ᵀ·d the point in the body:
//   ∂δ/∂p = R(q)ᵀ, ∂δ/∂t = −R(q)ᵀ, ∂δ/∂q_k = (∂R/∂q_k)ᵀ·d.
// Depth form, x = M·δ = (X, Y, Z): ∂(X/Z, Y/Z, 1/Z)/∂x = P = [[1/Z, 0, −X/Z²], [0, 1/Z, −Y/Z²],
// [0, 0, −1/Z²]], so J = S·P·M·∂δ/∂(·).
// Camera forms, y = R(q_c)·δ + c: ∂n/∂y = Π = [[1/Z, 0, −X/Z²], [0, 1/Z, −Y/Z²]],
//   ∂y/∂c = I, ∂y/∂δ = R(q_c), ∂y/∂q_c,k = (∂R(q_c)/∂q_c,k)·δ;
// with intrinsics, ∂u/∂y = J_n·Π and ∂u/∂θ = J_θ from the projection function.
#include "slam/optimizer/reprojection_residuals.hpp"

#include "slam/optimizer/quaternion_algebra.hpp"
#include "slam/optimizer/residual_output.hpp"
#include "util/diagnostics.hpp"

#include <ceres/sized_cost_function.h>

#include <algorithm>

namespace slam::optimization {

namespace {

// The depth form's smallest depth; its inverse, 999.99994 in float, replaces 1/Z below it.
constexpr float kMinDepth = 0.001f;
// Rounded once in float, so the clamped branch of the depth form meets 1/z continuously at the
// limit.
constexpr float kMaxInverseDepth = 1.0f / kMinDepth;

// Ceres passes a null array when no derivatives are needed and a null entry for a block held
// constant, so both levels have to be tested before use.
bool wants(double** jacobians, int block) {
  return jacobians && jacobians[block];
}

// The key frame's part shared by every form: d = p − t (rounded after the double difference),
// q in float and δ = R(q)ᵀ·d.
struct BodyPoint {
  // Subtracting before the cast keeps small offsets far from the origin. With p = 100000.01 and t
  // = 100000 the double difference is 0.01, whereas floats near 100000 are 0.0078125 apart and
  // would give 0.0078125. The vector form behind `body` equals the R(q)ᵀ of the Jacobians only for
  // a unit q, so the orientation block has to stay normalised.
  BodyPoint(const double* position, const double* orientation, const double* point)
      : difference(
            (Eigen::Map<const Eigen::Vector3d>(point) - Eigen::Map<const Eigen::Vector3d>(position))
                .cast<float>()),
        q(Eigen::Map<const Eigen::Vector4d>(orientation).cast<float>()),
        body(rotateInverse(q, difference)) {}

  // Members are initialised in declaration order, and `body` is computed from the two before it,
  // so it has to stay last.
  Eigen::Vector3f difference;
  Eigen::Vector4f q;
  Eigen::Vector3f body;
};

// The camera forms' point: y = R(q_c)·δ + c from the first five blocks.
struct CameraPoint {
  // Reads blocks 0 to 4 only, which lets the form with an intrinsics block in sixth place share
  // it.
  explicit CameraPoint(double const* const* parameters)
      : b(parameters[0], parameters[1], parameters[2]),
        cameraQ(Eigen::Map<const Eigen::Vector4d>(parameters[4]).cast<float>()),
        inCamera(rotate(cameraQ, b.body) +
                 Eigen::Map<const Eigen::Vector3d>(parameters[3]).cast<float>()) {}

  // Declaration order matters here too: `inCamera` is built from `b.body` and `cameraQ`.
  BodyPoint b;
  Eigen::Vector4f cameraQ;
  Eigen::Vector3f inCamera;
};

// Writes the Jacobians of `weight`·Π·∂y/∂(·) for the first five blocks of the camera forms
// (key-frame position, key-frame orientation, point, camera position, camera orientation);
// `weight` is W or W·J_n.
void writeCameraFormJacobians(const Eigen::Matrix2f& weight,
                              const CameraPoint& c,
                              double** jacobians) {
  const BodyPoint& b = c.b;
  const Eigen::Vector3f& y = c.inCamera;
  const float inverseZ = 1.0f / y.z();
  Eigen::Matrix<float, 2, 3> projection;
  // For y = (1, 2, 4), inverseZ is 0.25 and the rows are (0.25, 0, −0.0625) and (0, 0.25, −0.125).
  projection << inverseZ, 0.0f, -y.x() * inverseZ * inverseZ,  //
      0.0f, inverseZ, -y.y() * inverseZ * inverseZ;
  // The chain rule is accumulated from the residual side, so each further factor multiplies a
  // matrix of just two rows.
  const Eigen::Matrix<float, 2, 3> byCamera = weight * projection;
  // y depends on c by plain addition, so this block is the accumulated product itself.
  if (jacobians[3]) writeBlock(jacobians[3], byCamera);

  const bool wantBody = jacobians[0] || jacobians[1] || jacobians[2];
  // Left unset when neither branch below runs; that happens only if no key-frame or point block is
  // wanted, and then the function returns before reading it.
  Eigen::Matrix3f cameraRotation;
  if (jacobians[4]) {
    const RotationDerivatives<float> cameraDerivatives(c.cameraQ);
    // The derivatives come with R(q_c) itself, so it is taken from there instead of being computed
    // a second time.
    cameraRotation = cameraDerivatives.rotation;
    writeBlock(jacobians[4], byCamera * cameraDerivatives.times(b.body));
  } else if (wantBody) {
    cameraRotation = rotationMatrix(c.cameraQ);
  }
  if (!wantBody) return;
  const Eigen::Matrix<float, 2, 3> byBody = byCamera * cameraRotation;

  Eigen::Matrix3f rotation;
  if (jacobians[1]) {
    const RotationDerivatives<float> derivatives(b.q);
    rotation = derivatives.rotation;
    // The derivative of R(q)ᵀ·d acts on the undisturbed d, hence `difference` here, while the
    // camera orientation above acts on the already rotated `body`.
    writeBlock(jacobians[1], byBody * derivatives.transposedTimes(b.difference));
  } else {
    // Without the orientation block, `wantBody` implies that the position or the point is wanted,
    // so this matrix is used below.
    rotation = rotationMatrix(b.q);
  }
  if (jacobians[0] || jacobians[2]) {
    const Eigen::Matrix<float, 2, 3> byPoint = byBody * rotation.transpose();
    if (jacobians[2]) writeBlock(jacobians[2], byPoint);
    // d = p − t, so moving the key frame has exactly the opposite effect of moving the point.
    if (jacobians[0]) writeBlock(jacobians[0], -byPoint);
  }
}

class ReprojectionErrorWithDepth final : public ceres::SizedCostFunction<3, 3, 4, 3> {
 public:
  ReprojectionErrorWithDepth(const Eigen::Matrix3f& rayRotation,
                             float inverseDepth,
                             const Eigen::Matrix3f& sqrtInformation)
      : rayRotation_(rayRotation), inverseDepth_(inverseDepth), sqrtInformation_(sqrtInformation) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const BodyPoint b(parameters[0], parameters[1], parameters[2]);
    const Eigen::Vector3f x = rayRotation_ * b.body;
    const float z = x.z();
    const bool inFront = z > kMinDepth;
    // With x = 0.5 and z = −2 the first residual component before weighting is about 0.5 / 0.001 =
    // 500: large, but finite.
    const float clampedZ = inFront ? z : kMinDepth;
    const float inverse = inFront ? 1.0f / z : kMaxInverseDepth;
    // The third component is a difference of inverse depths: z = 4 against a stored 0.2 gives 0.25
    // − 0.2 = 0.05.
    const Eigen::Vector3f error(x.x() / clampedZ, x.y() / clampedZ, inverse - inverseDepth_);
    writeBlock(residuals, sqrtInformation_ * error);
    if (!jacobians || !(jacobians[0] || jacobians[1] || jacobians[2])) return true;

    // The unclamped depth, also where the residual was clamped.
    const float inverseZ = 1.0f / z;
    const float inverseZ2 = inverseZ * inverseZ;
    Eigen::Matrix3f projection;
    projection << inverseZ, 0.0f, -x.x() * inverseZ2,  //
        0.0f, inverseZ, -x.y() * inverseZ2,            //
        0.0f, 0.0f, -inverseZ2;
    // The square-root information is a full 3×3 matrix and may mix the components, so it has to
    // multiply from the left, as it does for the residual.
    const Eigen::Matrix3f byRay = sqrtInformation_ * projection * rayRotation_;

    Eigen::Matrix3f rotation;
    if (jacobians[1]) {
      const RotationDerivatives<float> derivatives(b.q);
      rotation = derivatives.rotation;
      writeBlock(jacobians[1], byRay * derivatives.transposedTimes(b.difference));
    } else {
      rotation = rotationMatrix(b.q);
    }
    if (jacobians[0] || jacobians[2]) {
      const Eigen::Matrix3f byPoint = byRay * rotation.transpose();
      if (jacobians[2]) writeBlock(jacobians[2], byPoint);
      if (jacobians[0]) writeBlock(jacobians[0], -byPoint);
    }
    return true;
  }

 private:
  Eigen::Matrix3f rayRotation_;
  float inverseDepth_;
  Eigen::Matrix3f sqrtInformation_;
};

// Rows is 2, or 3 with a last row that is always zero (see Reprojection::withZeroRow).
template <int Rows>
class ReprojectionErrorWithVariableCameraExtrinsics final
    : public ceres::SizedCostFunction<Rows, 3, 4, 3, 3, 4> {
 public:
  ReprojectionErrorWithVariableCameraExtrinsics(const Eigen::Vector2f& measurement,
                                                const Eigen::Matrix2f& whitening)
      : measurement_(measurement), whitening_(whitening) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const CameraPoint c(parameters);
    const Eigen::Vector3f& y = c.inCamera;
    const Eigen::Vector2f normalized(y.x() / y.z(), y.y() / y.z());
    writeBlock(residuals, whitening_ * (normalized - measurement_));
    if (jacobians) writeCameraFormJacobians(whitening_, c, jacobians);
    if constexpr (Rows == 3) {
      // Row-major blocks: the first two rows are laid out as a two-row Jacobian is.
      residuals[2] = 0.0;
      // Has to list the same block sizes, in the same order, as the base class's template
      // arguments.
      constexpr int kSizes[] = {3, 4, 3, 3, 4};
      for (int i = 0; jacobians && i < 5; ++i) {
        // The third row starts after two full rows. For an orientation block of 4 columns, entries
        // 0 to 7 hold the computed rows and 8 to 11 are zeroed.
        if (jacobians[i]) std::fill_n(jacobians[i] + 2 * kSizes[i], kSizes[i], 0.0);
      }
    }
    return true;
  }

 private:
  Eigen::Vector2f measurement_;
  Eigen::Matrix2f whitening_;
};

// The count is a template parameter because the Ceres base class fixes its block sizes at compile
// time.
template <int IntrinsicsCount>
class ReprojectionErrorWithVariableCamera final
    : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, IntrinsicsCount> {
 public:
  ReprojectionErrorWithVariableCamera(const ProblemAdapter::ProjectionFunction* projection,
                                      const Eigen::Vector2f& measurement,
                                      const Eigen::Matrix2f& whitening)
      : measurement_(measurement), whitening_(whitening), projection_(projection) {}

  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const CameraPoint c(parameters);
    const Eigen::Vector3f& y = c.inCamera;
    // Both quotients are computed in float and only then widened for the projection function.
    const Eigen::Vector2d normalized(y.x() / y.z(), y.y() / y.z());

    bool anyJacobian = false;
    // Any requested block, the intrinsics included, turns on the derivative by normalized
    // coordinates; a null array ends the loop at once.
    for (int k = 0; jacobians && k < 6; ++k) anyJacobian = anyJacobian || jacobians[k];
    Eigen::Vector2d pixel;
    Eigen::Matrix2d pixelByNormalized;
    // Both derivative matrices use Eigen's default column-major storage, so the projection
    // function has to fill them column by column: the two pixel derivatives by the first variable,
    // then those by the second.
    Eigen::Matrix<double, 2, IntrinsicsCount> pixelByIntrinsics;
    if (!(*projection_)(normalized,
                        parameters[5],
                        pixel,
                        anyJacobian ? pixelByNormalized.data() : nullptr,
                        wants(jacobians, 5) ? pixelByIntrinsics.data() : nullptr)) {
      // False tells Ceres that the evaluation failed at these parameters; no output has been
      // written by then.
      return false;
    }
    writeBlock(residuals, whitening_ * (pixel.cast<float>() - measurement_));
    if (!anyJacobian) return true;

    // Folding J_n into the weight lets the shared helper produce pixel Jacobians. It fills blocks
    // 0 to 4 and leaves the intrinsics to the code below.
    writeCameraFormJacobians(whitening_ * pixelByNormalized.cast<float>(), c, jacobians);
    if (jacobians[5]) {
      // The whitening is widened because Eigen does not multiply matrices of different scalar
      // types.
      writeBlock(jacobians[5], whitening_.cast<double>() * pixelByIntrinsics);
    }
    return true;
  }

 private:
  Eigen::Vector2f measurement_;
  Eigen::Matrix2f whitening_;
  const ProblemAdapter::ProjectionFunction* projection_;  // not owned
};

}  // namespace

std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithDepth(
    const Eigen::Matrix3f& rayRotation,
    float inverseDepth,
    const Eigen::Matrix3f& sqrtInformation) {
  return std::make_unique<ReprojectionErrorWithDepth>(rayRotation, inverseDepth, sqrtInformation);
}

std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithVariableCameraExtrinsics(
    const Eigen::Vector2f& measurement, const Eigen::Matrix2f& whitening, bool withZeroRow) {
  // The number of residuals is part of the type, so the run-time flag has to choose between two
  // instantiations.
  if (withZeroRow) {
    return std::make_unique<ReprojectionErrorWithVariableCameraExtrinsics<3>>(measurement,
                                                                              whitening);
  }
  return std::make_unique<ReprojectionErrorWithVariableCameraExtrinsics<2>>(measurement, whitening);
}

std::unique_ptr<ceres::CostFunction> createReprojectionErrorWithVariableCamera(
    const ProblemAdapter::ProjectionFunction* projection,
    int intrinsicsCount,
    const Eigen::Vector2f& measurement,
    const Eigen::Matrix2f& whitening) {
  // Only these two sizes are instantiated below, so the count is checked before the choice, which
  // treats whatever is not 3 as 4.
  if (intrinsicsCount != 3 && intrinsicsCount != 4) {
    util::fatal("unsupported number of intrinsics %d", intrinsicsCount);
  }
  QUILLMERE_CHECK(projection != nullptr);
  if (intrinsicsCount == 3) {
    return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(
        projection, measurement, whitening);
  }
  return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(
      projection, measurement, whitening);
}

}  // namespace slam::optimization
