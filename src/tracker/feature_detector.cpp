#include "tracker/feature_detector.hpp"

#include "codegen/tracker_detector_parameters.hpp"
#include "tracker/fast_corners.hpp"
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
// Pixels beyond a GFTT block of `gfttBlockSize` around the mask's allowed region that GFTT reads
// to judge a pixel inside it: its Sobel derivatives and suppression. Detecting in the region grown
// by this and the block finds exactly the corners that detecting in the whole image finds there.
constexpr int kGfttReach = 8;
// The detectors never report a corner this close to the image border: FAST's circle must fit in
// the image, and GFTT skips the outermost rows and columns.
constexpr int kFastBorder = 3;
constexpr int kGfttBorder = 1;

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
// the existing features, and the detector run on it.
class MaskedFeatureDetector : public FeatureDetector {
 public:
  // `border` and `margin` as detectionRegion takes them, for the detector's reach.
  MaskedFeatureDetector(int width,
                        int height,
                        const odometry::TrackerDetectorParameters& parameters,
                        const cv::Mat* mask,
                        std::size_t cameraIndex,
                        int border,
                        int margin)
      : parameters_(parameters),
        cameraIndex_(cameraIndex),
        saveMask_(parameters.saveFeatureDetectorMask) {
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
    region_ = detectionRegion(baseMask_, border, margin);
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
    // The image must have the mask's size, as it must for OpenCV's whole-picture detection.
    CV_Assert(image.size() == workingMask_.size());
    findKeypoints(image);
  }

  // Fills `keypoints_` with the corners of `image` (the mask's size) that `workingMask_` allows,
  // looking in `region_`.
  virtual void findKeypoints(const cv::Mat& image) = 0;

  const odometry::TrackerDetectorParameters& parameters_;
  int radius_ = 0;
  std::vector<cv::KeyPoint> keypoints_;
  cv::Mat workingMask_;
  // Where detection can find corners: the allowed part of the mask and the detector's reach.
  cv::Rect region_;

 private:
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

  cv::Mat baseMask_;
  std::size_t cameraIndex_;
  bool saveMask_;
};

class FastDetectorImpl final : public MaskedFeatureDetector {
 public:
  FastDetectorImpl(int width,
                   int height,
                   const odometry::TrackerDetectorParameters& parameters,
                   const cv::Mat* mask,
                   std::size_t cameraIndex)
      // FastCorners reads around the allowed pixels by itself.
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex, kFastBorder, 0) {}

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

  void findKeypoints(const cv::Mat& image) override {
    // cv::FastFeatureDetector's conversion of a colour picture.
    const cv::Mat* grey = &image;
    if (image.type() != CV_8UC1) {
      cv::cvtColor(image, grey_, cv::COLOR_BGR2GRAY);
      grey = &grey_;
    }
    fastCorners_.find(*grey, workingMask_, region_, parameters_.fastThreshold, keypoints_);
  }

 private:
  FastCorners fastCorners_;
  cv::Mat grey_;
  std::vector<int> order_;
};

class GfttDetectorImpl final : public MaskedFeatureDetector {
 public:
  GfttDetectorImpl(int width,
                   int height,
                   const odometry::TrackerDetectorParameters& parameters,
                   const cv::Mat* mask,
                   std::size_t cameraIndex,
                   cv::Ptr<cv::Feature2D> detector)
      : MaskedFeatureDetector(width,
                              height,
                              parameters,
                              mask,
                              cameraIndex,
                              kGfttBorder,
                              kGfttReach + std::max(0, parameters.gfttBlockSize)),
        detector_(std::move(detector)) {}

 protected:
  void findKeypoints(const cv::Mat& image) override {
    if (region_.size() == workingMask_.size()) {
      detector_->detect(image, keypoints_, workingMask_);
      return;
    }
    detector_->detect(image(region_), keypoints_, workingMask_(region_));
    const cv::Point2f offset(static_cast<float>(region_.x), static_cast<float>(region_.y));
    for (cv::KeyPoint& keypoint : keypoints_) keypoint.pt += offset;
  }

 private:
  cv::Ptr<cv::Feature2D> detector_;
};

cv::Ptr<cv::Feature2D> createGftt(int width,
                                  int height,
                                  const odometry::TrackerDetectorParameters& parameters) {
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
    const odometry::TrackerDetectorParameters& parameters,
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

std::unique_ptr<FeatureDetector> createFastDetector(
    int width,
    int height,
    const odometry::TrackerDetectorParameters& parameters,
    const cv::Mat* mask,
    std::size_t cameraIndex) {
  return std::make_unique<FastDetectorImpl>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> createGfttDetector(
    int width,
    int height,
    const odometry::TrackerDetectorParameters& parameters,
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
