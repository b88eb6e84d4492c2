#include "slam/orb_extractor.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/tracker_detector_parameters.hpp"
#include "slam/orb_pyramid.hpp"
#include "tracker/feature_detector.hpp"
#include "util/bitmap.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace slam {

namespace {

// Corners closer than this (pixels of their level) are never both kept, whatever
// `orbRelativeMaskRadius` says.
constexpr int kMinimumCornerDistance = 2;
// The smoothing that makes single-pixel comparisons of the descriptor robust to noise.
constexpr int kBlurKernelSize = 7;
constexpr double kBlurSigma = 2.0;
// Farther than any two points of an image: the starting best of the nearest-point search.
constexpr float kNoNearestPoint = 1e10f;

// A kept corner of the current level.
struct LevelCorner {
  float x;  // level pixels, as detected
  float y;
  int cx;  // the centre pixel of its patch
  int cy;
  float angle;  // degrees
};

// The point of `points` nearest to (x, y), the first of equal distances, when its squared
// distance is below `limitSquared`; null otherwise.
OrbPoint* nearestWithin(std::vector<OrbPoint>& points, float x, float y, float limitSquared) {
  float best = kNoNearestPoint;
  OrbPoint* nearest = nullptr;
  for (OrbPoint& point : points) {
    const float dx = x - point.x;
    const float dy = y - point.y;
    const float squared = dx * dx + dy * dy;
    if (squared < best) {
      best = squared;
      nearest = &point;
    }
  }
  return best < limitSquared ? nearest : nullptr;
}

class OrbExtractorImpl final : public OrbExtractor {
 public:
  OrbExtractorImpl(int width,
                   int height,
                   const odometry::TrackerDetectorParameters& tracker,
                   const odometry::SlamFeatureParameters& slam)
      : slam_(slam),
        pyramid_(OrbPyramid::create(width, height, slam)),
        halfWidths_(orbPatchRowHalfWidths()),
        levelZeroSize_(width, height) {
    const std::size_t levelCount = pyramid_->levelCount();
    std::vector<cv::Size> levelSizes;
    for (std::size_t i = 0; i < levelCount; ++i) levelSizes.push_back(pyramid_->level(i).size());
    const std::vector<std::int32_t> budgets = orbLevelBudgets(levelSizes, slam.maxKeypoints);
    odometry::TrackerDetectorParameters levelParameters = tracker;
    levelParameters.relativeMaskRadius = static_cast<double>(slam.orbRelativeMaskRadius);
    // The detectors keep references to these copies, which therefore never move.
    levelParameters_.assign(levelCount, levelParameters);
    for (std::size_t i = 0; i < levelCount; ++i) {
      levelParameters_[i].maxTracks = budgets[i];
      detectors_.push_back(tracker::createFastDetector(
          levelSizes[i].width, levelSizes[i].height, levelParameters_[i], nullptr, 0));
    }
    levels_.resize(levelCount);
  }

  void extract(const cv::Mat& image, std::vector<OrbPoint>& points) override {
    if (image.empty() || image.type() != CV_8UC1) {
      throw std::invalid_argument("ORB extraction needs a non-empty 8-bit grey image, got " +
                                  std::to_string(image.cols) + "x" + std::to_string(image.rows) +
                                  " of type " + cv::typeToString(image.type()));
    }
    pyramid_->build(image);
    points.clear();
    if (image.size() != levelZeroSize_) {
      detectors_[0] =
          tracker::createFastDetector(image.cols, image.rows, levelParameters_[0], nullptr, 0);
      levelZeroSize_ = image.size();
    }
    // The levels are independent until the merge, which goes level by level from full
    // resolution: on several cores the key frame waits for the largest level only.
    cv::parallel_for_(cv::Range(0, static_cast<int>(levels_.size())),
                      [this](const cv::Range& range) {
                        for (int i = range.start; i < range.end; ++i)
                          describeLevel(static_cast<std::size_t>(i));
                      });
    const float threshold = slam_.mergeMultiLevelPointsThresholdPixels;
    const float mergeSquared = threshold > 0.0f ? threshold * threshold : 0.0f;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const LevelWork& work = levels_[i];
      const float scale =
          static_cast<float>(std::pow(static_cast<double>(slam_.orbScaleFactor), i));
      for (std::size_t k = 0; k < work.corners.size(); ++k) {
        const OrbDescriptor& descriptor = work.descriptors[k];
        const float x = work.corners[k].x * scale;
        const float y = work.corners[k].y * scale;
        OrbPoint* nearest =
            mergeSquared > 0.0f ? nearestWithin(points, x, y, mergeSquared) : nullptr;
        if (nearest != nullptr) {
          nearest->descriptors.push_back(descriptor);
        } else {
          points.push_back(OrbPoint{x, y, {descriptor}});
        }
      }
    }
  }

