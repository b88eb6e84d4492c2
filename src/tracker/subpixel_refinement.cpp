#include "tracker/subpixel_refinement.hpp"

#include "codegen/tracker_optical_flow_parameters.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace tracker {

namespace {

// Corners are refined side by side, one per half of a vector register. Each corner's sums are
// still formed by the same operations in the same order as cv::cornerSubPix forms them, so every
// corner ends exactly where OpenCV's refinement puts it.
constexpr int kLanes = 2;
// cv::cornerSubPix caps the iteration count there.
constexpr int kIterationCap = 100;
// Each lane samples from a single-precision copy of the image around its corner, this many pixels
// wider on every side than a patch: refinement moves most corners by less.
constexpr int kRegionMargin = 3;
// Sampling works on this many pixels of a row at a time.
constexpr int kChunk = 4;

using Float2 = float __attribute__((vector_size(kLanes * sizeof(float))));
using Double2 = double __attribute__((vector_size(kLanes * sizeof(double))));
using Float4 = float __attribute__((vector_size(kChunk * sizeof(float))));

// A corner being refined.
struct Lane {
  std::size_t point = 0;
  cv::Point2f start;
  cv::Point2f current;
  int iterations = 0;
  bool busy = false;
};

bool inside(const cv::Mat& image, const cv::Point2f& p) {
  return p.x >= 0.0f && p.x < static_cast<float>(image.cols) && p.y >= 0.0f &&
         p.y < static_cast<float>(image.rows);
}

class SubpixelRefinerImpl final : public SubpixelRefiner {
 public:
  explicit SubpixelRefinerImpl(const odometry::TrackerOpticalFlowParameters& parameters)
      : parameters_(parameters) {}

  void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) override {
    if (points.empty()) {
      return;
    }
    const int halfWindow = parameters_.subPixWindowSize;
    CV_Assert(image.type() == CV_8UC1);
    CV_Assert(halfWindow > 0);
    CV_Assert(image.cols >= 2 * halfWindow + 5 && image.rows >= 2 * halfWindow + 5);
    prepare(halfWindow);
    const int maxIterations = std::min(parameters_.subPixMaxIter, kIterationCap);
    const double epsilon = std::max(parameters_.subPixEpsilon, 0.0);
    const double squaredEpsilon = epsilon * epsilon;

    // The copies were made from an earlier image.
    for (Region& region : regions_) region.width = region.height = 0;

    Lane lanes[kLanes];
    std::size_t next = 0;
    int busy = 0;
    const auto load = [&](Lane& lane) {
      lane.busy = next < points.size();
      if (!lane.busy) return;
      lane.point = next;
      lane.start = lane.current = points[next];
      lane.iterations = 0;
      ++next;
      ++busy;
    };
    for (Lane& lane : lanes) load(lane);
    while (busy > 0) {
      for (int l = 0; l < kLanes; ++l) {
        if (lanes[l].busy) sample(image, lanes[l].current, l);
      }
      // A lane without a corner sums what it sampled last; nothing reads it.
      Double2 a = {}, b = {}, c = {}, bb1 = {}, bb2 = {};
      accumulate(a, b, c, bb1, bb2);
      for (int l = 0; l < kLanes; ++l) {
        Lane& lane = lanes[l];
        if (!lane.busy) continue;
        if (!advance(
                image, a[l], b[l], c[l], bb1[l], bb2[l], maxIterations, squaredEpsilon, lane)) {
          continue;
        }
        // A corner that wandered further than the half window did not converge, and one pushed out
        // of the image would be useless for tracking: either keeps its detected position.
        cv::Point2f refined = lane.current;
        if (std::fabs(refined.x - lane.start.x) > halfWindow ||
            std::fabs(refined.y - lane.start.y) > halfWindow || !inside(image, refined)) {
          refined = lane.start;
        }
        points[lane.point] = refined;
        --busy;
        load(lane);
      }
    }
  }

