#include "tracker/image_conversion.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tracker {

namespace {

// Two views of a stereo pair with equal sensors differ in mean and standard deviation by what
// each sees alone: over the simulator's 60 s walk through its room, mapping one onto the other
// moved some grey level by up to 3.6. Below this the two are taken as equally bright.
constexpr double kMaxContentShift = 4.0;
// The two pictures are compared by the mean grey level of each cell of this grid (fewer cells in
// a picture with fewer pixels). A stereo pair's views are alike at a cell's size: what one camera
// alone sees (a lamp, a window at the edge of its view, a near object) makes whole cells disagree
// with the rest, and those are left out of the fit. Cells of 40 to 50 pixels also smooth over the
// views' disparity, but for near surfaces.
constexpr int kGridColumns = 16;
constexpr int kGridRows = 12;
constexpr int kCells = kGridColumns * kGridRows;
// Cells whose mean lies further off the fitted line than this many robust standard deviations of
// all cells' residuals are left out; never fewer than half the cells stay.
constexpr double kOutlierDeviations = 3.0;
// ...nor cells within this many grey levels of the line: sensor noise alone moves a cell's mean
// by a fraction of a level.
constexpr double kMinOutlierResidual = 2.0;
// Rounds of leaving out the cells the fit puts off the line and fitting again.
constexpr int kFitRounds = 3;

// Grey level v becomes v * scale + offset - scaledMean, rounded.
struct IntensityMap {
  double scale;
  double offset;
  double scaledMean;
};

// The map matchImageIntensities applies; none for a uniform target, which has no deviation to
// scale.
std::optional<IntensityMap> intensityMap(const cv::Mat& reference,
                                         const cv::Mat& target,
                                         double strength) {
  cv::Scalar referenceMean;
  cv::Scalar referenceDeviation;
  cv::meanStdDev(reference, referenceMean, referenceDeviation);
  cv::Scalar targetMean;
  cv::Scalar targetDeviation;
  cv::meanStdDev(target, targetMean, targetDeviation);
  const double sigmaTarget = targetDeviation[0];
  if (sigmaTarget == 0.0) {
    return std::nullopt;
  }
  const double scale =
      ((referenceDeviation[0] - sigmaTarget) * strength + sigmaTarget) / sigmaTarget;
  // An exact integer sum: a double holds it for any image that fits in memory.
  const auto sum = static_cast<std::uint64_t>(cv::sum(target)[0]);
  const double scaledMean =
      static_cast<double>(sum) * scale / (static_cast<double>(target.rows) * target.cols);
  const double offset = (referenceMean[0] - scaledMean) * strength + scaledMean;
  return IntensityMap{scale, offset, scaledMean};
}

// Whether `map` moves some grey level by more than two views of one scene differ by alone. The map
// is linear: the ends of the grey scale move the most.
bool movesBeyondContent(const IntensityMap& map) {
  const double shiftAtBlack = map.offset - map.scaledMean;
  const double shiftAtWhite = 255.0 * (map.scale - 1.0) + shiftAtBlack;
  return std::abs(shiftAtBlack) > kMaxContentShift || std::abs(shiftAtWhite) > kMaxContentShift;
}

void applyIntensityMap(const cv::Mat& source, const IntensityMap& map, cv::Mat& destination) {
  std::array<std::uint8_t, 256> values;
  for (int v = 0; v < 256; ++v) {
    values[v] =
        cv::saturate_cast<std::uint8_t>(std::round(v * map.scale + map.offset - map.scaledMean));
  }
  cv::LUT(source, cv::Mat(1, 256, CV_8UC1, values.data()), destination);
}

// The sums of the grey levels and of their squares and the pixel counts of the cells of a grid
// of `columns` x `rows` over `image`, row by row, from every second row of pixels: the rows
// between add little that their neighbours do not show, and reading them too made the check cost
// half as much again.
struct CellSums {
  std::array<double, kCells> sums;
  std::array<double, kCells> squares;
  std::array<double, kCells> counts;

