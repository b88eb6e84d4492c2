#include "tracker/feature_detector.hpp"

#include "codegen/parameters.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace tracker {

namespace {

// The shorter image side at which `gfttMinDistance` is given in pixels.
constexpr double kReferenceImageSide = 720.0;
// Pixels around the mask's allowed region that a detector reads to judge a pixel inside it:
// FAST's circle of radius 3 and its non-maximum suppression one further; a GFTT block of
// `gfttBlockSize` with its Sobel derivatives and suppression. Detecting in the region grown by
// this much finds exactly the corners that detecting in the whole image finds there.
constexpr int kDetectorReach = 8;
// OpenCV's detectors never report a corner this close to the image border: FAST's circle must fit
// in the image, and GFTT skips the outermost rows and columns.
constexpr int kFastBorder = 3;
constexpr int kGfttBorder = 1;
// FAST judges a pixel from its circle of radius 3 and, for non-maximum suppression, the scores of
// its 8 neighbours: detecting in a window grown by this much around a pixel decides it exactly.
constexpr int kFastReach = 4;
// When few pixels are allowed, FAST looks only at those of each tile of this size (and its reach
// around them): around a full track list most of the picture is cleared, and FAST's cost grows
// with the corners it scores, which a textured picture has everywhere.
constexpr int kFastTile = 32;

// Where a detector that never reports corners within `border` pixels of the image's edge can find
// corners that `mask` allows: the bounding box of those pixels, grown by `margin` and cut to the
// image; empty when there are none.
cv::Rect detectionRegion(const cv::Mat& mask, int border, int margin) {
  const cv::Rect interior(border, border, mask.cols - 2 * border, mask.rows - 2 * border);
  if (interior.width <= 0 || interior.height <= 0) return cv::Rect();
  cv::Mat points;
  cv::findNonZero(mask(interior), points);
  if (points.empty()) return cv::Rect();
  const cv::Rect box = cv::boundingRect(points) + interior.tl();
  const cv::Rect grown(
      box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
  return grown & cv::Rect(0, 0, mask.cols, mask.rows);
}

// The first of bytes [begin, end) of `row` that is not zero, or `end`. Eight bytes at a time:
// around a full track list most of the mask is cleared.
int firstNonZero(const uchar* row, int begin, int end) {
  int x = begin;
  for (; x + 8 <= end; x += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + x, sizeof word);
    if (word != 0) break;
  }
  while (x < end && row[x] == 0) ++x;
  return x;
}

// The last of bytes [begin, end) of `row` that is not zero, or begin - 1.
int lastNonZero(const uchar* row, int begin, int end) {
  int x = end;
  for (; x - 8 >= begin; x -= 8) {
    std::uint64_t word;
    std::memcpy(&word, row + x - 8, sizeof word);
    if (word != 0) break;
  }
  while (x > begin && row[x - 1] == 0) --x;
  return x - 1;
}

// The thinning rule of selectByMinimumDistance, one candidate at a time, so that candidates can
// come from a heap as well as from a list.
class MinimumDistanceThinning {
 public:
  MinimumDistanceThinning(const std::vector<cv::Point2f>& others, int radius, int cap)
      : others_(others),
        squaredRadius_(static_cast<float>(radius * radius)),
        checkDistance_(radius > 0),
        cap_(cap) {}

  // Appends `candidate` to kept[0..count) when it is far enough from the reference points and
  // the points kept so far. False once `count` has reached the cap.
  bool examine(cv::Point2f candidate, cv::Point2f* kept, std::size_t& count) const {
    if (!checkDistance_ || (isFarFromAll(candidate, others_.data(), others_.size()) &&
                            isFarFromAll(candidate, kept, count))) {
      kept[count++] = candidate;
    }
    return static_cast<int>(count) < cap_;
  }

 private:
  bool isFarFromAll(const cv::Point2f& candidate,
                    const cv::Point2f* points,
                    std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      const float dx = candidate.x - points[i].x;
      const float dy = candidate.y - points[i].y;
      if (dx * dx + dy * dy < squaredRadius_) {
        return false;
      }
    }
    return true;
  }

  const std::vector<cv::Point2f>& others_;
  float squaredRadius_;
  bool checkDistance_;
  int cap_;
};

