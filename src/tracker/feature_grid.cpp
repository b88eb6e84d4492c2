#include "tracker/feature_grid.hpp"

#include "tracker/feature.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>

namespace tracker {

namespace {

// Cells along the longer image side.
constexpr int kLongSideCells = 15;
// How far back the recent grids look.
constexpr double kRecentWindowSeconds = 15.0;

struct Cell {
  int column;
  int row;
};

struct LostTrack {
  double time;
  double weight;
  Cell origin;
  Cell last;
};

// Cells along a side of `length` pixels for cells of `cellSize` pixels, halves rounded away from
// zero; at least one, so that an image much longer than wide still has a grid.
int cellCount(int length, double cellSize) {
  return std::max(1, static_cast<int>(std::lround(length / cellSize)));
}

// The cell index of `position` along a side of `count` cells of `cellSize`; positions outside
// the image (and NaN) fall into the nearest border cell.
int cellIndex(double position, double cellSize, int count) {
  const double index = position / cellSize;
  if (!(index >= 0.0)) {
    return 0;
  }
  if (index >= count) {
    return count - 1;
  }
  return static_cast<int>(index);
}

class FeatureGridImpl final : public FeatureGrid {
 public:
  FeatureGridImpl(int width, int height) {
    QUILLMERE_CHECK(width > 0 && height > 0);
    if (width >= height) {
      columns_ = kLongSideCells;
      cellWidth_ = static_cast<double>(width) / columns_;
      rows_ = cellCount(height, cellWidth_);
      cellHeight_ = static_cast<double>(height) / rows_;
    } else {
      rows_ = kLongSideCells;
      cellHeight_ = static_cast<double>(height) / rows_;
      columns_ = cellCount(width, cellHeight_);
      cellWidth_ = static_cast<double>(width) / columns_;
    }
    allOrigin_.setZero(rows_, columns_);
    allLost_.setZero(rows_, columns_);
    recentOrigin_.setZero(rows_, columns_);
    recentLost_.setZero(rows_, columns_);
  }

  void addTrack(const Feature& feature, double) override {
    openTracks_.emplace(feature.id,
                        Position{static_cast<double>(feature.pixels[0][0]),
                                 static_cast<double>(feature.pixels[0][1])});
  }

  void trackLost(const Feature& feature, double time) override {
    const auto open = openTracks_.find(feature.id);
    if (open == openTracks_.end()) {
      return;
    }
    const Position first = open->second;
    const Position last{feature.pixels[0][0], feature.pixels[0][1]};
    const double weight = std::sqrt(std::sqrt((last.x - first.x) * (last.x - first.x) +
                                              (last.y - first.y) * (last.y - first.y)));
    const LostTrack lost{time, weight, cellOf(first), cellOf(last)};
    allOrigin_(lost.origin.row, lost.origin.column) += weight;
    allLost_(lost.last.row, lost.last.column) += weight;
    lostTracks_.push_back(lost);
    openTracks_.erase(open);
  }

  std::unique_ptr<TrackStatistics> computeStatistics(double time) override {
    const double windowStart = time - kRecentWindowSeconds;
    while (!lostTracks_.empty() && !(lostTracks_.front().time > windowStart)) {
      lostTracks_.pop_front();
    }
    recentOrigin_.setZero();
    recentLost_.setZero();
    for (const LostTrack& lost : lostTracks_) {
      recentOrigin_(lost.origin.row, lost.origin.column) += lost.weight;
      recentLost_(lost.last.row, lost.last.column) += lost.weight;
    }
    auto statistics = std::make_unique<TrackStatistics>();
    statistics->cellWidth = cellWidth_;
    statistics->cellHeight = cellHeight_;
    statistics->allOrigin = allOrigin_;
    statistics->allLost = allLost_;
    statistics->recentOrigin = recentOrigin_;
    statistics->recentLost = recentLost_;
    return statistics;
  }

 private:
  struct Position {
    double x;
    double y;
  };

  Cell cellOf(const Position& p) const {
    return Cell{cellIndex(p.x, cellWidth_, columns_), cellIndex(p.y, cellHeight_, rows_)};
  }

  double cellWidth_;
  double cellHeight_;
  int columns_;
  int rows_;
  // Where each open track was first seen, by track id.
  std::map<int, Position> openTracks_;
  // In the order they were lost.
  std::deque<LostTrack> lostTracks_;
  Eigen::MatrixXd allOrigin_;
  Eigen::MatrixXd allLost_;
  Eigen::MatrixXd recentOrigin_;
  Eigen::MatrixXd recentLost_;
};

}  // namespace

std::unique_ptr<FeatureGrid> FeatureGrid::create(int width, int height) {
  return std::make_unique<FeatureGridImpl>(width, height);
}

}  // namespace tracker