 private:
  // Sizes the buffers and computes the Gaussian weights for a half window.
  void prepare(int halfWindow) {
    if (halfWindow == halfWindow_) return;
    halfWindow_ = halfWindow;
    window_ = 2 * halfWindow + 1;
    // The gradient needs one more pixel on every side.
    patch_ = window_ + 2;
    weights_.resize(static_cast<std::size_t>(window_ * window_));
    for (int i = 0; i < window_; ++i) {
      const float y = static_cast<float>(i - halfWindow) / halfWindow;
      const float vy = std::exp(-y * y);
      for (int j = 0; j < window_; ++j) {
        const float x = static_cast<float>(j - halfWindow) / halfWindow;
        weights_[i * window_ + j] = static_cast<float>(vy * std::exp(-x * x));
      }
    }
    // The last row's last chunk runs past the patch.
    samples_.assign(static_cast<std::size_t>((patch_ * patch_ + kChunk) * kLanes), 0.0f);
    border_.resize(static_cast<std::size_t>(patch_ * patch_));
    chunks_ = (patch_ + kChunk - 1) / kChunk;
    regionSide_ = patch_ + 1 + 2 * kRegionMargin;
    // Chunks read up to a chunk past a region's last row.
    for (Region& region : regions_) {
      region.pixels.assign(static_cast<std::size_t>(regionSide_ * regionSide_ + kChunk), 0.0f);
    }
  }

  // Copies the image around the patch whose top left pixel is (x0, y0) into lane `lane`'s region.
  void copyRegion(const cv::Mat& image, int x0, int y0, int lane) {
    Region& region = regions_[lane];
    region.width = std::min(regionSide_, image.cols);
    region.height = std::min(regionSide_, image.rows);
    region.x = std::clamp(x0 - kRegionMargin, 0, image.cols - region.width);
    region.y = std::clamp(y0 - kRegionMargin, 0, image.rows - region.height);
    for (int r = 0; r < region.height; ++r) {
      const uchar* source = image.ptr(region.y + r) + region.x;
      float* copy = region.pixels.data() + r * regionSide_;
      for (int j = 0; j < region.width; ++j) copy[j] = source[j];
    }
  }

  // The patch around `centre` into lane `lane` of the samples, as cv::getRectSubPix samples it.
  void sample(const cv::Mat& image, const cv::Point2f& centre, int lane) {
    float* out = samples_.data() + lane;
    const float half = (patch_ - 1) * 0.5f;
    const cv::Point2f corner(centre.x - half, centre.y - half);
    const int x0 = static_cast<int>(std::floor(corner.x));
    const int y0 = static_cast<int>(std::floor(corner.y));
    if (!(x0 >= 0 && x0 + patch_ < image.cols && y0 >= 0 && y0 + patch_ < image.rows)) {
      // Patches that reach over the border are rare: OpenCV's replicated border samples them.
      cv::Mat patch(patch_, patch_, CV_32FC1, border_.data());
      cv::getRectSubPix(image, cv::Size(patch_, patch_), centre, patch, CV_32F);
      for (int q = 0; q < patch_ * patch_; ++q) out[q * kLanes] = border_[q];
      return;
    }
    Region& region = regions_[lane];
    if (!(x0 >= region.x && y0 >= region.y && x0 + patch_ < region.x + region.width &&
          y0 + patch_ < region.y + region.height)) {
      copyRegion(image, x0, y0, lane);
    }
    // OpenCV's arithmetic for an 8-bit patch inside the image: each pixel's right half of the
    // bilinear sum is computed once and, scaled, serves as the left half of the next pixel.
    const float ax = std::max(corner.x - x0, 0.0001f);
    const float ay = corner.y - y0;
    const float weightRight = ax * (1.0f - ay);
    const float weightRightBelow = ax * ay;
    const float weightAbove = 1.0f - ay;
    const double leftFromRight = (1.0 - ax) / ax;
    const float* above = region.pixels.data() + (y0 - region.y) * regionSide_ + (x0 - region.x);
    for (int r = 0; r < patch_; ++r, above += regionSide_, out += patch_ * kLanes) {
      const float* below = above + regionSide_;
      const float firstLeft = (1 - ax) * (weightAbove * above[0] + ay * below[0]);
      // The right halves of the chunk before, the last of which is the next pixel's left half.
      Float4 before = {0.0f, 0.0f, 0.0f, firstLeft};
      for (int q = 0; q < chunks_ * kChunk; q += kChunk) {
        Float4 top, bottom;
        std::memcpy(&top, above + q + 1, sizeof top);
        std::memcpy(&bottom, below + q + 1, sizeof bottom);
        const Float4 right = weightRight * top + weightRightBelow * bottom;
        const Float4 left = __builtin_shufflevector(before, right, 3, 4, 5, 6);
        const Double2 low =
            __builtin_convertvector(__builtin_shufflevector(left, left, 0, 1), Double2);
        const Double2 high =
            __builtin_convertvector(__builtin_shufflevector(left, left, 2, 3), Double2);
        const Float2 lowLeft = __builtin_convertvector(low * leftFromRight, Float2);
        const Float2 highLeft = __builtin_convertvector(high * leftFromRight, Float2);
        const Float4 value = __builtin_shufflevector(lowLeft, highLeft, 0, 1, 2, 3) + right;
        // A row's last chunk runs past it into the next row, which is written after it.
        float* pixel = out + q * kLanes;
        for (int e = 0; e < kChunk; ++e) pixel[e * kLanes] = value[e];
        // The first pixel's left half is not a scaled right half.
        if (q == 0) pixel[0] = firstLeft + right[0];
        before = right;
      }
    }
  }