// The detection common to both detectors: the mask of the camera with squares cleared around
// the existing features, and OpenCV's detector run on it.
class OpenCvFeatureDetector : public FeatureDetector {
 public:
  OpenCvFeatureDetector(int width,
                        int height,
                        const odometry::TrackerParameters& parameters,
                        const cv::Mat* mask,
                        std::size_t cameraIndex,
                        cv::Ptr<cv::Feature2D> detector,
                        int border,
                        bool tiled)
      : parameters_(parameters),
        detector_(std::move(detector)),
        cameraIndex_(cameraIndex),
        saveMask_(parameters.saveFeatureDetectorMask),
        tiled_(tiled) {
    if (mask != nullptr) {
      baseMask_ = mask->clone();
    } else {
      baseMask_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
    }
    // The detectors take 8-bit masks, and prepareMask clears bytes.
    QUILLMERE_CHECK(baseMask_.type() == CV_8UC1);
    workingMask_ = baseMask_.clone();
    // A camera whose mask leaves it a strip (the part no other camera sees) need not pay for
    // detection over the whole picture.
    region_ =
        detectionRegion(baseMask_, border, kDetectorReach + std::max(0, parameters.gfttBlockSize));
  }

  void detect(const CpuImage& image,
              std::vector<cv::Point2f>& corners,
              const std::vector<cv::Point2f>& existing,
              int radius,
              api::FrameVisualizationData* debug) override {
    prepareMask(existing, radius);
    detectInMask(image.getGrayMat(), corners, debug);
  }

  void detect(const util::Bitmap& image,
              std::vector<cv::Point2f>& corners,
              const std::vector<cv::Point2f>& existing,
              int radius,
              api::FrameVisualizationData* debug) override {
    prepareMask(existing, radius);
    detectInMask(image.asMat(), corners, debug);
  }

  void visualize(cv::Mat&) override { util::fatal("not supported"); }

 protected:
  // Detects on the prepared mask, replacing `corners`.
  virtual void detectInMask(const cv::Mat& image,
                            std::vector<cv::Point2f>& corners,
                            api::FrameVisualizationData* debug) {
    runDetector(image, corners, debug);
    cv::KeyPoint::convert(keypoints_, corners);
  }

  // Fills `keypoints_` in OpenCV's order and empties `corners`.
  void runDetector(const cv::Mat& image,
                   std::vector<cv::Point2f>& corners,
                   api::FrameVisualizationData* debug) {
    keypoints_.clear();
    corners.clear();
    if (debug != nullptr && saveMask_) {
      workingMask_.copyTo(debug->detectionMasks.at(cameraIndex_));
    }
    if (region_.empty()) return;
    if (tiled_ && findAllowedTiles()) {
      detectInTiles(image);
      return;
    }
    if (region_.size() == workingMask_.size()) {
      detector_->detect(image, keypoints_, workingMask_);
      return;
    }
    // The image must have the mask's size, as it must for the whole-picture detection.
    CV_Assert(image.size() == workingMask_.size());
    detector_->detect(image(region_), keypoints_, workingMask_(region_));
    const cv::Point2f offset(static_cast<float>(region_.x), static_cast<float>(region_.y));
    for (cv::KeyPoint& keypoint : keypoints_) keypoint.pt += offset;
  }

  const odometry::TrackerParameters& parameters_;
  int radius_ = 0;
  std::vector<cv::KeyPoint> keypoints_;

 private:
  // Fills `windows_` with the tiles of `region_` that hold allowed pixels: the bounding box of
  // those pixels and the window around it, grown by FAST's reach, that decides them. Neighbours in
  // a row of tiles share one window when it is no larger than their two: fewer, wider windows
  // overlap less. True when the tiles' own windows cover less than half the region, so that
  // detecting in them pays for their overlap.
  bool findAllowedTiles() {
    windows_.clear();
    allowedBoxes_.clear();
    const cv::Rect picture(0, 0, workingMask_.cols, workingMask_.rows);
    const std::int64_t limit = static_cast<std::int64_t>(region_.area()) / 2;
    std::int64_t covered = 0;
    for (int tileY = region_.y; tileY < region_.br().y; tileY += kFastTile) {
      bool rowStarted = false;
      for (int tileX = region_.x; tileX < region_.br().x; tileX += kFastTile) {
        const cv::Rect tile = cv::Rect(tileX, tileY, kFastTile, kFastTile) & region_;
        const cv::Rect allowed = allowedBox(tile);
        if (allowed.empty()) continue;
        const cv::Rect window = cv::Rect(allowed.x - kFastReach,
                                         allowed.y - kFastReach,
                                         allowed.width + 2 * kFastReach,
                                         allowed.height + 2 * kFastReach) &
                                picture;
        covered += window.area();
        if (covered >= limit) return false;
        allowedBoxes_.push_back(allowed);
        if (rowStarted) {
          DetectionWindow& last = windows_.back();
          const cv::Rect joined = last.window | window;
          if (joined.area() <= last.window.area() + window.area()) {
            last.window = joined;
            ++last.boxCount;
            continue;
          }
        }
        windows_.push_back({window, allowedBoxes_.size() - 1, 1});
        rowStarted = true;
      }
    }
    return true;
  }