  double mean(int cell) const { return sums[cell] / counts[cell]; }
};

void sumCells(const cv::Mat& image, int columns, int rows, CellSums& cells) {
  for (int row = 0; row < rows; ++row) {
    const int top = row * image.rows / rows;
    const int bottom = (row + 1) * image.rows / rows;
    for (int column = 0; column < columns; ++column) {
      const int left = column * image.cols / columns;
      const int right = (column + 1) * image.cols / columns;
      std::uint64_t sum = 0;
      std::uint64_t squares = 0;
      for (int y = top; y < bottom; y += 2) {
        const std::uint8_t* pixels = image.ptr<std::uint8_t>(y);
        // 32 bits hold the sums of a cell's row of up to 66 000 pixels.
        std::uint32_t rowSum = 0;
        std::uint32_t rowSquares = 0;
        for (int x = left; x < right; ++x) {
          const std::uint32_t value = pixels[x];
          rowSum += value;
          rowSquares += value * value;
        }
        sum += rowSum;
        squares += rowSquares;
      }
      const int cell = row * columns + column;
      cells.sums[cell] = static_cast<double>(sum);
      cells.squares[cell] = static_cast<double>(squares);
      cells.counts[cell] = static_cast<double>((right - left) * ((bottom - top + 1) / 2));
    }
  }
}

// The map of `target` onto `reference`'s mean and standard deviation over the grid cells where
// both pictures show the same (see kGridColumns). A sensor's response is linear, so the cells'
// means in the target lie on a line of those in the reference: starting from equal gains and the
// median difference, each round leaves out the cells far off the line and takes the line anew
// from the kept cells' pixels, as the map would make their mean and deviation equal. None when
// the kept pixels of either picture are uniform.
std::optional<IntensityMap> sharedContentMap(const cv::Mat& reference, const cv::Mat& target) {
  // Cell i covers the same share of either picture, whatever their sizes.
  const int columns = std::min({kGridColumns, reference.cols, target.cols});
  const int rows = std::min({kGridRows, reference.rows, target.rows});
  const int cells = columns * rows;
  CellSums referenceCells;
  CellSums targetCells;
  sumCells(reference, columns, rows, referenceCells);
  sumCells(target, columns, rows, targetCells);
  std::array<double, kCells> residuals;
  const auto median = [&residuals, cells]() {
    std::nth_element(residuals.begin(), residuals.begin() + cells / 2, residuals.begin() + cells);
    return residuals[cells / 2];
  };
  const auto residual = [&](int cell, double gain, double offset) {
    return std::abs(targetCells.mean(cell) - gain * referenceCells.mean(cell) - offset);
  };
  // target = gain * reference + offset
  double gain = 1.0;
  for (int i = 0; i < cells; ++i) residuals[i] = targetCells.mean(i) - referenceCells.mean(i);
  double offset = median();
  for (int round = 0; round < kFitRounds; ++round) {
    for (int i = 0; i < cells; ++i) residuals[i] = residual(i, gain, offset);
    // 1.4826 times the median absolute residual is the standard deviation of normal residuals.
    const double limit = std::max(kOutlierDeviations * 1.4826 * median(), kMinOutlierResidual);
    double referenceSum = 0.0;
    double targetSum = 0.0;
    double referenceSquares = 0.0;
    double targetSquares = 0.0;
    double referenceCount = 0.0;
    double targetCount = 0.0;
    for (int i = 0; i < cells; ++i) {
      if (residual(i, gain, offset) > limit) continue;
      referenceSum += referenceCells.sums[i];
      targetSum += targetCells.sums[i];
      referenceSquares += referenceCells.squares[i];
      targetSquares += targetCells.squares[i];
      referenceCount += referenceCells.counts[i];
      targetCount += targetCells.counts[i];
    }
    const double referenceMean = referenceSum / referenceCount;
    const double targetMean = targetSum / targetCount;
    const double referenceVariance =
        referenceSquares / referenceCount - referenceMean * referenceMean;
    const double targetVariance = targetSquares / targetCount - targetMean * targetMean;
    if (!(referenceVariance > 0.0) || !(targetVariance > 0.0)) {
      return std::nullopt;
    }
    gain = std::sqrt(targetVariance / referenceVariance);
    offset = targetMean - gain * referenceMean;
  }
  return IntensityMap{1.0 / gain, -offset / gain, 0.0};
}

}  // namespace

void rotateImage(const cv::Mat& source, cv::Mat& destination, int quarterTurns) {
  switch (util::positiveModulo(quarterTurns, 4)) {
    case 1:
      cv::rotate(source, destination, cv::ROTATE_90_CLOCKWISE);
      break;
    case 2:
      cv::rotate(source, destination, cv::ROTATE_180);
      break;
    case 3:
      cv::rotate(source, destination, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      if (&source != &destination) {
        source.copyTo(destination);
      }
      break;
  }
}

void matchImageIntensities(const cv::Mat& reference, cv::Mat& target, double strength) {
  if (target.rows == 0) {
    return;
  }
  QUILLMERE_CHECK(reference.type() == CV_8UC1 && target.type() == CV_8UC1);
  if (const std::optional<IntensityMap> map = intensityMap(reference, target, strength)) {
    applyIntensityMap(target, *map, target);
  }
}

bool matchDifferingIntensities(const cv::Mat& reference, const cv::Mat& target, cv::Mat& matched) {
  QUILLMERE_CHECK(reference.type() == CV_8UC1 && target.type() == CV_8UC1);
  if (reference.empty() || target.empty()) {
    return false;
  }
  // Views of one scene alone can fool either measure past the threshold: the whole pictures by
  // what one camera alone sees, the agreeing cells near a wall, where the disparity moves whole
  // cells' content. Only a difference both see is the sensors'. The whole pictures' check comes
  // first: it costs a fifth as much and settles most pairs of equal sensors on its own.
  const std::optional<IntensityMap> whole = intensityMap(reference, target, 1.0);
  if (!whole || !movesBeyondContent(*whole)) {
    return false;
  }
  const std::optional<IntensityMap> shared = sharedContentMap(reference, target);
  if (!shared || !movesBeyondContent(*shared)) {
    return false;
  }
  applyIntensityMap(target, *shared, matched);
  return true;
}

}  // namespace tracker
