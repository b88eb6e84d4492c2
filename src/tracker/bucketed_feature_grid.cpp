/*
 * Sorts the points of a frame into uniform grid cells and answers neighbourhood queries by joining
 * the lists of the cells that meet at one grid corner. Each add appends to its cell's own list;
 * rebuildIndex then copies the lists end to end into indices_ and records each cell's run, which
 * is all that findNearby reads. occupiedCells_ tells current cells from stale ones, so reset
 * empties that set instead of every list.
 */
#include "tracker/bucketed_feature_grid.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace tracker {
namespace {

constexpr int kMaxCellsPerAxis = 20;

// Cells along an axis of `extent` for cells smaller than `cellSize`, at most 20. The comparison
// comes before the conversion so that a tiny cell size cannot overflow the integer.
int cellsAlong(int extent, float cellSize) {
  const float cells = static_cast<float>(extent) / cellSize;
  // With the cap the cells may be larger than cellSize. Below it, the added 1 keeps them strictly
  // smaller: 480 / 120 gives 5 cells of 96, not 4 of 120.
  if (cells >= kMaxCellsPerAxis) return kMaxCellsPerAxis;
  return static_cast<int>(cells) + 1;
}

// Truncates a non-negative grid coordinate below `limit`; throws for anything else (negative,
// NaN or too large), which would otherwise be an undefined conversion or a wrong cell.
size_t gridCoordinate(double scaled, int limit, const char* what, float x, float y) {
  if (!(scaled >= 0.0 && scaled < limit)) {
    throw std::out_of_range(
        util::format("BucketedFeatures: the %s of (%g, %g) lies outside the grid", what, x, y));
  }
  return static_cast<size_t>(scaled);
}

}  // namespace

void BucketedFeatures::reset(int width, int height, float cellFraction) {
  if (!(width > 0 && height > 0 && cellFraction > 0.0f)) {
    throw std::runtime_error(
        util::format("BucketedFeatures: grid of %d x %d with cell fraction %g has no cells; width, "
                     "height and the fraction must be positive",
                     width,
                     height,
                     cellFraction));
  }
  const float cellSize = static_cast<float>(std::min(width, height)) * cellFraction;
  const int columns = cellsAlong(width, cellSize);
  const int rows = cellsAlong(height, cellSize);
  // Runs before the early return because unchanged geometry still starts a new frame. indices_ is
  // left alone, so size() reports the previous frame until rebuildIndex.
  occupiedCells_.clear();
  if (width == width_ && height == height_ && columns == columns_ && rows == rows_) return;

  width_ = width;
  height_ = height;
  columns_ = columns;
  rows_ = rows;
  const size_t cellCount = static_cast<size_t>(columns) * rows;
  cellContents_.resize(cellCount);
  cellRuns_.resize(cellCount);
  cornerCells_.clear();
  const auto cell = [&](int column, int row) {
    return (column < 0 || column >= columns || row < 0 || row >= rows) ? -1
                                                                       : column + row * columns;
  };
  // The push order must match cornerIndex: row by row, columns + 1 corners per row. Corner 0 gets
  // {-1, -1, -1, 0}.
  for (int k = 0; k <= rows; ++k) {
    for (int l = 0; l <= columns; ++l) {
      cornerCells_.push_back({cell(l - 1, k - 1), cell(l - 1, k), cell(l, k - 1), cell(l, k)});
    }
  }
}

size_t BucketedFeatures::cellIndex(float x, float y) const {
  const float scaledX = x / static_cast<float>(width_) * static_cast<float>(columns_);
  const float scaledY = y / static_cast<float>(height_) * static_cast<float>(rows_);
  const size_t column = gridCoordinate(scaledX, columns_, "cell", x, y);
  const size_t row = gridCoordinate(scaledY, rows_, "cell", x, y);
  return row * columns_ + column;
}

size_t BucketedFeatures::cornerIndex(float x, float y) const {
  const float scaledX = x / static_cast<float>(width_) * static_cast<float>(columns_);
  const float scaledY = y / static_cast<float>(height_) * static_cast<float>(rows_);
  // Adding a half before truncation rounds to the nearest corner.
  const size_t column =
      gridCoordinate(static_cast<double>(scaledX) + 0.5, columns_ + 1, "nearest corner", x, y);
  // The limit is rows_ + 1 because there is one more corner than cells, so queries up to half a
  // cell outside the rectangle still find a corner.
  const size_t row =
      gridCoordinate(static_cast<double>(scaledY) + 0.5, rows_ + 1, "nearest corner", x, y);
  return row * (columns_ + 1) + column;
}

void BucketedFeatures::add(size_t index, float x, float y) {
  const size_t cell = cellIndex(x, y);
  // insert reports true only for the cell's first add since the reset, the moment to drop what an
  // earlier frame left there.
  if (occupiedCells_.insert(cell).second) {
    cellContents_[cell].clear();
    cellRuns_[cell] = {0, 0};
  }
  cellContents_[cell].push_back(index);
}

void BucketedFeatures::rebuildIndex() {
  indices_.clear();
  // The set iterates in ascending cell number, so each cell's indices form one contiguous run.
  for (const size_t cell : occupiedCells_) {
    const size_t begin = indices_.size();
    indices_.insert(indices_.end(), cellContents_[cell].begin(), cellContents_[cell].end());
    cellRuns_[cell] = {begin, indices_.size()};
  }
}

void BucketedFeatures::findNearby(std::vector<size_t>& out, float x, float y) const {
  // Example with 640 x 480 and fraction 0.25, thus 6 x 5 cells: (150, 100) scales to (1.41, 1.04),
  // nearest corner (1, 1), number 1 * 7 + 1 = 8, whose cells are 0, 6, 1 and 7. A throw here
  // leaves `out` as it was.
  const size_t corner = cornerIndex(x, y);
  out.clear();
  for (const int cell : cornerCells_[corner]) {
    // An unoccupied cell may still hold a run from an earlier frame, which could reach past the
    // end of indices_.
    if (cell < 0 || occupiedCells_.count(cell) == 0) continue;
    const Run& run = cellRuns_[cell];
    out.insert(out.end(), indices_.begin() + run.begin, indices_.begin() + run.end);
  }
}

}  // namespace tracker
