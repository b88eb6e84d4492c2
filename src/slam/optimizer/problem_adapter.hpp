#pragma once

#include "slam/optimizer/next_gen_factors.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <functional>

namespace slam {

// The seam between the map optimiser and the non-linear least-squares back end. The caller
// registers its own double arrays as parameter blocks, adds residuals through the records below,
// solves or evaluates, and reads the optimised values straight out of its arrays.
//
// Parameter blocks (the adapter keeps only their addresses; each array must stay alive and in
// place from its registration until the next reset, and is registered once per problem):
//   position          3  x, y, z; a key-frame position keeps its z under force2d
//   orientation       4  unit quaternion, Eigen storage (x, y, z, w), kept on the unit sphere
//   point             3  world x, y, z
//   speed and biases  9  world velocity, gyroscope bias, accelerometer bias
//   intrinsics        3 or 4, the camera model's parameter array
//   switch            1  weight of a switchable link, bounded to [0, 1]
// Frames: a key-frame pose (t, q) maps body to world, so a world point p is R(q)ᵀ·(p − t) in the
// body; a camera block (c, q_c) maps body to camera: p_cam = R(q_c)·p_body + c.
//
// Records: pointers are parameter-block addresses; float matrices are column-major square-root
// informations W with WᵀW = Σ⁻¹; measurements are copied when the residual is made.
//
// One problem at a time: reset, the block registrations (a block before any residual on it),
// the residuals, finishProblem, then solve (and acceptSolution unless it failed) or evaluate.
// Not thread-safe; one thread drives an adapter.
class ProblemAdapter {
 public:
  // The back end's identifier of one residual; valid until the next reset.
  struct ResidualTag;
  using ResidualHandle = ResidualTag*;

  // Projects a normalized image point to a pixel with the intrinsics at `intrinsics`. The
  // derivatives are column-major, 2×2 by the point and 2×N by the N intrinsics, each written only
  // when its pointer is not null. False when the point cannot be projected.
  using ProjectionFunction = std::function<bool(const Eigen::Vector2d& normalized,
                                                const double* intrinsics,
                                                Eigen::Vector2d& pixel,
                                                double* pixelByNormalized,
                                                double* pixelByIntrinsics)>;

  struct CameraBlock {
    double* position = nullptr;
    double* orientation = nullptr;
    double* intrinsics = nullptr;
    int32_t intrinsicsCount = 0;
    bool fixPosition = false;
    bool fixOrientation = false;
    bool withoutIntrinsics = false;  // the intrinsics, when registered, are always variable
  };

  struct PoseBlock {
    double* position = nullptr;
    double* orientation = nullptr;
    bool fixPosition = false;
    bool fixOrientation = false;
  };

  struct PointBlock {
    double* point = nullptr;
    bool fixed = false;
  };

  struct SpeedAndBiasesBlock {
    double* speedAndBiases = nullptr;
    bool fixed = false;
  };

  struct ResidualBlock {
    // An observation with depth of `point` from the key frame (position, orientation).
    struct ReprojectionWithDepth {
      Eigen::Matrix3f rayRotation = Eigen::Matrix3f::Identity();  // measured ray onto +z
      float inverseDepth = 0.0f;                                  // measured, along that ray
      Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
      double* position = nullptr;
      double* orientation = nullptr;
      double* point = nullptr;
    };

    // An observation of `point` from the key frame through a camera block.
    struct Reprojection {
      // Normalized image coordinates when intrinsicsCount <= 0, pixels otherwise.
      Eigen::Vector2f measurement = Eigen::Vector2f::Zero();
      Eigen::Matrix2f whitening = Eigen::Matrix2f::Identity();
      double* position = nullptr;
      double* orientation = nullptr;
      double* point = nullptr;
      double* cameraPosition = nullptr;
      double* cameraOrientation = nullptr;
      double* intrinsics = nullptr;
      int32_t intrinsicsCount = 0;  // <= 0: intrinsics not optimised; else 3 or 4
      // Null when intrinsicsCount <= 0; otherwise it must outlive the problem.
      const ProjectionFunction* projection = nullptr;
      // With fixed intrinsics: a third residual row, always zero, as the depth form has. Where
      // the problem holds both forms, uniform rows let the solver eliminate the points with
      // fixed-size code; the row changes neither the cost nor the normal equations.
      bool withZeroRow = false;
    };

    // The pose of key frame 1 in the frame of key frame 2, optionally switchable.
    struct RelativePose {
      double* position1 = nullptr;
      double* orientation1 = nullptr;
      double* position2 = nullptr;
      double* orientation2 = nullptr;
      Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();
      Eigen::Quaterniond relativeOrientation = Eigen::Quaterniond::Identity();
      Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
      double* switchVariable = nullptr;    // null: a plain 6-residual link
      double switchPriorCovariance = 0.0;  // variance of the prior pulling the switch to 1
    };

    // sqrtInformation·(x − mean) on a position.
    struct PositionPrior {
      double* position = nullptr;
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
    };

    // sqrtInformation·(x − mean) on the four stored coefficients of an orientation.
    struct OrientationPrior {
      double* orientation = nullptr;
      Eigen::Vector4d mean = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);  // storage order x, y, z, w
      Eigen::Matrix4f sqrtInformation = Eigen::Matrix4f::Identity();
    };

    // A 6-DoF prior on a key-frame pose: position error in the prior's frame, then rotation.
    struct PosePrior {
      double* position = nullptr;
      double* orientation = nullptr;
      Eigen::Vector3d priorPosition = Eigen::Vector3d::Zero();
      Eigen::Quaterniond priorOrientation = Eigen::Quaterniond::Identity();
      Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    };

