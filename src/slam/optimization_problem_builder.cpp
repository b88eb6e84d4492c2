/*
 * Gathers the variables of an optimisation problem from a map, as a list of entries plus a set of
 * those held constant. The add operations append to the list and note the ids in pointIds_ and
 * keyFrameIds_, which answer membership questions without a walk over the entries. reset must come
 * first, since the operations that read the map need the binding; exportProblem copies the
 * selection out and ends the binding, so fixed marks and ordering must be settled before it.
 */
#include "slam/optimization_problem_builder.hpp"

#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "util/diagnostics.hpp"

#include <utility>
#include <vector>

namespace slam {

namespace {

using Entry = OptimizationProblem::Entry;

class OptimizationProblemBuilderImpl final : public OptimizationProblemBuilder {
 public:
  void reset(const Map& map) override {
    map_ = &map;
    problem_.entries.clear();
    problem_.fixed.clear();
    problem_.gaugeKeyFrameId = -1;
    pointIds_.clear();
    keyFrameIds_.clear();
  }

  void addKeyFrame(std::int32_t id) override {
    problem_.entries.push_back({OptimizationProblem::KEY_FRAME, id});
    keyFrameIds_.insert(id);
  }

  void ensureKeyFrame(std::int32_t id) override {
    if (!keyFrameIds_.contains(id)) addKeyFrame(id);
  }

  void addFixedKeyFrame(std::int32_t id) override {
    addKeyFrame(id);
    problem_.fixed.insert({OptimizationProblem::KEY_FRAME, id});
  }

  void addPoint(std::int32_t id) override {
    problem_.entries.push_back({OptimizationProblem::POINT, id});
    pointIds_.insert(id);
  }

  void addKeyFramePoints(std::int32_t keyFrameId) override {
    for (const std::int32_t id : boundMap().observedMapPointIds(keyFrameId)) {
      if (!pointIds_.contains(id)) addPoint(id);
    }
  }

  void addKeyFramePointsFiltered(std::int32_t keyFrameId, const PointFilter& filter) override {
    const Map& map = boundMap();
    for (const Observation& observation : map.keyFrameObservations(keyFrameId)) {
      const std::int32_t id = observation.mapPointId;
      // A point added earlier is passed over entirely, so one that was added free stays free even
      // when the filter asks for fixed points.
      if (pointIds_.contains(id) || !passes(map, id, filter)) continue;
      addPoint(id);
      if (filter.fixed) problem_.fixed.insert({OptimizationProblem::POINT, id});
    }
  }

  void addAllPointsFiltered(const PointFilter& filter) override {
    const Map& map = boundMap();
    // Does not test pointIds_, so a point selected earlier gets a second entry. Run before the
    // key-frame selections, which skip known points, it causes no repeats.
    for (const auto& [id, point] : map.mapPoints()) {
      if (!passes(map, id, filter)) continue;
      addPoint(id);
      if (filter.fixed) problem_.fixed.insert({OptimizationProblem::POINT, id});
    }
  }

  void addAllKeyFrames(bool includePending) override {
    const Map& map = boundMap();
    for (const auto& [id, keyFrame] : map.keyFrames()) addKeyFrame(id);
    const KeyFrame* pending = map.pendingKeyFrame();
    if (includePending && pending != nullptr) addKeyFrame(pending->id);
  }

  void addFixedCameras() override {
    for (const std::int32_t id : boundMap().cameraIds()) {
      problem_.entries.push_back({OptimizationProblem::CAMERA, id});
      problem_.fixed.insert({OptimizationProblem::CAMERA, id});
    }
  }

  void addCameras() override {
    for (const std::int32_t id : boundMap().cameraIds()) {
      problem_.entries.push_back({OptimizationProblem::CAMERA, id});
    }
  }

  void setFixed(std::int32_t kind, std::int32_t id, bool fixed) override {
    if (fixed) {
      problem_.fixed.insert({kind, id});
    } else {
      problem_.fixed.erase(Entry{kind, id});
    }
  }

  void setKeyFrameFixed(std::int32_t id, bool fixed) override {
    setFixed(OptimizationProblem::KEY_FRAME, id, fixed);
  }

  bool hasPoint(std::int32_t id) const override { return pointIds_.contains(id); }
  bool hasKeyFrame(std::int32_t id) const override { return keyFrameIds_.contains(id); }
  std::size_t pointCount() const override { return pointIds_.size(); }

  // One pass of swaps: cheap, keeps the key frames and cameras in order, and the points in an
  // order that is fixed by the input (not always their original one).
  void orderEntries() override {
    // Entries before `write` are key frames and cameras; those from `write` up to `i` are points.
    // P1 K1 P2 K2 becomes K1 P1 P2 K2, then K1 K2 P2 P1: the key frames keep their order, the
    // points do not.
    std::vector<Entry>& entries = problem_.entries;
    std::size_t write = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind == OptimizationProblem::POINT) continue;
      if (i != write) std::swap(entries[i], entries[write]);
      ++write;
    }
  }

  void exportProblem(OptimizationProblem& destination) override {
    // Copied, not moved: the builder keeps its own selection, and later changes to it do not reach
    // `destination`.
    destination.entries = problem_.entries;
    destination.fixed = problem_.fixed;
    destination.gaugeKeyFrameId = -1;
    map_ = nullptr;
  }

 private:
  const Map& boundMap() const {
    // Selecting from an exported (unbound) builder is a bug of its owner.
    QUILLMERE_CHECK(map_ != nullptr);
    return *map_;
  }

  static bool passes(const Map& map, std::int32_t id, const PointFilter& filter) {
    if (filter.minObservations != 0 && map.observerCount(id) < filter.minObservations) {
      return false;
    }
    // With requirement 1 a point without descriptors differs from true and is rejected; with 2 the
    // comparison is against false, so a point that has descriptors is rejected.
    if (filter.descriptorRequirement != 0 &&
        map.hasDescriptors(id) != (filter.descriptorRequirement == 1)) {
      return false;
    }
    return true;
  }

  const Map* map_ = nullptr;
  OptimizationProblem problem_;
  // Holds each id once however often it was appended: a point added twice makes two entries but
  // counts as one in pointCount.
  IdSet pointIds_;
  IdSet keyFrameIds_;
};

}  // namespace

std::unique_ptr<OptimizationProblemBuilder> OptimizationProblemBuilder::create() {
  return std::make_unique<OptimizationProblemBuilderImpl>();
}

}  // namespace slam
