#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace slam {

class Map;
struct ApplyResultsOptions;

// A selection of a map to optimise: key frames, map points and cameras as variables, some of
// them held constant. A plain value; the map optimizer assembles its least-squares problem from
// the entries in their order.
struct OptimizationProblem {
  enum EntryKind : std::int32_t { POINT = 0, KEY_FRAME = 1, CAMERA = 2 };

  struct Entry {
    std::int32_t kind = POINT;  // an EntryKind
    std::int32_t id = 0;

    bool operator==(const Entry& other) const { return kind == other.kind && id == other.id; }
    template <typename H>
    friend H AbslHashValue(H hash, const Entry& entry) {
      return H::combine(std::move(hash), entry.kind, entry.id);
    }
  };

  // May repeat an entry; nothing removes duplicates.
  std::vector<Entry> entries;
  // Held constant by the solver; may name entries that are not in `entries`.
  absl::flat_hash_set<Entry> fixed;
  // The gauge key frame; -1 for none.
  std::int32_t gaugeKeyFrameId = -1;

  // `destination` becomes `given` when that has entries, else every camera, committed key frame
  // and committed map point of `map` (keeping the fixed marks of an empty `given`).
  static void resolve(OptimizationProblem& destination,
                      const Map& map,
                      const OptimizationProblem* given);

  // Clears `working` and copies into it the key frames, map points and cameras `problem` lists,
  // from `source` (the pending key frame and pending map points allowed), with the constraints,
  // observations, landmarks and links among them that the solver needs.
  static void copyVariables(const OptimizationProblem& problem, const Map& source, Map& working);

  // Writes the solved key-frame poses and point positions of `options.solvedMap` into
  // `options.targetMap`, carrying along the points attached to key frames that moved.
  static void applyResults(const OptimizationProblem& problem, ApplyResultsOptions& options);
};

// How OptimizationProblem::applyResults writes a solution back.
struct ApplyResultsOptions {
  const Map* solvedMap = nullptr;
  Map* targetMap = nullptr;
  // Key frames that moved less than both (metres, degrees) drag no points; both 0: all drag.
  float minTranslation = 0.0f;
  float minRotationDegrees = 0.0f;
  // Dragged points move with their key frame's rigid change (true) or are placed again from
  // their stored depth (false).
  bool rigid = false;
  // Scratch of one call, kept to reuse its storage.
  absl::flat_hash_set<std::int32_t> handledPoints;
};

}  // namespace slam