    // The world position of the body point `offset` minus priorPosition.
    struct AbsolutePositionPrior {
      double* position = nullptr;
      double* orientation = nullptr;
      Eigen::Vector3d priorPosition = Eigen::Vector3d::Zero();
      Eigen::Vector3f offset = Eigen::Vector3f::Zero();
      Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
    };

    // The world direction `reference` seen from the body, projected on the two `basis` vectors.
    struct GravityDirection {
      double* orientation = nullptr;
      std::array<Eigen::Vector3f, 2> basis = {Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY()};
      Eigen::Vector3f reference = Eigen::Vector3f::UnitZ();
      Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
    };

    // Holds the rotation about the vertical: ω·referenceᵀ·R(q)·direction.
    struct GaugeFix {
      double* orientation = nullptr;
      Eigen::Vector3f direction = Eigen::Vector3f::UnitX();
      Eigen::Vector3f reference = Eigen::Vector3f::UnitY();
    };

    // The blocks of the inertial factors: two (position, orientation, speed and biases) states.
    struct InertialStates {
      double* position1 = nullptr;
      double* orientation1 = nullptr;
      double* speedAndBiases1 = nullptr;
      double* position2 = nullptr;
      double* orientation2 = nullptr;
      double* speedAndBiases2 = nullptr;
    };

    // One IMU sample integrated over one step between states 1 and 2.
    struct ImuFactor : InertialStates {
      struct Measurement {
        float dt = 0.0f;                                            // seconds, state 1 to state 2
        Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // gyroscope, rad/s
        Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // specific force, m/s²
      };

      Measurement measurement;
    };

    struct PreIntegratedImuFactor : InertialStates {
      nextGen::NonLinearRecoveredImuFactor factor;
    };

    struct VioFactor : InertialStates {
      nextGen::VioFactor factor;
    };

    struct SpeedAndBiasesPrior {
      double* speedAndBiases = nullptr;
    };
  };

  virtual ~ProblemAdapter() = default;

  // Block registration. Fix flags make the block constant.
  virtual void addCamera(const CameraBlock& camera) = 0;
  virtual void addPose(const PoseBlock& pose) = 0;
  virtual void addPoint(const PointBlock& point) = 0;
  virtual void addSpeedAndBiases(const SpeedAndBiasesBlock& speedAndBiases) = 0;

  // Residuals. Observations carry the robust loss, the rest none.
  virtual ResidualHandle addReprojectionWithDepth(
      const ResidualBlock::ReprojectionWithDepth& residual) = 0;
  virtual ResidualHandle addReprojection(const ResidualBlock::Reprojection& residual) = 0;
  // Six residuals, or seven with a switch, which it registers.
  virtual ResidualHandle addRelativePose(const ResidualBlock::RelativePose& residual) = 0;
  virtual ResidualHandle addPositionPrior(const ResidualBlock::PositionPrior& residual) = 0;
  virtual ResidualHandle addOrientationPrior(const ResidualBlock::OrientationPrior& residual) = 0;
  virtual ResidualHandle addPosePrior(const ResidualBlock::PosePrior& residual) = 0;
  virtual ResidualHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior& residual) = 0;
  virtual ResidualHandle addGravityDirection(const ResidualBlock::GravityDirection& residual) = 0;
  virtual ResidualHandle addGaugeFix(const ResidualBlock::GaugeFix& residual) = 0;
  virtual ResidualHandle addImuFactor(const ResidualBlock::ImuFactor& residual) = 0;
  virtual ResidualHandle addPreIntegratedImuFactor(
      const ResidualBlock::PreIntegratedImuFactor& residual) = 0;
  virtual ResidualHandle addVioFactor(const ResidualBlock::VioFactor& residual) = 0;
  virtual ResidualHandle addSpeedAndBiasesPrior(
      const ResidualBlock::SpeedAndBiasesPrior& residual) = 0;

  // Reserved; nothing calls it.
  virtual void unsupportedA() = 0;

  // Called once after the last add of a problem.
  virtual void finishProblem() = 0;

  // ½‖r‖² of one residual at the current values, without the robust loss; NaN when the residual
  // cannot be evaluated there.
  virtual double residualCost(ResidualHandle handle) = 0;

  // Optimises the registered arrays in place: 0 when the final cost is below the initial one, 1
  // when it is not, 2 when the solve failed. The first trust-region radius is 1/initialLambda
  // for initialLambda > 0, unbounded for 0, the back end's default otherwise.
  virtual int solve(int maxIterations, double initialLambda) = 0;

  // Called after a solve that did not return 2.
  virtual void acceptSolution() = 0;

  // Passed on from the map optimiser; a back end may ignore it.
  virtual void optimizerHook(void* a, void* b, void* c, void* d, void* e) = 0;

  // Reserved; nothing calls it.
  virtual void unsupportedB() = 0;

  // Evaluates the problem at the current values with the robust loss and returns the total cost
  // (NaN when a residual cannot be evaluated). Columns are the tangent coordinates of the
  // registered variable blocks in registration order (3 per orientation, 2 per key-frame
  // position under force2d). Each output may be null; the gradient is returned negated.
  virtual double evaluate(Eigen::MatrixXd* jacobian,
                          Eigen::VectorXd* residuals,
                          Eigen::MatrixXd* jacobianTransposeJacobian,
                          Eigen::VectorXd* negativeGradient) = 0;

  // Empties the problem; handles of the old one become invalid, arrays may be registered again.
  virtual void reset() = 0;
};

}  // namespace slam
