#pragma once

#include <Eigen/Core>

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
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

  // After a solve, one call per residual of its kind that the map still has the observation of;
  // a visitor may change the map meanwhile.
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

  // `backendKind` 0 chooses automatically. `parameters` must outlive the optimizer.
  static std::unique_ptr<MapOptimizer> create(const odometry::Parameters& parameters,
                                              int backendKind);
};

}  // namespace slam
