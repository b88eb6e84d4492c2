#include "tracker/lucas_kanade_flow.hpp"

#include <emmintrin.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

// OpenCV samples each window with 14-bit bilinear weights in integers (intensities keep 5
// fraction bits, derivatives none) and sums products of those integers in single precision: the
// columns of each group of 8 in four lanes of a vector register (lane k gets columns k and k + 4),
// the columns past the last whole group one by one, then the lanes as (0 + 2) + (1 + 3) added to
// the one-by-one sum. The sums round once they pass 2^24, so their order matters; it is kept here
// sum for sum. What differs is the layout: the window is sampled once per level into buffers
// whose groups hold their columns in lane order, image rows are read once per iteration for both
// window rows they touch, and no derivative is interleaved again.

namespace tracker {

namespace {

constexpr int kWeightBits = 14;
constexpr int kIntensityShift = kWeightBits - 5;
// Sums of products of window values back to the units OpenCV solves in.
constexpr float kSumScale = 1.0f / (1 << 20);
// The default `pyrLKWindowSize`, whose column layout is compiled in: the loops over a row's
// groups, chunks and last columns (unrolled by the pragmas below) then leave no branches. Other
// windows work their layout out at run time.
constexpr int kDefaultWindow = 11;
// Columns per group: the int16 lanes of a vector register.
constexpr int kLanes = 8;

int descale(int value, int bits) {
  return (value + (1 << (bits - 1))) >> bits;
}

// Where column x of a window row sits in the buffers: groups of 8 columns in the order
// 0 4 1 5 2 6 3 7, so that a pairwise multiply-add puts columns k and k + 4 into lane k.
int slot(int x) {
  const int k = x % kLanes;
  return x - k + (k < 4 ? 2 * k : 2 * k - 7);
}

struct Weights {
  int w00;
  int w01;
  int w10;
  int w11;
};

Weights bilinearWeights(float a, float b) {
  Weights w;
  w.w00 = cvRound((1.f - a) * (1.f - b) * (1 << kWeightBits));
  w.w01 = cvRound(a * (1.f - b) * (1 << kWeightBits));
  w.w10 = cvRound((1.f - a) * b * (1 << kWeightBits));
  w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
  return w;
}

// Pixel (x, y) of a level with `channels` values per pixel; it may lie in the padding.
template <typename T>
const T* pixel(const cv::Mat& level, int x, int y, int channels) {
  return reinterpret_cast<const T*>(level.data + static_cast<std::ptrdiff_t>(y) * level.step[0]) +
         static_cast<std::ptrdiff_t>(x) * channels;
}

// Whether reading `bytes` bytes from `start` stays inside the level's buffer.
bool inBuffer(const cv::Mat& level, const void* start, std::size_t bytes) {
  return static_cast<const uchar*>(start) + bytes <= level.datalimit;
}

void checkPadding(const cv::Mat& level, int window) {
  cv::Size whole;
  cv::Point offset;
  level.locateROI(whole, offset);
  CV_Assert(offset.x >= window && offset.y >= window &&
            offset.x + level.cols + window <= whole.width &&
            offset.y + level.rows + window <= whole.height);
}

// The coarsest level of a pyramid list and the distance between its images: 2 when each image is
// followed by its derivatives.
struct Layout {
  int levels;
  int step;
};

Layout layoutOf(const std::vector<cv::Mat>& pyramid) {
  Layout layout{static_cast<int>(pyramid.size()) - 1, 1};
  CV_Assert(layout.levels >= 0);
  if (layout.levels % 2 == 1 && pyramid[0].channels() * 2 == pyramid[1].channels() &&
      pyramid[1].depth() == CV_16S) {
    layout.step = 2;
    layout.levels /= 2;
  }
  return layout;
}

// A vector register's worth of data, for std::vector, which would drop __m128i's alignment.
struct Register {
  __m128i value;
};

__m128i* registers(std::vector<Register>& buffer) {
  return &buffer.data()->value;
}

const __m128i* registers(const std::vector<Register>& buffer) {
  return &buffer.data()->value;
}

__m128i weightPairs(int first, int second) {
  return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) |
                                         (static_cast<unsigned>(first) & 0xffffu)));
}