  // The whole-picture result, in the same raster order, from `windows_`, keeping of each only
  // the corners in its allowed boxes. Only for a detector whose verdict on a pixel depends on its
  // neighbourhood alone (FAST; GFTT thresholds against the whole picture).
  void detectInTiles(const cv::Mat& image) {
    // The image must have the mask's size, as it must for the whole-picture detection.
    CV_Assert(image.size() == workingMask_.size());
    for (const DetectionWindow& window : windows_) {
      detector_->detect(image(window.window), tileKeypoints_, workingMask_(window.window));
      const cv::Point2f offset(static_cast<float>(window.window.x),
                               static_cast<float>(window.window.y));
      const auto boxes = allowedBoxes_.begin() + static_cast<std::ptrdiff_t>(window.firstBox);
      for (cv::KeyPoint& keypoint : tileKeypoints_) {
        keypoint.pt += offset;
        const cv::Point pixel(static_cast<int>(keypoint.pt.x), static_cast<int>(keypoint.pt.y));
        if (std::any_of(boxes,
                        boxes + static_cast<std::ptrdiff_t>(window.boxCount),
                        [&pixel](const cv::Rect& box) { return box.contains(pixel); })) {
          keypoints_.push_back(keypoint);
        }
      }
    }
    // FAST reports corners row by row; the strongest-first order keeps that among equals.
    std::sort(
        keypoints_.begin(), keypoints_.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
          return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
        });
  }

  // The bounding box of the non-zero pixels of `workingMask_` in `tile`; empty when none.
  cv::Rect allowedBox(const cv::Rect& tile) const {
    int x0 = tile.br().x;
    int x1 = tile.x - 1;
    int y0 = tile.br().y;
    int y1 = tile.y - 1;
    for (int y = tile.y; y < tile.br().y; ++y) {
      const uchar* row = workingMask_.ptr<uchar>(y);
      const int first = firstNonZero(row, tile.x, tile.br().x);
      if (first == tile.br().x) continue;
      const int last = lastNonZero(row, first, tile.br().x);
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
      y0 = std::min(y0, y);
      y1 = y;
    }
    if (x1 < x0) return cv::Rect();
    return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  }

  void prepareMask(const std::vector<cv::Point2f>& existing, int radius) {
    radius_ = radius;
    baseMask_.copyTo(workingMask_);
    const int rows = workingMask_.rows;
    const int columns = workingMask_.cols;
    for (const cv::Point2f& p : existing) {
      // Positions on or outside the border (and NaN) clear nothing.
      if (!(p.x > 0.0f && p.x < columns && p.y > 0.0f && p.y < rows)) {
        continue;
      }
      const int x = static_cast<int>(p.x);
      const int y = static_cast<int>(p.y);
      // The last row and column stay as they are, an exclusive bound one short of the size.
      const int row0 = std::max(y - radius, 0);
      const int row1 = std::min(y + radius, rows - 1);
      const int column0 = std::max(x - radius, 0);
      const int column1 = std::min(x + radius, columns - 1);
      if (row0 < row1 && column0 < column1) {
        // Row by row: cv::Mat::setTo costs more per call than clearing a few hundred bytes.
        for (int row = row0; row < row1; ++row) {
          std::memset(workingMask_.ptr<std::uint8_t>(row) + column0, 0, column1 - column0);
        }
      }
    }
  }

  cv::Mat workingMask_;
  cv::Mat baseMask_;
  // Where detection can find corners: the allowed part of the mask and the detector's reach.
  cv::Rect region_;
  cv::Ptr<cv::Feature2D> detector_;
  std::size_t cameraIndex_;
  bool saveMask_;
  // Whether to detect in the tiles of allowed pixels when they are few.
  bool tiled_;
  // A window to detect in and its tiles' allowed boxes, boxCount of them from firstBox on.
  struct DetectionWindow {
    cv::Rect window;
    std::size_t firstBox;
    std::size_t boxCount;
  };
  std::vector<DetectionWindow> windows_;
  std::vector<cv::Rect> allowedBoxes_;
  std::vector<cv::KeyPoint> tileKeypoints_;
};

