/*
 * Builds a non-linear least-squares problem in Ceres from camera, pose, point, inertial and prior
 * records, then solves or evaluates it. Blocks are registered first through the add calls for
 * states, and residuals then refer to them by the caller's own pointers, so a solve writes its
 * result straight into the caller's memory. Alongside the problem, the adapter keeps a
 * registration list that orders the Jacobian columns, row counts that tell which blocks have too
 * few measurements, and two flags that pick the linear solver. A reset clears all of these
 * together, after which the next problem can be built.
 */
#include "slam/optimizer/problem_adapter_ceres.hpp"

#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/optimizer/imu_factor.hpp"
#include "slam/optimizer/linearised_imu_factors.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/optimizer/pose_graph_residuals.hpp"
#include "slam/optimizer/prior_residuals.hpp"
#include "slam/optimizer/problem_adapter_ceres_solve.hpp"
#include "slam/optimizer/reprojection_residuals.hpp"
#include "util/diagnostics.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/SparseCore>
#include <absl/container/flat_hash_map.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace slam {

namespace {

// A solve that ends above this cost has diverged, whatever Ceres reports.
constexpr double kDivergedCost = 1e10;
constexpr int kPositionSize = 3;
// Stored size of a quaternion; with the manifold on it, an orientation has only 3 degrees of
// freedom.
constexpr int kOrientationSize = 4;
constexpr int kPointSize = 3;
constexpr int kSpeedAndBiasesSize = 9;
constexpr int kHeightIndex = 2;
// Where the reserved operations report from.
constexpr const char* kReservedSource = "src/slam/optimizer/problem_adapter_ceres";
constexpr int kUnsupportedALine = 311;
constexpr int kUnsupportedBLine = 369;

// The handle is the Ceres id itself, reinterpreted, so it stays usable only as long as the problem
// that issued it. After reset() the residual blocks behind old handles are gone.
ProblemAdapter::ResidualHandle toHandle(ceres::ResidualBlockId id) {
  return reinterpret_cast<ProblemAdapter::ResidualHandle>(id);
}

ceres::ResidualBlockId fromHandle(ProblemAdapter::ResidualHandle handle) {
  return reinterpret_cast<ceres::ResidualBlockId>(handle);
}

// A normal prior A·(x − b) with the record's float weight widened entry by entry.
template <typename Weight, typename Mean>
std::unique_ptr<ceres::CostFunction> normalPrior(const Weight& sqrtInformation, const Mean& mean) {
  // Ceres takes dynamic double matrices, and the weight needs as many columns as the mean has
  // entries. The number of rows in the weight becomes the number of residuals, which add() later
  // counts.
  const ceres::Matrix a = sqrtInformation.template cast<double>();
  const ceres::Vector b = mean.template cast<double>();
  return std::make_unique<ceres::NormalPrior>(a, b);
}

// position1, orientation1, speedAndBiases1, position2, orientation2, speedAndBiases2.
std::array<double*, 6> inertialBlocks(const ProblemAdapter::ResidualBlock::InertialStates& r) {
  // The order has to match the parameter order of the inertial cost functions. Ceres compares only
  // block sizes (3, 4, 9, 3, 4, 9), so swapping the two positions would pass its checks and give
  // wrong results.
  return {r.position1,
          r.orientation1,
          r.speedAndBiases1,
          r.position2,
          r.orientation2,
          r.speedAndBiases2};
}

// Used by both the constructor and reset(), so that a rebuilt problem keeps the same ownership
// rules as the first one.
ceres::Problem::Options problemOptions() {
  ceres::Problem::Options options;
  // Each residual gets a cost function of its own, which the problem frees when it is destroyed or
  // replaced in reset().
  options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  // The adapter owns its one loss and its two manifolds and shares them between blocks.
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  // Residuals are not removed one by one here; reset() drops the whole problem, so the bookkeeping
  // for fast removal would be wasted.
  options.enable_fast_removal = false;
  options.disable_all_safety_checks = false;
  return options;
}

class CeresProblemAdapter final : public ProblemAdapter {
 public:
  CeresProblemAdapter(const odometry::SlamOptimizerParameters& parameters,
                      const NoiseParameters& noise)
      : noise_(noise),
        heightHolding_(kPositionSize, {kHeightIndex}),
        huberLoss_(static_cast<double>(noise_.pixelNoiseHuberK)),
        problem_(problemOptions()),
        force2d_(parameters.force2d) {}

