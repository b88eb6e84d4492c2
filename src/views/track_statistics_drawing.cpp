/*
 * Draws tracker diagnostics: an image of per-cell track statistics, and the trails of visual
 * update tracks on camera images. The statistics become four stacked blocks of a float image, each
 * scaled to its own maximum, then enlarged and labelled. For camera images, the state of an update
 * track picks a colour, and a shared trail routine draws its observed and projected points as
 * joined circles, leaving out poses without a point.
 */
#include "views/track_statistics_drawing.hpp"

#include "tracker/feature_grid.hpp"
#include "tracker/visual_update_track.hpp"
#include "views/drawing_pixels.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace api {

namespace {

const cv::Scalar kTrailColor(255, 255, 255);
const cv::Scalar kFailedColor(170, 0, 0);
const cv::Scalar kMapColor(0, 255, 0);
const cv::Scalar kErrorColor(50, 50, 50);
const cv::Scalar kRejectedColor(0, 0, 255);
const cv::Scalar kBlacklistColor(100, 0, 100);
const cv::Scalar kUsedColor(0, 0, 0);
const cv::Scalar kSingleCameraColor(255, 128, 0);

const std::array<std::string, 4> kStatisticsLabels = {
    "recent origin", "recent lost", "all origin", "all lost"};

// The statistics image shows each grid cell at a fifth of its size in pixels.
constexpr double kStatisticsScale = 0.2;
// Trail circles scale with the image against this width.
constexpr double kReferenceWidth = 1280.0;
// Point sources from this value on mark a failed triangulation.
constexpr int kFirstFailedSource = 2;

// (0, 0) marks a pose without a point; a non-finite pixel cannot be drawn either.
bool isNone(float x, float y) {
  return (x == 0.0f && y == 0.0f) || !std::isfinite(x) || !std::isfinite(y);
}

}  // namespace

void drawTrackStatistics(cv::Mat& target, const tracker::TrackStatistics& statistics) {
  const Eigen::Index rows = statistics.allOrigin.rows();
  const Eigen::Index columns = statistics.allOrigin.cols();
  // One float per grid cell, with the four blocks stacked: with 10 rows per block, row 3 of the
  // third block lands in canvas row 23.
  cv::Mat canvas(static_cast<int>(4 * rows), static_cast<int>(columns), CV_32FC1, cv::Scalar(0));
  const Eigen::MatrixXd* blocks[] = {
      &statistics.recentOrigin, &statistics.recentLost, &statistics.allOrigin, &statistics.allLost};
  for (Eigen::Index b = 0; b < 4; ++b) {
    const Eigen::MatrixXd& block = *blocks[b];
    // A block of another size than the first is a producer's error; it is left black.
    if (block.size() == 0 || block.rows() != rows || block.cols() != columns) continue;
    // Each block is divided by its own maximum, so a count of 2 in a block that peaks at 8 becomes
    // 0.25. Brightness can therefore be compared within a block, but not between blocks.
    const double largest = block.maxCoeff();
    // Written as a negation so that a NaN maximum is skipped as well as zero, which would
    // otherwise be a divisor.
    if (!(largest > 0.0)) continue;
    for (Eigen::Index r = 0; r < rows; ++r) {
      for (Eigen::Index c = 0; c < columns; ++c) {
        canvas.at<float>(static_cast<int>(b * rows + r), static_cast<int>(c)) =
            static_cast<float>(block(r, c) / largest);
      }
    }
  }
  const double fx = statistics.cellWidth * kStatisticsScale;
  const double fy = statistics.cellHeight * kStatisticsScale;
  // cv::resize rejects an empty source and needs positive factors, so these cases hand back the
  // unscaled canvas without lines or labels.
  if (canvas.empty() || !(fx > 0.0) || !(fy > 0.0)) {
    target = canvas;
    return;
  }
  // Nearest-neighbour scaling keeps each cell a flat rectangle instead of blending neighbours. A
  // cell 40 pixels wide becomes 8 pixels wide.
  cv::resize(canvas, target, cv::Size(), fx, fy, cv::INTER_NEAREST);
  const int width = target.cols;
  const int quarter = target.rows / 4;
  for (int i = 1; i <= 3; ++i) {
    cv::line(target, {0, i * quarter}, {width, i * quarter}, cv::Scalar(1.0), 1);
  }
  // putText takes the bottom left corner of the text, so the 20 pixel offset puts each label just
  // inside the top of its block. Full brightness is 1.0 in this float image.
  for (int j = 0; j < 4; ++j) {
    cv::putText(target,
                kStatisticsLabels[static_cast<std::size_t>(j)],
                {10, static_cast<int>(j * quarter + 20.0)},
                cv::FONT_HERSHEY_SIMPLEX,
                0.5,
                cv::Scalar(1.0),
                1);
  }
}