class FastDetectorImpl final : public OpenCvFeatureDetector {
 public:
  FastDetectorImpl(int width,
                   int height,
                   const odometry::TrackerParameters& parameters,
                   const cv::Mat* mask,
                   std::size_t cameraIndex)
      : OpenCvFeatureDetector(
            width,
            height,
            parameters,
            mask,
            cameraIndex,
            cv::FastFeatureDetector::create(
                parameters.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16),
            kFastBorder,
            true) {}

 protected:
  void detectInMask(const cv::Mat& image,
                    std::vector<cv::Point2f>& corners,
                    api::FrameVisualizationData* debug) override {
    runDetector(image, corners, debug);
    // Strongest first, equal responses in OpenCV's order: the order of a stable sort by
    // response. The candidates come from a heap, since the thinning usually reaches its cap long
    // before the last of thousands of corners.
    const auto later = [this](int a, int b) {
      const float responseA = keypoints_[a].response;
      const float responseB = keypoints_[b].response;
      return responseA < responseB || (responseA == responseB && a > b);
    };
    order_.resize(keypoints_.size());
    std::iota(order_.begin(), order_.end(), 0);
    std::make_heap(order_.begin(), order_.end(), later);
    corners.resize(keypoints_.size());
    std::size_t kept = 0;
    const std::vector<cv::Point2f> noReferences;
    const MinimumDistanceThinning thinning(noReferences, radius_, parameters_.maxTracks);
    for (auto end = order_.end(); end != order_.begin(); --end) {
      std::pop_heap(order_.begin(), end, later);
      if (!thinning.examine(keypoints_[*(end - 1)].pt, corners.data(), kept)) {
        break;
      }
    }
    corners.resize(kept);
  }

 private:
  std::vector<int> order_;
};

class GfttDetectorImpl final : public OpenCvFeatureDetector {
 public:
  GfttDetectorImpl(int width,
                   int height,
                   const odometry::TrackerParameters& parameters,
                   const cv::Mat* mask,
                   std::size_t cameraIndex,
                   cv::Ptr<cv::Feature2D> detector)
      : OpenCvFeatureDetector(
            width, height, parameters, mask, cameraIndex, std::move(detector), kGfttBorder, false) {
  }
};

cv::Ptr<cv::Feature2D> createGftt(int width,
                                  int height,
                                  const odometry::TrackerParameters& parameters) {
  cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create();
  gftt->setMaxFeatures(parameters.maxTracks);
  gftt->setQualityLevel(parameters.gfttQualityLevel);
  gftt->setMinDistance(std::min(width, height) / kReferenceImageSide * parameters.gfttMinDistance);
  gftt->setBlockSize(parameters.gfttBlockSize);
  gftt->setHarrisDetector(false);
  gftt->setK(parameters.gfttK);
  return gftt;
}

}  // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::create(
    int width,
    int height,
    const odometry::TrackerParameters& parameters,
    const cv::Mat* mask,
    std::size_t cameraIndex) {
  if (parameters.featureDetector == "FAST") {
    return createFastDetector(width, height, parameters, mask, cameraIndex);
  }
  if (parameters.featureDetector == "GFTT") {
    return createGfttDetector(width, height, parameters, mask, cameraIndex);
  }
  throw std::runtime_error(util::format("featureDetector is `%s`; use FAST or GFTT",
                                        parameters.featureDetector.c_str()));
}

std::unique_ptr<FeatureDetector> createFastDetector(int width,
                                                    int height,
                                                    const odometry::TrackerParameters& parameters,
                                                    const cv::Mat* mask,
                                                    std::size_t cameraIndex) {
  return std::make_unique<FastDetectorImpl>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> createGfttDetector(int width,
                                                    int height,
                                                    const odometry::TrackerParameters& parameters,
                                                    const cv::Mat* mask,
                                                    std::size_t cameraIndex) {
  return std::make_unique<GfttDetectorImpl>(
      width, height, parameters, mask, cameraIndex, createGftt(width, height, parameters));
}

void selectByMinimumDistance(std::vector<cv::Point2f>& points,
                             const std::vector<cv::Point2f>& others,
                             int radius,
                             int cap) {
  const MinimumDistanceThinning thinning(others, radius, cap);
  std::size_t kept = 0;
  for (const cv::Point2f& candidate : points) {
    // Kept points are written at or before the candidate read.
    if (!thinning.examine(candidate, points.data(), kept)) {
      break;
    }
  }
  points.resize(kept);
}

}  // namespace tracker
