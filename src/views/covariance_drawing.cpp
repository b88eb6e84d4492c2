/*
 * Shows a covariance matrix as a grid of grey cells. A bounded selection of state entries is
 * copied into a smaller matrix, each of its elements becomes one float pixel, and the result is
 * enlarged without smoothing before the block lines are drawn over it. Line positions therefore
 * count shown entries, not state entries, which differ once map points follow the leading part.
 */
#include "views/covariance_drawing.hpp"

#include "odometry/ekf_state_layout.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace api {

namespace {

// The image shows the leading state entries up to this count (the inertial blocks and the first
// trail poses), then at most this many entries of hybrid-map points, so that its size does not
// grow with the trail or the map.
constexpr Eigen::Index kLeadingEntries = 47;
// A whole number of points, three of three entries each, so that the cap does not cut a point in
// two.
constexpr Eigen::Index kMapEntries = 9;
constexpr Eigen::Index kMapPointEntries = 3;
constexpr Eigen::Index kPoseEntries = 7;
constexpr int kCellPixels = 10;
// Magnitudes from 1e-12 (white) to 1e-1 (black) on a logarithmic ramp.
constexpr double kWhiteExponent = -12.0;
constexpr double kBlackExponent = -1.0;

float magnitudeShade(double value) {
  // The logarithm of zero is minus infinity, which the next test turns into white.
  const double exponent = std::log10(std::abs(value));
  if (exponent < kWhiteExponent) return 1.0f;
  if (exponent > kBlackExponent) return 0.0f;
  // Linear in the exponent: 1e-4 lies 8 of the 11 decades above white and gives 1 - 8/11, about
  // 0.27.
  return static_cast<float>(1.0 - (exponent - kWhiteExponent) / (kBlackExponent - kWhiteExponent));
}

// The block starts of the layout, the trail poses among the leading entries and the map points
// after them; -1 for an absent block.
std::vector<Eigen::Index> blockBoundaries(const odometry::EkfStateLayout& layout,
                                          Eigen::Index leading,
                                          Eigen::Index shown) {
  using odometry::EkfVariable;
  std::vector<Eigen::Index> boundaries;
  for (EkfVariable block : {EkfVariable::POS,
                            EkfVariable::VEL,
                            EkfVariable::ORI,
                            EkfVariable::BGA,
                            EkfVariable::BAA,
                            EkfVariable::BAT,
                            EkfVariable::SFT}) {
    boundaries.push_back(layout.index(block));
  }
  for (Eigen::Index g = layout.index(EkfVariable::CAM); g < leading; g += kPoseEntries) {
    boundaries.push_back(g);
  }
  // These are positions in the shown matrix, where the map points follow directly after the
  // leading entries.
  for (Eigen::Index g = leading; g < shown; g += kMapPointEntries) boundaries.push_back(g);
  return boundaries;
}

}  // namespace

void drawCovarianceMatrix(cv::Mat& target,
                          const Eigen::MatrixXd& covariance,
                          int firstMapPointIndex,
                          bool correlation,
                          const odometry::EkfStateLayout* layout) {
  QUILLMERE_CHECK(covariance.rows() == covariance.cols());
  const Eigen::Index size = covariance.rows();
  const Eigen::Index leading = std::min(size, kLeadingEntries);
  const Eigen::Index mapEntries = size - firstMapPointIndex;
  Eigen::Index appended = 0;
  if (firstMapPointIndex >= 0 && mapEntries > 0) {
    // The integer division drops an incomplete last point: 8 remaining entries show 6, and 20 are
    // cut to 18 and then capped at 9.
    appended = std::min(kMapEntries, mapEntries / kMapPointEntries * kMapPointEntries);
  }
  const Eigen::Index shown = leading + appended;
  std::vector<Eigen::Index> index(static_cast<std::size_t>(shown));
  for (Eigen::Index i = 0; i < shown; ++i) {
    // Maps a shown position to its state entry. With 200 entries and map points from 150 on,
    // positions 0 to 46 map to themselves and 47 to 55 map to 150 to 158.
    index[static_cast<std::size_t>(i)] = i < leading ? i : firstMapPointIndex + (i - leading);
  }
  Eigen::MatrixXd matrix(shown, shown);
  for (Eigen::Index r = 0; r < shown; ++r) {
    for (Eigen::Index c = 0; c < shown; ++c) {
      matrix(r, c) =
          covariance(index[static_cast<std::size_t>(r)], index[static_cast<std::size_t>(c)]);
    }
  }

  const int cells = static_cast<int>(shown);
  cv::Mat canvas(cells, cells, CV_32FC1, cv::Scalar(0));
  if (correlation) {
    // A correlation depends on its own covariance and two variances, all present in the selection,
    // so the full matrix is not needed.
    const Eigen::MatrixXd correlations = util::covarianceToCorrelation(matrix);
    for (int r = 0; r < cells; ++r) {
      for (int c = 0; c < cells; ++c) {
        canvas.at<float>(r, c) = static_cast<float>(1.0 - std::abs(correlations(r, c)));
      }
    }
  } else {
    for (int r = 0; r < cells; ++r) {
      for (int c = 0; c < cells; ++c) canvas.at<float>(r, c) = magnitudeShade(matrix(r, c));
    }
  }
  // cv::resize throws on an empty source, so an empty covariance yields an empty target.
  if (canvas.empty()) {
    target = canvas;
    return;
  }
  // Nearest-neighbour scaling keeps each cell one flat shade with sharp edges.
  cv::resize(canvas, target, cv::Size(), kCellPixels, kCellPixels, cv::INTER_NEAREST);

  if (layout == nullptr) return;
  const int extent = kCellPixels * cells;
  for (Eigen::Index boundary : blockBoundaries(*layout, leading, shown)) {
    if (boundary < 0) continue;
    const int at = kCellPixels * static_cast<int>(boundary);
    cv::line(target, {0, at}, {extent, at}, cv::Scalar(0.0), 1);
    cv::line(target, {at, 0}, {at, extent}, cv::Scalar(0.0), 1);
  }
}

}  // namespace api