// Four bilinear sums, descaled by `Shift`, from the (pixel, right neighbour) pairs of a row and
// of the row below.
template <int Shift>
__m128i blend(__m128i above, __m128i below, __m128i top, __m128i bottom) {
  const __m128i round = _mm_set1_epi32(1 << (Shift - 1));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(above, top), round),
                                      _mm_madd_epi16(below, bottom)),
                        Shift);
}

// Columns 0-3 (`low`) and 4-7 (`high`), each fitting int16, as a group in slot order.
__m128i interleave(__m128i low, __m128i high) {
  return _mm_or_si128(_mm_and_si128(low, _mm_set1_epi32(0xffff)), _mm_slli_epi32(high, 16));
}

// The same for window intensities, which are never negative (bilinear sums of 8-bit pixels; the
// rounding constant outweighs a last weight that rounding might leave at -1), so `low` needs no
// masking.
__m128i interleaveIntensities(__m128i low, __m128i high) {
  return _mm_or_si128(low, _mm_slli_epi32(high, 16));
}

// (pixel, right neighbour) pairs of `kLanes * groups` pixels of an 8-bit row, two vectors of 4
// pairs per group; reads `kLanes * groups + 1` bytes.
void bytePairs(const uchar* row, int groups, __m128i* pairs) {
  const __m128i zero = _mm_setzero_si128();
  int g = 0;
#pragma GCC unroll 8
  for (; g + 2 <= groups; g += 2, row += 2 * kLanes, pairs += 4) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 1));
    const __m128i low = _mm_unpacklo_epi8(here, right);
    const __m128i high = _mm_unpackhi_epi8(here, right);
    pairs[0] = _mm_unpacklo_epi8(low, zero);
    pairs[1] = _mm_unpackhi_epi8(low, zero);
    pairs[2] = _mm_unpacklo_epi8(high, zero);
    pairs[3] = _mm_unpackhi_epi8(high, zero);
  }
  if (g < groups) {
    const __m128i both =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)),
                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 1)));
    pairs[0] = _mm_unpacklo_epi8(both, zero);
    pairs[1] = _mm_unpackhi_epi8(both, zero);
  }
}

class LucasKanadeFlowImpl final : public LucasKanadeFlow {
 public:
  void track(const std::vector<cv::Mat>& previous,
             const std::vector<cv::Mat>& next,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<unsigned char>& found,
             const LucasKanadeSettings& settings) override {
    CV_Assert(settings.maxLevel >= 0 && settings.window > 2);
    const std::size_t count = previousPoints.size();
    if (count == 0) {
      nextPoints.clear();
      found.clear();
      return;
    }
    useInitialFlow_ = settings.useInitialFlow;
    if (!useInitialFlow_) nextPoints.resize(count);
    CV_Assert(nextPoints.size() == count);
    found.assign(count, 1);

    const Layout previousLayout = layoutOf(previous);
    const Layout nextLayout = layoutOf(next);
    // Our pyramids always carry them; OpenCV would otherwise compute them on every call.
    CV_Assert(previousLayout.step == 2);
    const int maxLevel = std::min({settings.maxLevel, previousLayout.levels, nextLayout.levels});
    prepare(settings.window);
    maxIterations_ = std::min(std::max(settings.maxIterations, 0), 100);
    const double epsilon = std::min(std::max(settings.epsilon, 0.0), 10.0);
    squaredEpsilon_ = epsilon * epsilon;
    minEigThreshold_ = static_cast<float>(settings.minEigThreshold);

    for (int level = maxLevel; level >= 0; --level) {
      const cv::Mat& image = previous[level * 2];
      const cv::Mat& derivatives = previous[level * 2 + 1];
      const cv::Mat& target = next[level * nextLayout.step];
      CV_Assert(image.type() == CV_8UC1 && target.type() == CV_8UC1 &&
                derivatives.type() == CV_16SC2);
      CV_Assert(image.size() == target.size() && image.size() == derivatives.size());
      checkPadding(image, window_);
      checkPadding(derivatives, window_);
      checkPadding(target, window_);
      // The default window gets code with its column layout built in.
      const auto trackOne = window_ == kDefaultWindow
                                ? &LucasKanadeFlowImpl::trackPoint<kDefaultWindow>
                                : &LucasKanadeFlowImpl::trackPoint<0>;
      for (std::size_t i = 0; i < count; ++i) {
        (this->*trackOne)(image,
                          derivatives,
                          target,
                          level,
                          maxLevel,
                          previousPoints[i],
                          nextPoints[i],
                          found[i]);
      }
    }
  }