// `points` holds x and y alternately, one pair per pose. `other` is the same track in the other
// camera: a pose whose pair there is (0, 0) gets `otherColor`. Both pointers must be set for that;
// otherwise `color` is used throughout.
void drawTrackTrail(cv::Mat& image,
                    const Eigen::VectorXd& points,
                    const cv::Scalar& color,
                    const Eigen::VectorXd* other,
                    const cv::Scalar* otherColor) {
  const Eigen::Index count = points.size() / 2;
  // An image 1280 pixels on its longer side gets radii 4 and 10, one of 640 gets 2 and 5. The
  // minimums of 1 and 2 keep the first circle larger on tiny images.
  const double scale = std::max(image.rows, image.cols) / kReferenceWidth;
  const int smallRadius = std::max(1, static_cast<int>(std::lround(scale * 4)));
  const int firstRadius = std::max(2, static_cast<int>(std::lround(scale * 10)));
  const auto pixel = [&points](Eigen::Index i) {
    return cv::Point2f(static_cast<float>(points[2 * i]), static_cast<float>(points[2 * i + 1]));
  };
  const auto colorAt = [&](Eigen::Index i) -> const cv::Scalar& {
    const bool alone = other != nullptr && otherColor != nullptr && 2 * i + 1 < other->size() &&
                       (*other)[2 * i] == 0.0 && (*other)[2 * i + 1] == 0.0;
    return alone ? *otherColor : color;
  };

  // A missing pose between two present ones is bridged, because `previous` only moves on to points
  // that can be drawn.
  if (count >= 2) {
    cv::Point2f previous = pixel(0);
    if (!isNone(previous.x, previous.y)) {
      for (Eigen::Index i = 1; i < count; ++i) {
        const cv::Point2f current = pixel(i);
        if (isNone(current.x, current.y)) continue;
        cv::line(image, toPoint(previous), toPoint(current), colorAt(i), 1);
        previous = current;
      }
    }
  }
  // The large circle marks the first pose that has a point, which need not be pose 0.
  bool first = true;
  for (Eigen::Index i = 0; i < count; ++i) {
    const cv::Point2f current = pixel(i);
    if (isNone(current.x, current.y)) continue;
    cv::circle(image, toPoint(current), first ? firstRadius : smallRadius, colorAt(i), 1);
    first = false;
  }
}

void drawVisualUpdateTrack(cv::Mat& cameraImage,
                           const VisualUpdateTrack& track,
                           bool secondCamera) {
  const std::size_t slot = secondCamera ? 1 : 0;
  const Eigen::VectorXd& projected = track.projectedPoints[slot];
  const Eigen::VectorXd& observed = track.observedPoints[slot];
  // A failed triangulation shows only the observed trail, and its colour sets it apart from the
  // usual one.
  if (track.pointSource >= kFirstFailedSource) {
    if (observed.size() > 0) drawTrackTrail(cameraImage, observed, kFailedColor);
    return;
  }
  if (observed.size() > 0) drawTrackTrail(cameraImage, observed, kTrailColor);
  if (projected.size() == 0) return;
  // The first matching state decides the colour, so the order is a ranking: a blacklisted track
  // with a residual error shows the error colour. Projected points are drawn after the observed
  // ones and so lie on top.
  if (track.pointSource == 1) {
    drawTrackTrail(cameraImage, projected, kMapColor);
  } else if (track.residualError != 0) {
    drawTrackTrail(cameraImage, projected, kErrorColor);
  } else if (!track.passedTest) {
    drawTrackTrail(cameraImage, projected, kRejectedColor);
  } else if (track.blacklisted) {
    drawTrackTrail(cameraImage, projected, kBlacklistColor);
  } else if (track.observationSelection == 2) {
    drawTrackTrail(cameraImage, projected, kMapColor);
  } else if (track.observationSelection == 0) {
    // Passes the other camera's projections, so poses that have a point only in this camera stand
    // out.
    drawTrackTrail(
        cameraImage, projected, kUsedColor, &track.projectedPoints[1 - slot], &kSingleCameraColor);
  } else {
    drawTrackTrail(cameraImage, projected, kUsedColor);
  }
}

}  // namespace api
