#include "scripted_optimization.hpp"

#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem_builder.hpp"

#include <memory>
#include <utility>

namespace scripted {

OptimizationScript& optimizationScript() {
  static OptimizationScript script;
  return script;
}

namespace {

void log(std::string entry) {
  optimizationScript().log.push_back(std::move(entry));
}

class RecordingBuilder final : public slam::OptimizationProblemBuilder {
 public:
  void reset(const slam::Map& map) override {
    log("reset");
    map_ = &map;
    problem_ = slam::OptimizationProblem();
    points_.clear();
    keyFrames_.clear();
  }
  void addKeyFrame(std::int32_t id) override {
    log("addKeyFrame " + std::to_string(id));
    append(slam::OptimizationProblem::KEY_FRAME, id);
  }
  void ensureKeyFrame(std::int32_t id) override {
    if (!hasKeyFrame(id)) addKeyFrame(id);
  }
  void addFixedKeyFrame(std::int32_t id) override {
    log("addFixedKeyFrame " + std::to_string(id));
    append(slam::OptimizationProblem::KEY_FRAME, id);
    problem_.fixed.insert({slam::OptimizationProblem::KEY_FRAME, id});
  }
  void addPoint(std::int32_t id) override { append(slam::OptimizationProblem::POINT, id); }
  void addKeyFramePoints(std::int32_t keyFrameId) override {
    for (const std::int32_t id : map_->observedMapPointIds(keyFrameId)) {
      if (!hasPoint(id)) addPoint(id);
    }
  }
  void addKeyFramePointsFiltered(std::int32_t keyFrameId,
                                 const slam::PointFilter& filter) override {
    log("addKeyFramePointsFiltered " + std::to_string(keyFrameId) + " fixed " +
        std::to_string(filter.fixed) + " min " + std::to_string(filter.minObservations) +
        " descriptors " + std::to_string(filter.descriptorRequirement));
    for (const std::int32_t id : map_->observedMapPointIds(keyFrameId)) {
      if (hasPoint(id) || !passes(id, filter)) continue;
      addPoint(id);
      if (filter.fixed) problem_.fixed.insert({slam::OptimizationProblem::POINT, id});
    }
  }
  void addAllPointsFiltered(const slam::PointFilter& filter) override {
    for (const auto& [id, point] : map_->mapPoints()) {
      if (passes(id, filter)) addPoint(id);
    }
  }
  void addAllKeyFrames(bool includePending) override {
    log("addAllKeyFrames " + std::to_string(includePending));
    for (const auto& [id, keyFrame] : map_->keyFrames()) {
      append(slam::OptimizationProblem::KEY_FRAME, id);
    }
    if (includePending && map_->pendingKeyFrame() != nullptr) {
      append(slam::OptimizationProblem::KEY_FRAME, map_->pendingKeyFrame()->id);
    }
  }
  void addFixedCameras() override {
    log("addFixedCameras");
    for (const std::int32_t id : map_->cameraIds()) {
      append(slam::OptimizationProblem::CAMERA, id);
      problem_.fixed.insert({slam::OptimizationProblem::CAMERA, id});
    }
  }
  void addCameras() override {
    for (const std::int32_t id : map_->cameraIds()) append(slam::OptimizationProblem::CAMERA, id);
  }
  void setFixed(std::int32_t kind, std::int32_t id, bool fixed) override {
    if (fixed) {
      problem_.fixed.insert({kind, id});
    } else {
      problem_.fixed.erase({kind, id});
    }
  }
  void setKeyFrameFixed(std::int32_t id, bool fixed) override {
    setFixed(slam::OptimizationProblem::KEY_FRAME, id, fixed);
  }
  bool hasPoint(std::int32_t id) const override { return points_.contains(id); }
  bool hasKeyFrame(std::int32_t id) const override { return keyFrames_.contains(id); }
  std::size_t pointCount() const override { return points_.size(); }
  void orderEntries() override {}
  void exportProblem(slam::OptimizationProblem& destination) override {
    log("export");
    destination = problem_;
    map_ = nullptr;
  }

 private:
  void append(std::int32_t kind, std::int32_t id) {
    problem_.entries.push_back({kind, id});
    if (kind == slam::OptimizationProblem::POINT) points_.insert(id);
    if (kind == slam::OptimizationProblem::KEY_FRAME) keyFrames_.insert(id);
  }
  bool passes(std::int32_t id, const slam::PointFilter& filter) const {
    if (filter.minObservations != 0 && map_->observerCount(id) < filter.minObservations) {
      return false;
    }
    return filter.descriptorRequirement == 0 ||
           map_->hasDescriptors(id) == (filter.descriptorRequirement == 1);
  }

  const slam::Map* map_ = nullptr;
  slam::OptimizationProblem problem_;
  slam::IdSet points_;
  slam::IdSet keyFrames_;
};

class ScriptedMapOptimizer final : public slam::MapOptimizer {
 public:
  int optimize(slam::Map& map, const slam::OptimizationProblem& problem) override {
    OptimizationScript& script = optimizationScript();
    log("optimize");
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
    log("visitReprojectionResiduals");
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

}  // namespace scripted

std::unique_ptr<slam::OptimizationProblemBuilder> slam::OptimizationProblemBuilder::create() {
  return std::make_unique<scripted::RecordingBuilder>();
}

std::unique_ptr<slam::MapOptimizer> slam::MapOptimizer::create(const odometry::Parameters&, int) {
  return std::make_unique<scripted::ScriptedMapOptimizer>();
}

void slam::OptimizationProblem::copyVariables(const OptimizationProblem& problem,
                                              const Map& source,
                                              Map& working) {
  scripted::log("copyVariables");
  working.clear();
  for (const Entry& entry : problem.entries) {
    if (entry.kind == KEY_FRAME) {
      KeyFrame& copy = working.addKeyFrame(entry.id);
      copy.assign(source.keyFrame(entry.id, true));
      copy.previous = nullptr;
    } else if (entry.kind == POINT) {
      working.addMapPoint(entry.id).assign(source.mapPoint(entry.id, true));
    } else {
      Camera::clone(source.camera(entry.id), working.addCamera(entry.id));
    }
  }
  for (const auto& [id, keyFrame] : working.keyFrames()) {
    for (const std::int32_t point : source.observedMapPointIds(id)) {
      if (working.hasMapPoint(point, false)) {
        working.addObservation(id, point).assign(source.observation(id, point));
      }
    }
  }
}

void slam::OptimizationProblem::applyResults(const OptimizationProblem& problem,
                                             ApplyResultsOptions& options) {
  scripted::log("applyResults");
  for (const Entry& entry : problem.entries) {
    if (entry.kind == KEY_FRAME) {
      options.targetMap->keyFrame(entry.id, true).pose =
          options.solvedMap->keyFrame(entry.id, true).pose;
    } else if (entry.kind == POINT && !problem.fixed.contains(entry)) {
      options.targetMap->mapPoint(entry.id, true).position =
          options.solvedMap->mapPoint(entry.id, true).position;
    }
  }
}