  cv::Mat pyramidDebugImage() const override { return pyramid_->mosaicImage(); }

 private:
  // What level i found: its oriented corners and, one for each, a descriptor.
  struct LevelWork {
    std::vector<cv::Point2f> positions;
    std::vector<LevelCorner> corners;
    std::vector<OrbDescriptor> descriptors;
    cv::Mat blurred;
  };

  // Fills levels_[i]; touches nothing another level uses.
  void describeLevel(std::size_t i) {
    LevelWork& work = levels_[i];
    work.corners.clear();
    work.descriptors.clear();
    // The detector keeps its first corner even with a budget of 0.
    if (levelParameters_[i].maxTracks <= 0) return;
    const cv::Mat& level = pyramid_->level(i);
    findCorners(i, level, work);
    if (work.corners.empty()) return;
    cv::GaussianBlur(level,
                     work.blurred,
                     cv::Size(kBlurKernelSize, kBlurKernelSize),
                     kBlurSigma,
                     kBlurSigma,
                     cv::BORDER_REFLECT_101);
    work.descriptors.resize(work.corners.size());
    for (std::size_t k = 0; k < work.corners.size(); ++k) {
      const LevelCorner& corner = work.corners[k];
      OrbDescriptor& descriptor = work.descriptors[k];
      descriptor.level = static_cast<std::int32_t>(i);
      descriptor.angle = corner.angle;
      computeOrbDescriptor(work.blurred, corner.cx, corner.cy, corner.angle, descriptor.bytes);
    }
  }

  // Fills `work.corners` with the oriented corners of level `i` whose patch fits in the level.
  void findCorners(std::size_t i, const cv::Mat& level, LevelWork& work) {
    const int radius = orbCornerDistance(level.rows, levelParameters_[i].relativeMaskRadius);
    const auto bitmap = util::Bitmap::fromOpenCV(level);
    detectors_[i]->detect(*bitmap, work.positions, noExistingPositions_, radius, nullptr);
    for (const cv::Point2f& position : work.positions) {
      const int cx = orbRound(position.x);
      const int cy = orbRound(position.y);
      if (!orbPatchFits(cx, cy, level.cols, level.rows)) continue;
      work.corners.push_back(
          {position.x, position.y, cx, cy, orbOrientation(level, cx, cy, halfWidths_)});
    }
  }

  const odometry::SlamFeatureParameters& slam_;
  std::unique_ptr<OrbPyramid> pyramid_;
  std::vector<odometry::TrackerDetectorParameters> levelParameters_;
  std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors_;
  const OrbPatchRowHalfWidths halfWidths_;
  // The size the level-0 detector was made for: the last image's.
  cv::Size levelZeroSize_;
  const std::vector<cv::Point2f> noExistingPositions_;
  std::vector<LevelWork> levels_;
};

}  // namespace

std::unique_ptr<OrbExtractor> createOrbExtractor(int width,
                                                 int height,
                                                 const odometry::TrackerDetectorParameters& tracker,
                                                 const odometry::SlamFeatureParameters& slam) {
  return std::make_unique<OrbExtractorImpl>(width, height, tracker, slam);
}

std::vector<std::int32_t> orbLevelBudgets(const std::vector<cv::Size>& levelSizes,
                                          std::uint32_t maxKeypoints) {
  std::int32_t pixelCount = 0;
  for (const cv::Size& size : levelSizes) pixelCount += size.area();
  const float density = static_cast<float>(maxKeypoints) / static_cast<float>(pixelCount);
  std::vector<std::int32_t> budgets(levelSizes.size());
  std::int32_t upperBudgets = 0;
  for (std::size_t n = 1; n < levelSizes.size(); ++n) {
    budgets[n] = static_cast<std::int32_t>(static_cast<float>(levelSizes[n].width) * density *
                                           static_cast<float>(levelSizes[n].height));
    upperBudgets += budgets[n];
  }
  if (!budgets.empty()) budgets[0] = static_cast<std::int32_t>(maxKeypoints) - upperBudgets;
  return budgets;
}

int orbCornerDistance(int rows, double relativeMaskRadius) {
  return std::max(kMinimumCornerDistance, static_cast<int>(rows * relativeMaskRadius + 0.5));
}

}  // namespace slam