  void addCamera(const CameraBlock& camera) override {
    addPositionAndOrientation(
        camera.position, camera.orientation, camera.fixPosition, camera.fixOrientation);
    // Registered intrinsics are left variable: unlike position and orientation, they have no fix
    // flag here.
    if (!camera.withoutIntrinsics) registerBlock(camera.intrinsics, camera.intrinsicsCount);
  }

  void addPose(const PoseBlock& pose) override {
    addPositionAndOrientation(
        pose.position, pose.orientation, pose.fixPosition, pose.fixOrientation);
    // Every key-frame position gets it, constant or not: one rule, and no effect on a constant.
    if (force2d_) problem_.SetManifold(pose.position, &heightHolding_);
  }

  void addPoint(const PointBlock& point) override {
    registerBlock(point.point, kPointSize);
    if (point.fixed) {
      problem_.SetParameterBlockConstant(point.point);
    } else {
      // One free point is enough to make solve() consider the Schur solver; fixed points leave
      // nothing to eliminate and do not count.
      hasFreePoints_ = true;
    }
  }

  void addSpeedAndBiases(const SpeedAndBiasesBlock& block) override {
    registerBlock(block.speedAndBiases, kSpeedAndBiasesSize);
    if (block.fixed) {
      problem_.SetParameterBlockConstant(block.speedAndBiases);
    } else {
      // A single free block of this kind rules out the Schur solver for the whole problem, even
      // when there are free points.
      hasFreeImuStates_ = true;
    }
  }

  ResidualHandle addReprojectionWithDepth(const ResidualBlock::ReprojectionWithDepth& r) override {
    return add(optimization::createReprojectionErrorWithDepth(
                   r.rayRotation, r.inverseDepth, r.sqrtInformation),
               &huberLoss_,
               {r.position, r.orientation, r.point});
  }

  ResidualHandle addReprojection(const ResidualBlock::Reprojection& r) override {
    // Without intrinsics to estimate, the residual touches five blocks; otherwise the intrinsics
    // join as a sixth.
    if (r.intrinsicsCount <= 0) {
      // Only the two image rows carry information. Passing 2 keeps an added zero row from
      // counting: a point seen once gets 2 rows against 3 degrees of freedom and is held during
      // the solve, while two sightings give 4 and leave it free.
      constexpr int kMeasuredRows = 2;
      return add(optimization::createReprojectionErrorWithVariableCameraExtrinsics(
                     r.measurement, r.whitening, r.withZeroRow),
                 &huberLoss_,
                 {r.position, r.orientation, r.point, r.cameraPosition, r.cameraOrientation},
                 kMeasuredRows);
    }
    return add(
        optimization::createReprojectionErrorWithVariableCamera(
            r.projection, r.intrinsicsCount, r.measurement, r.whitening),
        &huberLoss_,
        {r.position, r.orientation, r.point, r.cameraPosition, r.cameraOrientation, r.intrinsics});
  }