  // Every lane's weighted gradient sums over the window, in cv::cornerSubPix's order: a, b and c
  // are the structure tensor, (bb1, bb2) the tensor applied to the pixel offsets.
  void accumulate(Double2& a, Double2& b, Double2& c, Double2& bb1, Double2& bb2) const {
    const int row = patch_ * kLanes;
    for (int i = 0, k = 0; i < window_; ++i) {
      const double py = i - halfWindow_;
      const float* centre = samples_.data() + ((i + 1) * patch_ + 1) * kLanes;
      for (int j = 0; j < window_; ++j, ++k, centre += kLanes) {
        const double m = weights_[k];
        const double px = j - halfWindow_;
        Float2 left, right, up, down;
        std::memcpy(&left, centre - kLanes, sizeof left);
        std::memcpy(&right, centre + kLanes, sizeof right);
        std::memcpy(&up, centre - row, sizeof up);
        std::memcpy(&down, centre + row, sizeof down);
        const Double2 gx = __builtin_convertvector(right - left, Double2);
        const Double2 gy = __builtin_convertvector(down - up, Double2);
        const Double2 gxx = gx * gx * m;
        const Double2 gxy = gx * gy * m;
        const Double2 gyy = gy * gy * m;
        a += gxx;
        b += gxy;
        c += gyy;
        bb1 += gxx * px + gxy * py;
        bb2 += gxy * px + gyy * py;
      }
    }
  }

  // One Newton step of `lane` from its sums; true when its refinement ends.
  static bool advance(const cv::Mat& image,
                      double a,
                      double b,
                      double c,
                      double bb1,
                      double bb2,
                      int maxIterations,
                      double squaredEpsilon,
                      Lane& lane) {
    const double det = a * c - b * b;
    if (std::fabs(det) <= DBL_EPSILON * DBL_EPSILON) return true;
    const double scale = 1.0 / det;
    const cv::Point2f previous = lane.current;
    lane.current.x = static_cast<float>(previous.x + c * scale * bb1 - b * scale * bb2);
    lane.current.y = static_cast<float>(previous.y - b * scale * bb1 + a * scale * bb2);
    const cv::Point2f move = lane.current - previous;
    const double squaredMove = move.x * move.x + move.y * move.y;
    if (!inside(image, lane.current)) return true;
    return ++lane.iterations >= maxIterations || squaredMove <= squaredEpsilon;
  }

  const odometry::TrackerOpticalFlowParameters& parameters_;
  // The half window the buffers below are made for.
  int halfWindow_ = 0;
  int window_ = 0;
  // The sampled patch's side.
  int patch_ = 0;
  // Gaussian weight of each window pixel, row by row.
  std::vector<double> weights_;
  // Each lane's latest patch, the lanes' values of a pixel side by side.
  std::vector<float> samples_;
  // Each lane's copy of the image around its corner; (x, y) is its top left pixel in the image.
  struct Region {
    std::vector<float> pixels;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Region regions_[kLanes];
  int regionSide_ = 0;
  // A patch row's chunks.
  int chunks_ = 0;
  // A patch over the border.
  std::vector<float> border_;
};

}  // namespace

std::unique_ptr<SubpixelRefiner> SubpixelRefiner::create(
    const odometry::TrackerOpticalFlowParameters& parameters) {
  return std::make_unique<SubpixelRefinerImpl>(parameters);
}

}  // namespace tracker