 private:
  void prepare(int window) {
    if (window == window_) return;
    window_ = window;
    halfWindow_ = cv::Point2f((window - 1) * 0.5f, (window - 1) * 0.5f);
    groups_ = (window + kLanes - 1) / kLanes;
    // Columns of the last group when the window does not fill it.
    const int tail = window % kLanes;
    chunks_ = (window + 3) / 4;
    const std::size_t size = static_cast<std::size_t>(window * groups_);
    intensities_.assign(size, Register{});
    gradientX_.assign(size, Register{});
    gradientY_.assign(size, Register{});
    // Pairs of every row the window reads: intensities, then derivatives.
    pairs_.assign(static_cast<std::size_t>((window + 1) * 2 * (groups_ + chunks_)), Register{});
    alignas(16) short mask[kLanes];
    for (int x = 0; x < kLanes; ++x) mask[slot(x)] = x < tail ? -1 : 0;
    tailMask_ =
        tail == 0 ? _mm_set1_epi16(-1) : _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  }

  template <int Window>
  void trackPoint(const cv::Mat& image,
                  const cv::Mat& derivatives,
                  const cv::Mat& target,
                  int level,
                  int maxLevel,
                  const cv::Point2f& start,
                  cv::Point2f& destination,
                  unsigned char& found) {
    const float scale = static_cast<float>(1.0 / (1 << level));
    cv::Point2f previousPoint = start * scale;
    cv::Point2f nextPoint;
    if (level == maxLevel) {
      nextPoint = useInitialFlow_ ? destination * scale : previousPoint;
    } else {
      nextPoint = destination * 2.f;
    }
    destination = nextPoint;

    previousPoint -= halfWindow_;
    const cv::Point origin(cvFloor(previousPoint.x), cvFloor(previousPoint.y));
    if (origin.x < -window_ || origin.x >= image.cols || origin.y < -window_ ||
        origin.y >= image.rows) {
      if (level == 0) found = 0;
      return;
    }
    samplePrevious<Window>(image,
                           derivatives,
                           origin,
                           bilinearWeights(previousPoint.x - origin.x, previousPoint.y - origin.y));
    float a11, a12, a22;
    gradientMatrix<Window>(a11, a12, a22);
    float determinant = a11 * a22 - a12 * a12;
    const float minEig = (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.f * a12 * a12)) /
                         (2 * window_ * window_);
    if (minEig < minEigThreshold_ || determinant < FLT_EPSILON) {
      if (level == 0) found = 0;
      return;
    }
    determinant = 1.f / determinant;