  ResidualHandle addRelativePose(const ResidualBlock::RelativePose& r) override {
    const util::RigidPose relativePose =
        util::RigidPose::fromPositionAndOrientation(r.relativePosition, r.relativeOrientation);
    // A null switch variable selects the plain edge; otherwise the edge gets an extra scalar block
    // that is estimated with the poses.
    if (!r.switchVariable) {
      return add(optimization::createPoseGraph3dErrorTerm(relativePose, r.sqrtInformation),
                 nullptr,
                 {r.position1, r.orientation1, r.position2, r.orientation2});
    }
    // Registration has to come before the bounds, because Ceres aborts when a bound is set on a
    // block it does not know.
    registerBlock(r.switchVariable, 1);
    problem_.SetParameterLowerBound(r.switchVariable, 0, 0.0);
    problem_.SetParameterUpperBound(r.switchVariable, 0, 1.0);
    return add(optimization::createPoseGraph3dRobustErrorTerm(
                   relativePose, r.sqrtInformation, static_cast<float>(r.switchPriorCovariance)),
               nullptr,
               {r.position1, r.orientation1, r.position2, r.orientation2, r.switchVariable});
  }

  ResidualHandle addPositionPrior(const ResidualBlock::PositionPrior& r) override {
    return add(normalPrior(r.sqrtInformation, r.mean), nullptr, {r.position});
  }

  ResidualHandle addOrientationPrior(const ResidualBlock::OrientationPrior& r) override {
    // The prior compares the four coefficients directly, not the rotations. As q and −q can get
    // different costs, the mean must use the block's coefficient order and sign.
    return add(normalPrior(r.sqrtInformation, r.mean), nullptr, {r.orientation});
  }

  ResidualHandle addPosePrior(const ResidualBlock::PosePrior& r) override {
    return add(optimization::createPosePriorErrorTerm(
                   util::RigidPose::fromPositionAndOrientation(r.priorPosition, r.priorOrientation),
                   r.sqrtInformation),
               nullptr,
               {r.position, r.orientation});
  }

  ResidualHandle addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior& r) override {
    return add(optimization::createAbsolutePositionPriorErrorTerm(
                   r.priorPosition, r.offset, r.sqrtInformation),
               nullptr,
               {r.position, r.orientation});
  }

  ResidualHandle addGravityDirection(const ResidualBlock::GravityDirection& r) override {
    return add(
        optimization::createGravityDirectionErrorTerm(r.basis, r.reference, r.sqrtInformation),
        nullptr,
        {r.orientation});
  }

  ResidualHandle addGaugeFix(const ResidualBlock::GaugeFix& r) override {
    // The weight comes from the adapter's own noise copy rather than from the record, and only its
    // first entry is used.
    return add(optimization::createGaugeDirectionFixTerm(
                   r.direction, r.reference, noise_.imu.initialOrientationWeight[0]),
               nullptr,
               {r.orientation});
  }

  ResidualHandle addImuFactor(const ResidualBlock::ImuFactor& r) override {
    return add(
        optimization::createImuFactor(r.measurement, noise_.imu), nullptr, inertialBlocks(r));
  }

  ResidualHandle addPreIntegratedImuFactor(
      const ResidualBlock::PreIntegratedImuFactor& r) override {
    return add(optimization::createPreIntegratedImuFactor(r.factor), nullptr, inertialBlocks(r));
  }

  ResidualHandle addVioFactor(const ResidualBlock::VioFactor& r) override {
    return add(optimization::createVioFactor(r.factor), nullptr, inertialBlocks(r));
  }

  ResidualHandle addSpeedAndBiasesPrior(const ResidualBlock::SpeedAndBiasesPrior& r) override {
    // Weight and mean both come from the noise parameters; the record supplies only the block to
    // constrain.
    return add(
        normalPrior(noise_.speedAndBiasesPriorSqrtInformation(), noise_.speedAndBiasesPriorMean()),
        nullptr,
        {r.speedAndBiases});
  }

  void unsupportedA() override { util::checkFailed(kReservedSource, kUnsupportedALine); }

  void finishProblem() override {}

