#pragma once

#include <Eigen/Core>

#include <functional>
#include <memory>

namespace odometry {
struct SlamLandmarkParameters;
struct SlamMapParameters;
struct SlamOptimizerParameters;
}  // namespace odometry

namespace slam {

class Map;
class ProblemAdapter;
struct NoiseParameters;
struct OptimizationProblem;

// Turns a selection of the map into a least-squares problem, solves it in place (the map's own
// arrays are the solver's parameter blocks) and then classifies the residuals it added. One per
// owner, used by one thread at a time.
class MapOptimizer {
 public:
  enum Result : int { IMPROVED = 0, NOT_IMPROVED = 1, FAILED = 2 };

  // Key frame, map point and camera ids, the outlier flag and the normalised chi-square
  // (2 x cost / degrees of freedom) of one reprojection residual.
  using ReprojectionVisitor = std::function<void(
      int keyFrameId, int mapPointId, int cameraId, bool outlier, double normalizedSquaredError)>;
  // Previous and current key-frame ids, the accepted flag and 2 x cost of one VIO constraint.
  using OdometryLinkVisitor = std::function<void(
      int previousKeyFrameId, int keyFrameId, bool accepted, double squaredError)>;
  using LandmarkVisitor = std::function<void(int keyFrameId, int landmarkId, bool outlier)>;

  virtual ~MapOptimizer() = default;

  // Solves `problem` (an empty one stands for the whole map) over `map`, writing the solution into
  // it: IMPROVED, NOT_IMPROVED (also for a map without key frames) or FAILED.
  virtual int optimize(Map& map, const OptimizationProblem& problem) = 0;

  // Valid after a build (optimize past its empty-map check, or evaluateProblem) until the next:
  // one call per residual record of the kind, in the order the build added them, evaluated at the
  // map's current values. Reprojections and landmark groups whose observation the map no longer
  // has are skipped, so a visitor may remove observations meanwhile. A reprojection is an outlier
  // when 2 cost / dof (dof 3 with depth, else 2) exceeds pixelWhitenedOutlierThreshold squared; a
  // VIO constraint is accepted while 2 cost is at most odometryLinkChi2Threshold; a landmark
  // group is an outlier when one corner's cost exceeds pixelWhitenedOutlierThreshold squared.
  virtual void visitReprojectionResiduals(const Map& map, const ReprojectionVisitor& visitor) = 0;
  virtual void visitOdometryLinkResiduals(const Map& map, const OdometryLinkVisitor& visitor) = 0;
  virtual void visitLandmarkResiduals(const Map& map, const LandmarkVisitor& visitor) = 0;

  virtual void emptyHook() = 0;
  // Passed on to the back end, which may ignore it.
  virtual void optimizerHook(void* a, void* b, void* c, void* d, void* e) = 0;

  // Builds `problem` as optimize does and returns its cost without solving; each output may be
  // null.
  virtual double evaluateProblem(Map& map,
                                 const OptimizationProblem& problem,
                                 Eigen::MatrixXd* jacobian,
                                 Eigen::VectorXd* residuals,
                                 Eigen::MatrixXd* jacobianTransposeJacobian,
                                 Eigen::VectorXd* negativeGradient) = 0;

  virtual int backendKind() const = 0;

  // `backendKind` 0 chooses automatically (Ceres unless useNextGen), 1 is Ceres; any other kind
  // has no back end here and is fatal ("built without support N"). Warns once that the VIO
  // absolute prior is left out when useAbsolutePosePrior or useLandmarks asks for it too.
  // `map`, `optimization` and `landmarks` must outlive the optimizer; `noise` is copied.
  static std::unique_ptr<MapOptimizer> create(const odometry::SlamMapParameters& map,
                                              const odometry::SlamOptimizerParameters& optimization,
                                              const odometry::SlamLandmarkParameters& landmarks,
                                              const NoiseParameters& noise,
                                              int backendKind);
  // As create with kind 1, over `adapter` instead of a Ceres adapter.
  static std::unique_ptr<MapOptimizer> createWithAdapter(
      const odometry::SlamMapParameters& map,
      const odometry::SlamOptimizerParameters& optimization,
      const odometry::SlamLandmarkParameters& landmarks,
      std::unique_ptr<ProblemAdapter> adapter);
};

}  // namespace slam
