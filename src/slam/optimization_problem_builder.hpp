#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace slam {

class Map;
struct OptimizationProblem;

// Which map points the filtered selections take.
struct PointFilter {
  bool fixed = false;                 // mark every selected point constant
  std::uint32_t minObservations = 0;  // 0: no test; else at least this many observers
  // 0: no test; 1: only points with descriptors; any other value: only points without.
  std::int32_t descriptorRequirement = 0;
};

// Fills an OptimizationProblem from one map with selection operations. Bound to a map by `reset`
// until `exportProblem`; one owner keeps one builder and resets it for each problem.
class OptimizationProblemBuilder {
 public:
  virtual ~OptimizationProblemBuilder() = default;

  // Binds the builder to `map` (which must outlive the binding) and empties it.
  virtual void reset(const Map& map) = 0;
  // Appends the key frame (also when added before).
  virtual void addKeyFrame(std::int32_t id) = 0;
  // addKeyFrame unless the key frame was added since the reset.
  virtual void ensureKeyFrame(std::int32_t id) = 0;
  // addKeyFrame, held constant.
  virtual void addFixedKeyFrame(std::int32_t id) = 0;
  // Appends the map point (also when added before).
  virtual void addPoint(std::int32_t id) = 0;
  // The map points the key frame observes that were not added yet.
  virtual void addKeyFramePoints(std::int32_t keyFrameId) = 0;
  // The same, those that pass `filter`.
  virtual void addKeyFramePointsFiltered(std::int32_t keyFrameId, const PointFilter& filter) = 0;
  // Every committed map point that passes `filter`.
  virtual void addAllPointsFiltered(const PointFilter& filter) = 0;
  // Every committed key frame and, with `includePending`, the pending one.
  virtual void addAllKeyFrames(bool includePending) = 0;
  // Every camera, held constant.
  virtual void addFixedCameras() = 0;
  // Every camera, free.
  virtual void addCameras() = 0;
  virtual void setFixed(std::int32_t kind, std::int32_t id, bool fixed) = 0;
  virtual void setKeyFrameFixed(std::int32_t id, bool fixed) = 0;
  // Whether the map point or key frame was added since the reset (still after the export).
  virtual bool hasPoint(std::int32_t id) const = 0;
  virtual bool hasKeyFrame(std::int32_t id) const = 0;
  // Distinct map points added since the reset.
  virtual std::size_t pointCount() const = 0;
  // Moves the key-frame and camera entries ahead of the point entries.
  virtual void orderEntries() = 0;
  // Replaces `destination` by the selection (gauge -1) and unbinds the builder.
  virtual void exportProblem(OptimizationProblem& destination) = 0;

  static std::unique_ptr<OptimizationProblemBuilder> create();
};

}  // namespace slam