  double residualCost(ResidualHandle handle) override {
    double cost = 0.0;
    // The false argument leaves the loss out, so this is half the squared norm of the raw
    // residual: residuals (3, 4) give 12.5, even where the Huber loss would lower the cost in the
    // solve. A failed evaluation gives NaN.
    if (!problem_.EvaluateResidualBlockAssumingParametersUnchanged(
            fromHandle(handle), false, &cost, nullptr, nullptr)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return cost;
  }

  int solve(int maxIterations, double initialLambda) override {
    // A free block that fewer residual rows reach than it has degrees of freedom (a map point
    // seen once, without its depth) leaves the problem rank-deficient, and the Schur solver's
    // dense Cholesky fails on it once the trust region is wide. Such blocks are held as they are
    // for the solve and freed again after it.
    const std::vector<double*> held = underdeterminedBlocks();
    // The list holds only blocks that were variable, so freeing the same list after the solve
    // cannot release one that the caller had fixed.
    for (double* block : held) problem_.SetParameterBlockConstant(block);
    // The summary is overwritten by each solve and is what lastSolveSummary() returns.
    ceres::Solve(solverOptions(hasFreePoints_, hasFreeImuStates_, maxIterations, initialLambda),
                 &problem_,
                 &summary_);
    // This runs whether or not the solve succeeded, so a later evaluate() again has columns for
    // these blocks.
    for (double* block : held) problem_.SetParameterBlockVariable(block);
    return solveResult(summary_);
  }

  void acceptSolution() override {}

  void optimizerHook(void*, void*, void*, void*, void*) override {}

  void unsupportedB() override { util::checkFailed(kReservedSource, kUnsupportedBLine); }

  // Returns the total cost and fills whichever outputs are not null. Columns follow tangent sizes,
  // not stored sizes: one free pose gives 3 + 3 = 6 columns, or 2 + 3 = 5 with force2d. A failed
  // evaluation returns NaN and leaves the outputs untouched.
  double evaluate(Eigen::MatrixXd* jacobian,
                  Eigen::VectorXd* residuals,
                  Eigen::MatrixXd* jacobianTransposeJacobian,
                  Eigen::VectorXd* negativeGradient) override {
    ceres::Problem::EvaluateOptions options;
    // Cost, residuals and derivatives all include the Huber loss, unlike residualCost().
    options.apply_loss_function = true;
    options.num_threads = 1;
    // Ceres aborts on a block listed twice; the first registration sets the column order.
    std::unordered_set<const double*> listed;
    for (double* block : addedBlocks_) {
      // Constant blocks get no column. The set's insert reports false on a repeat, so a block
      // registered twice keeps its first place.
      if (!problem_.IsParameterBlockConstant(block) && listed.insert(block).second) {
        options.parameter_blocks.push_back(block);
      }
    }
    // Ceres reads an empty list as every block, so with nothing variable only the cost and the
    // residuals come from it and the derivatives have no columns.
    const bool anyVariable = !options.parameter_blocks.empty();
    const bool wantJacobian = anyVariable && (jacobian || jacobianTransposeJacobian);
    double cost = 0.0;
    std::vector<double> residualValues;
    std::vector<double> gradient;
    ceres::CRSMatrix crs;
    if (!problem_.Evaluate(options,
                           &cost,
                           residuals ? &residualValues : nullptr,
                           anyVariable && negativeGradient ? &gradient : nullptr,
                           wantJacobian ? &crs : nullptr)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (residuals) {
      *residuals = Eigen::Map<Eigen::VectorXd>(residualValues.data(),
                                               static_cast<Eigen::Index>(residualValues.size()));
    }
    // With nothing variable the gradient was never requested, and the result is a vector of length
    // zero.
    if (negativeGradient) {
      *negativeGradient =
          -Eigen::Map<Eigen::VectorXd>(gradient.data(), static_cast<Eigen::Index>(gradient.size()));
    }
    if (!wantJacobian) {
      // The empty Jacobian still has one row per residual, so its shape agrees with the residual
      // vector.
      if (jacobian) jacobian->resize(problem_.NumResiduals(), 0);
      if (jacobianTransposeJacobian) jacobianTransposeJacobian->resize(0, 0);
      return cost;
    }
    // Ceres' compressed rows have the same layout as Eigen's row-major sparse matrix, so this is a
    // view without a copy and is valid only while crs lives.
    const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor>> sparse(
        crs.num_rows,
        crs.num_cols,
        static_cast<Eigen::Index>(crs.values.size()),
        crs.rows.data(),
        crs.cols.data(),
        crs.values.data());
    if (jacobian) *jacobian = Eigen::MatrixXd(sparse);
    if (jacobianTransposeJacobian) {
      // The product is formed in sparse form and made dense only at the end, which skips the many
      // zeros between blocks that share no residual.
      const Eigen::SparseMatrix<double> product = sparse.transpose() * sparse;
      *jacobianTransposeJacobian = Eigen::MatrixXd(product);
    }
    return cost;
  }

  void reset() override {
    // Replacing the problem frees its residual blocks and cost functions and invalidates handles
    // given out earlier. The loss, the manifolds, the noise copy and the last summary stay.
    problem_ = ceres::Problem(problemOptions());
    // The flags and the row counts describe the old problem. Left behind, they could pick the
    // wrong solver, or make a poorly measured block at a reused address look well measured.
    hasFreePoints_ = false;
    hasFreeImuStates_ = false;
    addedBlocks_.clear();
    // Erased rather than cleared, which would give a large table's storage back.
    measuredRows_.erase(measuredRows_.begin(), measuredRows_.end());
  }

  const ceres::Solver::Summary& summary() const { return summary_; }

 private:
  // Collects the variable blocks with fewer measured rows than degrees of freedom. This is a
  // count, not a rank test: it does not look at the directions the rows constrain.
  std::vector<double*> underdeterminedBlocks() const {
    std::vector<double*> blocks;
    problem_.GetParameterBlocks(&blocks);
    std::vector<double*> underdetermined;
    for (double* block : blocks) {
      if (problem_.IsParameterBlockConstant(block)) continue;
      const auto found = measuredRows_.find(block);
      // A block that no residual reaches has no entry and counts as 0 rows, so it is held too.
      const int rows = found == measuredRows_.end() ? 0 : found->second;
      // The tangent size respects the manifold: an orientation needs 3 rows rather than 4, and a
      // position under force2d needs 2 rather than 3.
      if (rows < problem_.ParameterBlockTangentSize(block)) underdetermined.push_back(block);
    }
    return underdetermined;
  }

  void registerBlock(double* block, int size) {
    // Ceres ignores a repeated registration with the same size but aborts if the size differs.
    problem_.AddParameterBlock(block, size);
    // evaluate() takes its columns from this list alone, so a block that Ceres first meets through
    // a residual would get no column.
    addedBlocks_.push_back(block);
  }

  void addPositionAndOrientation(double* position,
                                 double* orientation,
                                 bool fixPosition,
                                 bool fixOrientation) {
    registerBlock(position, kPositionSize);
    registerBlock(orientation, kOrientationSize);
    // This manifold expects Eigen's storage order x, y, z, w, with the scalar last, and keeps the
    // quaternion at unit length during updates.
    problem_.SetManifold(orientation, &quaternionManifold_);
    if (fixPosition) problem_.SetParameterBlockConstant(position);
    if (fixOrientation) problem_.SetParameterBlockConstant(orientation);
  }

  // The block lists stay on the stack: a problem takes thousands of residuals per build.
  // `measuredRows` < 0 means every residual row measures something.
  ResidualHandle add(std::unique_ptr<ceres::CostFunction> cost,
                     ceres::LossFunction* loss,
                     std::initializer_list<double*> blocks,
                     int measuredRows = -1) {
    return add(std::move(cost), loss, blocks.begin(), blocks.size(), measuredRows);
  }

  ResidualHandle add(std::unique_ptr<ceres::CostFunction> cost,
                     ceres::LossFunction* loss,
                     const std::array<double*, 6>& blocks) {
    return add(std::move(cost), loss, blocks.data(), blocks.size(), -1);
  }

  ResidualHandle add(std::unique_ptr<ceres::CostFunction> cost,
                     ceres::LossFunction* loss,
                     double* const* blocks,
                     std::size_t count,
                     int measuredRows) {
    // The row count has to be read before release() below empties the pointer.
    const int rows = measuredRows >= 0 ? measuredRows : cost->num_residuals();
    // The full count is credited to every block of the residual, including constant ones, which
    // underdeterminedBlocks() skips later.
    for (std::size_t i = 0; i < count; ++i) measuredRows_[blocks[i]] += rows;
    // The problem owns the cost function from here on.
    return toHandle(
        problem_.AddResidualBlock(cost.release(), loss, blocks, static_cast<int>(count)));
  }

  // Must stay ahead of huberLoss_, whose initialiser reads the Huber parameter from this member.
  NoiseParameters noise_;
  // Declared before the problem, which refers to them and so must be destroyed first.
  ceres::EigenQuaternionManifold quaternionManifold_;
  // Removes the third coordinate from a position's updates, so the solver moves it only in the
  // first two and its height keeps its initial value.
  ceres::SubsetManifold heightHolding_;
  ceres::HuberLoss huberLoss_;
  ceres::Problem problem_;
  ceres::Solver::Summary summary_;
  bool hasFreePoints_ = false;
  bool hasFreeImuStates_ = false;
  const bool force2d_;
  std::vector<double*> addedBlocks_;  // registration order, repeats kept
  // Residual rows that reach each block, the zero rows left out.
  absl::flat_hash_map<const double*, int> measuredRows_;
};

}  // namespace

ceres::Solver::Options solverOptions(bool hasFreePoints,
                                     bool hasFreeImuStates,
                                     int maxIterations,
                                     double initialLambda) {
  ceres::Solver::Options options;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  // Eliminating free points leaves a small dense system for the other blocks. For example, free
  // points with only fixed inertial states use DENSE_SCHUR, while adding one free inertial state
  // switches to the sparse solver.
  options.linear_solver_type =
      hasFreePoints && !hasFreeImuStates ? ceres::DENSE_SCHUR : ceres::SPARSE_NORMAL_CHOLESKY;
  options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
  // Only iterative linear solvers use a preconditioner, and both solvers chosen above are direct.
  options.preconditioner_type = ceres::JACOBI;
  options.num_threads = 1;
  // The adapter reports a failed solve through its result; Ceres' own log lines (which reach the
  // console through glog) would only repeat it.
  options.logging_type = ceres::SILENT;
  options.max_num_iterations = maxIterations;
  // A larger lambda means stronger damping and a smaller first step: 0.01 gives a radius of 100. A
  // negative value passes neither test and keeps the default radius.
  if (initialLambda > 0.0) {
    options.initial_trust_region_radius = 1.0 / initialLambda;
  } else if (initialLambda == 0.0) {
    options.initial_trust_region_radius = options.max_trust_region_radius;
  }
  return options;
}

int solveResult(const ceres::Solver::Summary& summary) {
  // NO_CONVERGENCE means that the iteration limit ended the solve; its state is still usable, so
  // it is judged by cost like a converged one.
  const bool finished = summary.termination_type == ceres::CONVERGENCE ||
                        summary.termination_type == ceres::NO_CONVERGENCE;
  if (!finished || summary.final_cost > kDivergedCost) return 2;
  // The comparison is strict: going from 12 to 3 returns 0, while staying at 12 returns 1.
  return summary.final_cost < summary.initial_cost ? 0 : 1;
}

const ceres::Solver::Summary& lastSolveSummary(const ProblemAdapter& ceresAdapter) {
  // An adapter of another type gives a null pointer here and trips the check below. The returned
  // reference points into the adapter, so it must not outlive it, and the next solve changes its
  // contents.
  const auto* adapter = dynamic_cast<const CeresProblemAdapter*>(&ceresAdapter);
  QUILLMERE_CHECK(adapter != nullptr);
  return adapter->summary();
}

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(
    const odometry::SlamOptimizerParameters& parameters, const NoiseParameters& noise) {
  return std::make_unique<CeresProblemAdapter>(parameters, noise);
}

}  // namespace slam
