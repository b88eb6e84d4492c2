#pragma once

#include <Eigen/Core>

#include <memory>

namespace tracker {

struct Feature;

// A snapshot of the feature grid: where tracks started ("origin") and where they were lost,
// each weighted by how far the track travelled, over the grid's whole life ("all") and over the
// last 15 seconds ("recent"). Rows are cell rows (image y), columns cell columns (image x).
struct TrackStatistics {
  double cellWidth = 0.0;  // pixels
  double cellHeight = 0.0;
  Eigen::MatrixXd allOrigin;
  Eigen::MatrixXd allLost;
  Eigen::MatrixXd recentOrigin;
  Eigen::MatrixXd recentLost;
};

// Accumulates, on a coarse grid over the image, where tracks start and where they are lost, for
// the track-statistics view. The longer image side has 15 cells and the shorter one as many
// cells of about the same size as fit (at least one). Used by one thread at a time.
class FeatureGrid {
 public:
  virtual ~FeatureGrid() = default;

  // Remembers where a new track was first seen (view 0 of `feature`); a track id seen before
  // keeps its first position. `time` in seconds.
  virtual void addTrack(const Feature& feature, double time) = 0;

  // Counts a lost track with the weight sqrt(distance travelled in pixels) at the cell of its
  // first position and at the cell of its last one (view 0 of `feature`), and forgets it.
  // Positions outside the image count in the nearest border cell. A track id that was never added
  // (or is already lost) changes nothing.
  virtual void trackLost(const Feature& feature, double time) = 0;

  // The grids as of `time` (seconds): "recent" counts tracks lost after time - 15 s. Tracks lost
  // earlier are dropped from the recent window for good, so `time` should not go backwards.
  virtual std::unique_ptr<TrackStatistics> computeStatistics(double time) = 0;

  // A grid for `width` x `height` images (both positive).
  static std::unique_ptr<FeatureGrid> create(int width, int height);
};

}  // namespace tracker
