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
    std::vector<std::pair<std::int32_t, bool>> priors;
    for (const auto& [id, keyFrame] : map.keyFrames()) priors.emplace_back(id, keyFrame.vioPrior);
    script.vioPriors.push_back(priors);
    if (script.solve) script.solve(map);
    if (script.results.empty()) return NOT_IMPROVED;
    const int result = script.results.front();
    script.results.pop_front();
    return result;
  }
  void visitReprojectionResiduals(const slam::Map& map,
                                  const ReprojectionVisitor& visitor) override {
    optimizationScript().log.push_back("visitReprojectionResiduals");
    for (const ReprojectionResidual& r : optimizationScript().residuals) {
      if (!map.hasObservation(r.keyFrameId, r.mapPointId)) continue;
      visitor(r.keyFrameId, r.mapPointId, r.cameraId, r.outlier, r.value);
    }
  }
  void visitOdometryLinkResiduals(const slam::Map&, const OdometryLinkVisitor&) override {}
  void visitLandmarkResiduals(const slam::Map&, const LandmarkVisitor&) override {}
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