    nextPoint -= halfWindow_;
    cv::Point2f previousDelta;
    for (int j = 0; j < maxIterations_; ++j) {
      const cv::Point corner(cvFloor(nextPoint.x), cvFloor(nextPoint.y));
      if (corner.x < -window_ || corner.x >= target.cols || corner.y < -window_ ||
          corner.y >= target.rows) {
        if (level == 0) found = 0;
        break;
      }
      float b1, b2;
      mismatch<Window>(
          target, corner, bilinearWeights(nextPoint.x - corner.x, nextPoint.y - corner.y), b1, b2);
      const cv::Point2f delta((a12 * b2 - a22 * b1) * determinant,
                              (a12 * b1 - a11 * b2) * determinant);
      nextPoint += delta;
      destination = nextPoint + halfWindow_;
      if (delta.ddot(delta) <= squaredEpsilon_) break;
      if (j > 0 && std::abs(delta.x + previousDelta.x) < 0.01 &&
          std::abs(delta.y + previousDelta.y) < 0.01) {
        destination -= delta * 0.5f;
        break;
      }
      previousDelta = delta;
    }
  }

  // The previous image's window with top left pixel `origin` (plus the fraction the weights
  // carry): intensities and derivatives, in slot order. Columns past the window hold zero
  // derivatives.
  template <int Window>
  void samplePrevious(const cv::Mat& image,
                      const cv::Mat& derivatives,
                      const cv::Point& origin,
                      const Weights& w) {
    // Vector reads run past the window's right edge on every row, the row below it included.
    if (inBuffer(
            image, pixel<uchar>(image, origin.x, origin.y + window_, 1), groups_ * kLanes + 1) &&
        inBuffer(derivatives,
                 pixel<short>(derivatives, origin.x, origin.y + window_, 2),
                 (8 * chunks_ + 2) * sizeof(short))) {
      samplePreviousVector<Window>(image, derivatives, origin, w);
      return;
    }
    for (int y = 0; y < window_; ++y) {
      const uchar* source = pixel<uchar>(image, origin.x, origin.y + y, 1);
      const uchar* below = source + image.step[0];
      const short* gradient = pixel<short>(derivatives, origin.x, origin.y + y, 2);
      const short* gradientBelow = reinterpret_cast<const short*>(
          reinterpret_cast<const uchar*>(gradient) + derivatives.step[0]);
      short* intensities = reinterpret_cast<short*>(registers(intensities_) + y * groups_);
      short* gradientX = reinterpret_cast<short*>(registers(gradientX_) + y * groups_);
      short* gradientY = reinterpret_cast<short*>(registers(gradientY_) + y * groups_);
      for (int x = 0; x < groups_ * kLanes; ++x) {
        const int at = slot(x);
        if (x >= window_) {
          intensities[at] = gradientX[at] = gradientY[at] = 0;
          continue;
        }
        intensities[at] = static_cast<short>(descale(
            source[x] * w.w00 + source[x + 1] * w.w01 + below[x] * w.w10 + below[x + 1] * w.w11,
            kIntensityShift));
        gradientX[at] = static_cast<short>(
            descale(gradient[2 * x] * w.w00 + gradient[2 * x + 2] * w.w01 +
                        gradientBelow[2 * x] * w.w10 + gradientBelow[2 * x + 2] * w.w11,
                    kWeightBits));
        gradientY[at] = static_cast<short>(
            descale(gradient[2 * x + 1] * w.w00 + gradient[2 * x + 3] * w.w01 +
                        gradientBelow[2 * x + 1] * w.w10 + gradientBelow[2 * x + 3] * w.w11,
                    kWeightBits));
      }
    }
  }

  template <int Window>
  void samplePreviousVector(const cv::Mat& image,
                            const cv::Mat& derivatives,
                            const cv::Point& origin,
                            const Weights& w) {
    const int window = Window > 0 ? Window : window_;
    const int groups = (window + kLanes - 1) / kLanes;
    const int wholeGroups = window / kLanes;
    const int tail = window % kLanes;
    const int chunks = (window + 3) / 4;
    const __m128i top = weightPairs(w.w00, w.w01);
    const __m128i bottom = weightPairs(w.w10, w.w11);
    const int intensityPairs = 2 * groups;
    const int rowPairs = 2 * (groups + chunks);
    // Each row's pairs once: the window's rows and the row below the last.
    for (int r = 0; r <= window; ++r) {
      __m128i* pairs = registers(pairs_) + r * rowPairs;
      bytePairs(pixel<uchar>(image, origin.x, origin.y + r, 1), groups, pairs);
      // Derivative pairs ((x, y) of a pixel beside those of its right neighbour), 4 pixels in
      // two vectors.
      const short* gradient = pixel<short>(derivatives, origin.x, origin.y + r, 2);
#pragma GCC unroll 8
      for (int c = 0; c < chunks; ++c) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gradient + 8 * c));
        const __m128i right =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(gradient + 8 * c + 2));
        pairs[intensityPairs + 2 * c] = _mm_unpacklo_epi16(here, right);
        pairs[intensityPairs + 2 * c + 1] = _mm_unpackhi_epi16(here, right);
      }
    }
    for (int y = 0; y < window; ++y) {
      const __m128i* above = registers(pairs_) + y * rowPairs;
      const __m128i* below = above + rowPairs;
      __m128i* intensities = registers(intensities_) + y * groups;
      __m128i* gradientX = registers(gradientX_) + y * groups;
      __m128i* gradientY = registers(gradientY_) + y * groups;
#pragma GCC unroll 8
      for (int g = 0; g < groups; ++g) {
        const __m128i low = blend<kIntensityShift>(above[2 * g], below[2 * g], top, bottom);
        intensities[g] =
            g == wholeGroups && tail <= 4
                ? low
                : interleaveIntensities(
                      low, blend<kIntensityShift>(above[2 * g + 1], below[2 * g + 1], top, bottom));
      }
      // Columns (x, y) of 4 pixels per chunk, as x and y of each.
      __m128i x4[2];
      __m128i y4[2];
#pragma GCC unroll 8
      for (int c = 0; c < chunks; ++c) {
        const int p = intensityPairs + 2 * c;
        const __m128i low = _mm_shuffle_epi32(blend<kWeightBits>(above[p], below[p], top, bottom),
                                              _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i high = _mm_shuffle_epi32(
            blend<kWeightBits>(above[p + 1], below[p + 1], top, bottom), _MM_SHUFFLE(3, 1, 2, 0));
        x4[c % 2] = _mm_unpacklo_epi64(low, high);
        y4[c % 2] = _mm_unpackhi_epi64(low, high);
        if (c % 2 == 1 || c + 1 == chunks) {
          if (c % 2 == 0) x4[1] = y4[1] = _mm_setzero_si128();
          const int g = c / 2;
          const __m128i mask = g < wholeGroups ? _mm_set1_epi16(-1) : tailMask_;
          gradientX[g] = _mm_and_si128(interleave(x4[0], x4[1]), mask);
          gradientY[g] = _mm_and_si128(interleave(y4[0], y4[1]), mask);
        }
      }
    }
  }

  // The window's gradient matrix [a11 a12; a12 a22], in OpenCV's units and order: in the lanes
  // each group adds its columns 0-3 first, then 4-7.
  template <int Window>
  void gradientMatrix(float& a11, float& a12, float& a22) const {
    const int window = Window > 0 ? Window : window_;
    const int groups = (window + kLanes - 1) / kLanes;
    const int wholeGroups = window / kLanes;
    const int tail = window % kLanes;
    __m128 lanes11 = _mm_setzero_ps();
    __m128 lanes12 = _mm_setzero_ps();
    __m128 lanes22 = _mm_setzero_ps();
    float sum11 = 0.f, sum12 = 0.f, sum22 = 0.f;
    for (int y = 0; y < window; ++y) {
#pragma GCC unroll 8
      for (int g = 0; g < wholeGroups; ++g) {
        const __m128i gx = registers(gradientX_)[y * groups + g];
        const __m128i gy = registers(gradientY_)[y * groups + g];
        // Even slots hold columns 0-3, odd slots columns 4-7.
        const __m128 xLow = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(gx, 16), 16));
        const __m128 yLow = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(gy, 16), 16));
        const __m128 xHigh = _mm_cvtepi32_ps(_mm_srai_epi32(gx, 16));
        const __m128 yHigh = _mm_cvtepi32_ps(_mm_srai_epi32(gy, 16));
        lanes22 = _mm_add_ps(_mm_mul_ps(yLow, yLow), lanes22);
        lanes12 = _mm_add_ps(_mm_mul_ps(xLow, yLow), lanes12);
        lanes11 = _mm_add_ps(_mm_mul_ps(xLow, xLow), lanes11);
        lanes22 = _mm_add_ps(_mm_mul_ps(yHigh, yHigh), lanes22);
        lanes12 = _mm_add_ps(_mm_mul_ps(xHigh, yHigh), lanes12);
        lanes11 = _mm_add_ps(_mm_mul_ps(xHigh, xHigh), lanes11);
      }
      if (tail == 0) continue;
      if (tail <= 4) {
        // Columns 0-3 of the last group pair with its zero padding: one product per lane.
        const __m128i gx = registers(gradientX_)[y * groups + wholeGroups];
        const __m128i gy = registers(gradientY_)[y * groups + wholeGroups];
        alignas(16) float products11[4];
        alignas(16) float products12[4];
        alignas(16) float products22[4];
        _mm_store_ps(products11, _mm_cvtepi32_ps(_mm_madd_epi16(gx, gx)));
        _mm_store_ps(products12, _mm_cvtepi32_ps(_mm_madd_epi16(gx, gy)));
        _mm_store_ps(products22, _mm_cvtepi32_ps(_mm_madd_epi16(gy, gy)));
#pragma GCC unroll 4
        for (int k = 0; k < tail; ++k) {
          sum11 += products11[k];
          sum12 += products12[k];
          sum22 += products22[k];
        }
        continue;
      }
      const short* gx = reinterpret_cast<const short*>(registers(gradientX_) + y * groups);
      const short* gy = reinterpret_cast<const short*>(registers(gradientY_) + y * groups);
      for (int x = wholeGroups * kLanes; x < window; ++x) {
        const int at = slot(x);
        sum11 += static_cast<float>(gx[at] * gx[at]);
        sum12 += static_cast<float>(gx[at] * gy[at]);
        sum22 += static_cast<float>(gy[at] * gy[at]);
      }
    }
    a11 = (sum11 + combine(lanes11)) * kSumScale;
    a12 = (sum12 + combine(lanes12)) * kSumScale;
    a22 = (sum22 + combine(lanes22)) * kSumScale;
  }

  // OpenCV's last step of a sum: its lanes as (0 + 2) + (1 + 3).
  static float combine(__m128 lanes) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    return (l[0] + l[2]) + (l[1] + l[3]);
  }

  // The sums of the intensity difference (next minus previous window) times each derivative, in
  // OpenCV's units, for the next window with top left pixel `corner`.
  template <int Window>
  void mismatch(
      const cv::Mat& target, const cv::Point& corner, const Weights& w, float& b1, float& b2) {
    // Vector reads run past the window's right edge on every row, the row below it included.
    if (!inBuffer(
            target, pixel<uchar>(target, corner.x, corner.y + window_, 1), groups_ * kLanes + 1)) {
      mismatchAtBufferEnd(target, corner, w, b1, b2);
    } else {
      mismatchVector<Window>(target, corner, w, b1, b2);
    }
  }

  template <int Window>
  void mismatchVector(
      const cv::Mat& target, const cv::Point& corner, const Weights& w, float& b1, float& b2) {
    const int window = Window > 0 ? Window : window_;
    const int groups = (window + kLanes - 1) / kLanes;
    const int wholeGroups = window / kLanes;
    const int tail = window % kLanes;
    const __m128i top = weightPairs(w.w00, w.w01);
    const __m128i bottom = weightPairs(w.w10, w.w11);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(target.step[0]);
    const uchar* row = pixel<uchar>(target, corner.x, corner.y, 1);
    __m128 lanesX = _mm_setzero_ps();
    __m128 lanesY = _mm_setzero_ps();
    float sumX = 0.f, sumY = 0.f;
    alignas(16) float productsX[kLanes];
    alignas(16) float productsY[kLanes];
    const __m128i* intensities = registers(intensities_);
    const __m128i* gradientX = registers(gradientX_);
    const __m128i* gradientY = registers(gradientY_);
    const auto addRow = [&](const __m128i* above, const __m128i* below) {
#pragma GCC unroll 8
      for (int g = 0; g < groups; ++g, ++intensities, ++gradientX, ++gradientY) {
        const __m128i low = blend<kIntensityShift>(above[2 * g], below[2 * g], top, bottom);
        // A last group of at most 4 columns leaves columns 4-7 as padding, whose products with
        // zero derivatives vanish whatever they hold.
        const __m128i next =
            g == wholeGroups && tail <= 4
                ? low
                : interleaveIntensities(
                      low, blend<kIntensityShift>(above[2 * g + 1], below[2 * g + 1], top, bottom));
        const __m128i difference = _mm_sub_epi16(next, *intensities);
        if (g < wholeGroups) {
          lanesX = _mm_add_ps(lanesX, _mm_cvtepi32_ps(_mm_madd_epi16(difference, *gradientX)));
          lanesY = _mm_add_ps(lanesY, _mm_cvtepi32_ps(_mm_madd_epi16(difference, *gradientY)));
          continue;
        }
        // The last columns, one product at a time: with at most 4 of them, columns 0-3 of the
        // group pair with the zero padding in columns 4-7.
        if (tail <= 4) {
          _mm_store_ps(productsX, _mm_cvtepi32_ps(_mm_madd_epi16(difference, *gradientX)));
          _mm_store_ps(productsY, _mm_cvtepi32_ps(_mm_madd_epi16(difference, *gradientY)));
        } else {
          const __m128i even = _mm_set1_epi32(0xffff);
          const auto products = [&](__m128i gradient, float* out) {
            _mm_store_ps(
                out, _mm_cvtepi32_ps(_mm_madd_epi16(difference, _mm_and_si128(gradient, even))));
            _mm_store_ps(
                out + 4,
                _mm_cvtepi32_ps(_mm_madd_epi16(difference, _mm_andnot_si128(even, gradient))));
          };
          products(*gradientX, productsX);
          products(*gradientY, productsY);
        }
#pragma GCC unroll 8
        for (int k = 0; k < tail; ++k) {
          sumX += productsX[k];
          sumY += productsY[k];
        }
      }
    };
    if constexpr (Window > 0) {
      // Arrays of a fixed size, which the compiler may keep in registers.
      constexpr int kPairs = 2 * ((Window + kLanes - 1) / kLanes);
      __m128i above[kPairs];
      __m128i below[kPairs];
      bytePairs(row, groups, above);
      for (int y = 0; y < window; ++y) {
        row += step;
        bytePairs(row, groups, below);
        addRow(above, below);
#pragma GCC unroll 8
        for (int k = 0; k < kPairs; ++k) above[k] = below[k];
      }
    } else {
      __m128i* above = registers(pairs_);
      __m128i* below = above + 2 * groups;
      bytePairs(row, groups, above);
      for (int y = 0; y < window; ++y) {
        row += step;
        bytePairs(row, groups, below);
        addRow(above, below);
        std::swap(above, below);
      }
    }
    b1 = (sumX + combinePairs(lanesX)) * kSumScale;
    b2 = (sumY + combinePairs(lanesY)) * kSumScale;
  }

  // OpenCV's last step of a mismatch sum: its lanes as ((0 + 2) + 0) + ((1 + 3) + 0), where
  // adding a zero turns -0 into +0.
  static float combinePairs(__m128 lanes) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    return ((l[0] + l[2]) + 0.f) + ((l[1] + l[3]) + 0.f);
  }

  // The same sums read pixel by pixel, for windows whose vector reads would leave the buffer.
  void mismatchAtBufferEnd(const cv::Mat& target,
                           const cv::Point& corner,
                           const Weights& w,
                           float& b1,
                           float& b2) const {
    float lanesX[4] = {}, lanesY[4] = {};
    float sumX = 0.f, sumY = 0.f;
    for (int y = 0; y < window_; ++y) {
      const uchar* row = pixel<uchar>(target, corner.x, corner.y + y, 1);
      const uchar* below = row + target.step[0];
      const short* intensities =
          reinterpret_cast<const short*>(registers(intensities_) + y * groups_);
      const short* gx = reinterpret_cast<const short*>(registers(gradientX_) + y * groups_);
      const short* gy = reinterpret_cast<const short*>(registers(gradientY_) + y * groups_);
      const auto difference = [&](int x) {
        return descale(
                   row[x] * w.w00 + row[x + 1] * w.w01 + below[x] * w.w10 + below[x + 1] * w.w11,
                   kIntensityShift) -
               intensities[slot(x)];
      };
      int x = 0;
      for (; x <= window_ - kLanes; x += kLanes) {
        for (int k = 0; k < 4; ++k) {
          const int d = difference(x + k);
          const int e = difference(x + k + 4);
          lanesX[k] += static_cast<float>(d * gx[slot(x + k)] + e * gx[slot(x + k + 4)]);
          lanesY[k] += static_cast<float>(d * gy[slot(x + k)] + e * gy[slot(x + k + 4)]);
        }
      }
      for (; x < window_; ++x) {
        const int d = difference(x);
        sumX += static_cast<float>(d * gx[slot(x)]);
        sumY += static_cast<float>(d * gy[slot(x)]);
      }
    }
    b1 = (sumX + combinePairs(_mm_loadu_ps(lanesX))) * kSumScale;
    b2 = (sumY + combinePairs(_mm_loadu_ps(lanesY))) * kSumScale;
  }

  int window_ = 0;
  cv::Point2f halfWindow_;
  // Groups of 8 columns per window row.
  int groups_ = 0;
  // Derivative pixels are blended 4 at a time.
  int chunks_ = 0;
  int maxIterations_ = 0;
  double squaredEpsilon_ = 0.0;
  float minEigThreshold_ = 0.f;
  bool useInitialFlow_ = false;
  // The previous image's window, row by row, each row `groups_` vectors in slot order.
  std::vector<Register> intensities_;
  std::vector<Register> gradientX_;
  std::vector<Register> gradientY_;
  // Pixel pairs of image rows, reused within a call.
  std::vector<Register> pairs_;
  // All ones for the window's columns in the last group, zero for the padding.
  __m128i tailMask_ = _mm_setzero_si128();
};

}  // namespace

std::unique_ptr<LucasKanadeFlow> LucasKanadeFlow::create() {
  return std::make_unique<LucasKanadeFlowImpl>();
}

}  // namespace tracker
