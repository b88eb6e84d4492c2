#pragma once

#include <absl/container/btree_set.h>

#include <array>
#include <cstddef>
#include <vector>

namespace tracker {

// Spatial index of points on the rectangle [0, width) x [0, height): files caller-chosen indices
// into a uniform grid of at most 20 x 20 cells and returns those filed in the 2 x 2 cells around
// the grid corner nearest to a query. Per frame: reset, add, rebuildIndex, then findNearby. The
// tables are reused while the geometry stays the same, so a frame costs in proportion to the
// cells it uses. No locking: one thread at a time.
class BucketedFeatures {
 public:
  // Lays a grid over a `width` x `height` rectangle with cells smaller than
  // min(width, height) · cellFraction along both axes (at most 20 per axis) and forgets all
  // indices. Throws std::runtime_error unless width, height and cellFraction are positive.
  void reset(int width, int height, float cellFraction);

  // Files `index` under the cell holding (x, y). Throws std::out_of_range, changing nothing, for a
  // point outside the rectangle.
  void add(size_t index, float x, float y);

  // Gathers the filed indices for findNearby; runs after the last add of a frame.
  void rebuildIndex();

  // Replaces `out` with the indices gathered by the last rebuildIndex in the four cells around the
  // grid corner nearest to (x, y): left-above, left-below, right-above, right-below of the corner
  // (above meaning smaller y), each cell in the order of its add calls. Every point less than half
  // a cell from (x, y) along both axes is among them. Throws std::out_of_range for a point whose
  // nearest corner lies outside the grid.
  void findNearby(std::vector<size_t>& out, float x, float y) const;

  // Number of indices gathered by the last rebuildIndex.
  size_t size() const { return indices_.size(); }

  // Number (column + row · columns) of the cell holding (x, y); std::out_of_range outside.
  size_t cellIndex(float x, float y) const;

  // Number (column + row · (columns + 1)) of the grid corner nearest to (x, y);
  // std::out_of_range when that corner lies outside the grid.
  size_t cornerIndex(float x, float y) const;

 private:
  // The positions in indices_ of each cell's indices as of the last rebuildIndex; emptied on a
  // cell's first add after a reset, so that an add never exposes a run of an older index.
  struct Run {
    size_t begin;
    size_t end;
  };
  std::vector<Run> cellRuns_;
  std::vector<size_t> indices_;
  absl::btree_set<size_t> occupiedCells_;
  int width_ = -1;
  int height_ = -1;
  int columns_ = 0;
  int rows_ = 0;
  // The four cells meeting at each corner, -1 outside the grid.
  std::vector<std::array<int, 4>> cornerCells_;
  // Stale for cells not in occupiedCells_: emptied on a cell's first add of a frame.
  std::vector<std::vector<size_t>> cellContents_;
};

}  // namespace tracker
