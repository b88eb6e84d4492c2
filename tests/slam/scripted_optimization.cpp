/*
 * Provides a MapOptimizer that records and replays instead of solving. An optimize call copies the
 * problem and the map's state into the script, then lets the script's solve function change the
 * map, and finally takes the next scripted result. The visitors report residuals from the same
 * script. That script is one static object, so all optimizers share it and entries pile up until a
 * test resets it.
 */
#include "slam/scripted_optimization.hpp"

#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"

#include <memory>
#include <utility>

namespace scripted {

OptimizationScript& optimizationScript() {
  static OptimizationScript script;
  return script;
}

namespace {

class ScriptedMapOptimizer final : public slam::MapOptimizer {
 public:
  int optimize(slam::Map& map, const slam::OptimizationProblem& problem) override {
    OptimizationScript& script = optimizationScript();
    script.log.push_back("optimize");
    script.problems.push_back(problem);
    // Every optimize call adds one entry to each of these lists and to problems, so the same index
    // in all four means the same call, even when the map has no key frames.
    auto& priors = script.vioPriors.emplace_back();
    auto& poses = script.poses.emplace_back();
    auto& observations = script.observations.emplace_back();
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      priors.emplace_back(id, keyFrame.vioPrior);
      poses[id] = keyFrame.pose;
      for (const std::int32_t point : map.observedMapPointIds(id)) {
        observations.emplace_back(id, point);
      }
    }
    // Runs after the copies above are taken, so poses holds the values from before the scripted
    // solve moves anything.
    if (script.solve) script.solve(map);
    if (script.results.empty()) return NOT_IMPROVED;
    const int result = script.results.front();
    script.results.pop_front();
    return result;
  }
  void visitReprojectionResiduals(const slam::Map& map,
                                  const ReprojectionVisitor& visitor) override {
    // Logged before the residuals are filtered, so a visit that reports nothing still shows in the
    // log.
    optimizationScript().log.push_back("visitReprojectionResiduals");
    for (const ReprojectionResidual& r : optimizationScript().residuals) {
      if (!map.hasObservation(r.keyFrameId, r.mapPointId)) continue;
      visitor(r.keyFrameId, r.mapPointId, r.cameraId, r.outlier, r.value);
    }
  }
  void visitOdometryLinkResiduals(const slam::Map&, const OdometryLinkVisitor& visitor) override {
    for (const bool accepted : optimizationScript().acceptedLinks) {
      // The key-frame ids are fixed and only the flag varies: links {true, false} are reported as
      // 1.0 and then 99.0, both between 1 and 2.
      visitor(1, 2, accepted, accepted ? 1.0 : 99.0);
    }
  }
  void visitLandmarkResiduals(const slam::Map&, const LandmarkVisitor& visitor) override {
    for (const bool outlier : optimizationScript().landmarkOutliers) visitor(1, 7, outlier);
  }
  void emptyHook() override {}
  void optimizerHook(void*, void*, void*, void*, void*) override {}
  double evaluateProblem(slam::Map&,
                         const slam::OptimizationProblem&,
                         Eigen::MatrixXd*,
                         Eigen::VectorXd*,
                         Eigen::MatrixXd*,
                         Eigen::VectorXd*) override {
    return 0.0;
  }
  int backendKind() const override { return 1; }
};

}  // namespace

std::unique_ptr<slam::MapOptimizer> makeMapOptimizer() {
  return std::make_unique<ScriptedMapOptimizer>();
}

}  // namespace scripted
