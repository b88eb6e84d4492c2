#include "tracker/subpixel_refinement.hpp"

#include "codegen/parameters.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace tracker {

namespace {

// Corners are refined side by side, one per half of a vector register. Each corner's sums are
// still formed by the same operations in the same order as cv::cornerSubPix forms them, so every
// corner ends exactly where OpenCV's refinement puts it.
constexpr int kLanes = 2;
// cv::cornerSubPix caps the iteration count there.
constexpr int kIterationCap = 100;

using Float2 = float __attribute__((vector_size(kLanes * sizeof(float))));
using Double2 = double __attribute__((vector_size(kLanes * sizeof(double))));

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
  explicit SubpixelRefinerImpl(const odometry::TrackerParameters& parameters)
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
    samples_.assign(static_cast<std::size_t>(patch_ * patch_ * kLanes), 0.0f);
    border_.resize(static_cast<std::size_t>(patch_ * patch_));
    upper_.resize(patch_ + 1);
    lower_.resize(patch_ + 1);
    products_.resize(patch_);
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
    // OpenCV's arithmetic for an 8-bit patch inside the image: each pixel's right half of the
    // bilinear sum is computed once and, scaled, serves as the left half of the next pixel.
    const float ax = std::max(corner.x - x0, 0.0001f);
    const float ay = corner.y - y0;
    const float weightRight = ax * (1.0f - ay);
    const float weightRightBelow = ax * ay;
    const float weightAbove = 1.0f - ay;
    const double leftFromRight = (1.0 - ax) / ax;
    const std::size_t stride = image.step;
    const uchar* source = image.ptr(y0) + x0;
    float* above = upper_.data();
    float* below = lower_.data();
    float* right = products_.data();
    for (int j = 0; j <= patch_; ++j) above[j] = source[j];
    for (int r = 0; r < patch_; ++r, source += stride, out += patch_ * kLanes) {
      for (int j = 0; j <= patch_; ++j) below[j] = source[stride + j];
      for (int j = 0; j < patch_; ++j) {
        right[j] = weightRight * above[j + 1] + weightRightBelow * below[j + 1];
      }
      out[0] = (1 - ax) * (weightAbove * above[0] + ay * below[0]) + right[0];
      for (int j = 1; j < patch_; ++j) {
        out[j * kLanes] = static_cast<float>(right[j - 1] * leftFromRight) + right[j];
      }
      std::swap(above, below);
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

  const odometry::TrackerParameters& parameters_;
  // The half window the buffers below are made for.
  int halfWindow_ = 0;
  int window_ = 0;
  // The sampled patch's side.
  int patch_ = 0;
  // Gaussian weight of each window pixel, row by row.
  std::vector<double> weights_;
  // Each lane's latest patch, the lanes' values of a pixel side by side.
  std::vector<float> samples_;
  // Scratch of the sampling: a patch over the border; two image rows; a row's right halves.
  std::vector<float> border_;
  std::vector<float> upper_;
  std::vector<float> lower_;
  std::vector<float> products_;
};

}  // namespace

std::unique_ptr<SubpixelRefiner> SubpixelRefiner::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<SubpixelRefinerImpl>(parameters);
}

}  // namespace tracker
