// Pyramidal Lucas-Kanade, inverse compositional, in the fixed-point scheme of OpenCV's
// calcOpticalFlowPyrLK (same bilinear weights, rounding, step, stopping rules and minimum
// eigenvalue test), so that both move points alike.
//
// Per level and point: the template window T of the previous level and its Scharr derivatives
// (Ix, Iy) are sampled at the point with 14-bit bilinear weights, T keeping 5 fraction bits. The
// gradient matrix G = sum [Ix Ix, Ix Iy; Ix Iy, Iy Iy] is fixed for the level. Every iteration
// samples the next level J at the current estimate p and steps by
//   delta = G⁻¹ b,  b = -sum (J(p + x) - T(x)) [Ix; Iy],
// until |delta| <= epsilon, the iteration limit, or an oscillation (delta about -previous delta:
// then half a step back). All window sums are exact integers (OpenCV sums in float); they are
// scaled by 2⁻²⁰ into single precision as OpenCV does, which keeps its minimum eigenvalue scale.
#include "tracker/optical_flow.hpp"

#include "codegen/parameters.hpp"
#include "tracker/image_pyramid.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {

namespace {

constexpr int kWeightBits = 14;
// T and J samples keep this many fraction bits.
constexpr int kSampleFractionBits = 5;
constexpr int kSampleShift = kWeightBits - kSampleFractionBits;
constexpr float kSumScale = 1.0f / (1 << 20);
// Pixels are processed in blocks of this many; template rows are padded with zeros to a whole
// number of blocks so that no pixel needs a scalar tail.
constexpr int kBlock = 8;
// A product of a sample difference and a derivative is below 2¹³ · 2¹² in magnitude, a squared
// derivative below 2¹² · 2¹²: this many of them fit a 32-bit lane.
constexpr int kMismatchProductsPerLane = 64;
constexpr int kGradientProductsPerLane = 128;

struct BilinearWeights {
  std::int32_t w00, w01, w10, w11;
};

// Rounds half to even, as the weights of OpenCV's tracker are rounded.
inline std::int32_t roundToInt(float value) {
#if defined(__SSE2__)
  return _mm_cvtss_si32(_mm_set_ss(value));
#else
  return static_cast<std::int32_t>(std::lrint(value));
#endif
}

BilinearWeights bilinearWeights(float a, float b) {
  BilinearWeights w;
  w.w00 = roundToInt((1.0f - a) * (1.0f - b) * (1 << kWeightBits));
  w.w01 = roundToInt(a * (1.0f - b) * (1 << kWeightBits));
  w.w10 = roundToInt((1.0f - a) * b * (1 << kWeightBits));
  w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
  return w;
}

// Where a window whose top-left corner lies at a sub-pixel position is sampled: its integer
// corner and the bilinear weights of the remainder.
struct WindowSampling {
  cv::Point corner;
  BilinearWeights weights;
};

WindowSampling windowSampling(cv::Point2f topLeft) {
  const cv::Point corner(static_cast<int>(std::floor(topLeft.x)),
                         static_cast<int>(std::floor(topLeft.y)));
  return {corner,
          bilinearWeights(topLeft.x - static_cast<float>(corner.x),
                          topLeft.y - static_cast<float>(corner.y))};
}

inline std::int32_t descale(std::int32_t value, int bits) {
  return (value + (1 << (bits - 1))) >> bits;
}

// One point's template at one level: samples and derivatives, row by row, `stride` entries per
// row of which the first `window` are pixels and the rest zeros.
struct Template {
  int window = 0;
  int stride = 0;
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> dx;
  std::vector<std::int16_t> dy;

  void resize(int windowSize) {
    window = windowSize;
    stride = (windowSize + kBlock - 1) / kBlock * kBlock;
    const std::size_t size = static_cast<std::size_t>(window) * stride;
    samples.assign(size, 0);
    dx.assign(size, 0);
    dy.assign(size, 0);
  }
};

// Row `y` of `level`, which may lie in the padding above or below it.
inline const std::uint8_t* rowAt(const cv::Mat& level, int y) {
  return level.data + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(level.step);
}

struct GradientSums {
  std::int64_t xx = 0;
  std::int64_t xy = 0;
  std::int64_t yy = 0;
};

// Samples the template pixel by pixel at top-left corner `corner` (integer part) with weights
// `w`; `image` and `derivatives` are the level and its interleaved Scharr derivatives, each
// padded by at least the window around the level.
GradientSums sampleTemplatePixels(const cv::Mat& image,
                                  const cv::Mat& derivatives,
                                  cv::Point corner,
                                  const BilinearWeights& w,
                                  Template& t) {
  GradientSums sums;
  const std::size_t imageStep = image.step;
  const std::size_t derivativeStep = derivatives.step / sizeof(std::int16_t);
  for (int y = 0; y < t.window; ++y) {
    const std::uint8_t* src = rowAt(image, corner.y + y) + corner.x;
    const std::int16_t* d =
        reinterpret_cast<const std::int16_t*>(rowAt(derivatives, corner.y + y)) + 2 * corner.x;
    std::int16_t* samples = &t.samples[static_cast<std::size_t>(y) * t.stride];
    std::int16_t* dx = &t.dx[static_cast<std::size_t>(y) * t.stride];
    std::int16_t* dy = &t.dy[static_cast<std::size_t>(y) * t.stride];
    for (int x = 0; x < t.window; ++x) {
      const std::uint8_t* s = src + x;
      samples[x] = static_cast<std::int16_t>(
          descale(s[0] * w.w00 + s[1] * w.w01 + s[imageStep] * w.w10 + s[imageStep + 1] * w.w11,
                  kSampleShift));
      const std::int16_t* p = d + 2 * x;
      const std::int32_t ix = descale(
          p[0] * w.w00 + p[2] * w.w01 + p[derivativeStep] * w.w10 + p[derivativeStep + 2] * w.w11,
          kWeightBits);
      const std::int32_t iy = descale(p[1] * w.w00 + p[3] * w.w01 + p[derivativeStep + 1] * w.w10 +
                                          p[derivativeStep + 3] * w.w11,
                                      kWeightBits);
      dx[x] = static_cast<std::int16_t>(ix);
      dy[x] = static_cast<std::int16_t>(iy);
      sums.xx += ix * ix;
      sums.xy += ix * iy;
      sums.yy += iy * iy;
    }
  }
  return sums;
}

#if defined(__SSE2__)

// Multiply-add factors for pixel pairs (left, right): one row's two bilinear weights.
inline __m128i rowWeights(std::int32_t left, std::int32_t right) {
  return _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(right) << 16) |
                                                  (static_cast<std::uint32_t>(left) & 0xffff)));
}

// Eight samples with kSampleFractionBits fraction bits from the 8-bit rows `upper` and `lower`
// (nine pixels of each are used, sixteen read).
inline __m128i interpolateBytes(const std::uint8_t* upper,
                                const std::uint8_t* lower,
                                __m128i top,
                                __m128i bottom) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi32(1 << (kSampleShift - 1));
  const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
  const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
  const __m128i u0 = _mm_unpacklo_epi8(u, zero);
  const __m128i u1 = _mm_unpacklo_epi8(_mm_srli_si128(u, 1), zero);
  const __m128i l0 = _mm_unpacklo_epi8(l, zero);
  const __m128i l1 = _mm_unpacklo_epi8(_mm_srli_si128(l, 1), zero);
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u0, u1), top),
                                    _mm_madd_epi16(_mm_unpacklo_epi16(l0, l1), bottom));
  const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u0, u1), top),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(l0, l1), bottom));
  return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, rounding), kSampleShift),
                         _mm_srai_epi32(_mm_add_epi32(high, rounding), kSampleShift));
}

// Four pixels' interleaved derivatives (x, y, x, y, ...) from the rows `upper` and `lower` of
// interleaved derivatives (five pixels of each are used, six read), as 32-bit lanes in two
// vectors: pixels 0 and 1, then pixels 2 and 3.
inline void interpolateDerivatives(const std::int16_t* upper,
                                   const std::int16_t* lower,
                                   __m128i top,
                                   __m128i bottom,
                                   __m128i& first,
                                   __m128i& second) {
  const __m128i rounding = _mm_set1_epi32(1 << (kWeightBits - 1));
  const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
  const __m128i u1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2));
  const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
  const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2));
  // (x0, x1, y0, y1, x1, x2, y1, y2): each pair is one derivative at two neighbouring pixels.
  const __m128i low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, u1), top),
                                    _mm_madd_epi16(_mm_unpacklo_epi16(l, l1), bottom));
  const __m128i high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u, u1), top),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(l, l1), bottom));
  first = _mm_srai_epi32(_mm_add_epi32(low, rounding), kWeightBits);
  second = _mm_srai_epi32(_mm_add_epi32(high, rounding), kWeightBits);
}

inline std::int64_t laneSum(__m128i v) {
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// sampleTemplatePixels block by block; reads up to `stride` + kBlock pixels of the window + 1
// rows from `corner`.
GradientSums sampleTemplateBlocks(const cv::Mat& image,
                                  const cv::Mat& derivatives,
                                  cv::Point corner,
                                  const BilinearWeights& w,
                                  Template& t) {
  const int blocks = t.stride / kBlock;
  const __m128i top = rowWeights(w.w00, w.w01);
  const __m128i bottom = rowWeights(w.w10, w.w11);
  // Keeps the pixels of the last block that lie in the window.
  const int lastPixels = t.window - (blocks - 1) * kBlock;
  alignas(16) std::int16_t lastMask[kBlock];
  for (int x = 0; x < kBlock; ++x) lastMask[x] = x < lastPixels ? -1 : 0;
  const __m128i lastKeep = _mm_load_si128(reinterpret_cast<const __m128i*>(lastMask));
  const __m128i all = _mm_set1_epi32(-1);
  // Every row adds two products per block to each lane.
  const int rowsPerFlush = std::max(1, kGradientProductsPerLane / (2 * blocks));
  GradientSums sums;
  __m128i xx = _mm_setzero_si128();
  __m128i xy = _mm_setzero_si128();
  __m128i yy = _mm_setzero_si128();
  for (int y = 0; y < t.window; ++y) {
    const std::uint8_t* upper = rowAt(image, corner.y + y) + corner.x;
    const std::uint8_t* lower = rowAt(image, corner.y + y + 1) + corner.x;
    const std::int16_t* dUpper =
        reinterpret_cast<const std::int16_t*>(rowAt(derivatives, corner.y + y)) + 2 * corner.x;
    const std::int16_t* dLower =
        reinterpret_cast<const std::int16_t*>(rowAt(derivatives, corner.y + y + 1)) + 2 * corner.x;
    const std::size_t offset = static_cast<std::size_t>(y) * t.stride;
    for (int b = 0; b < blocks; ++b) {
      const int x = b * kBlock;
      const __m128i keep = b + 1 == blocks ? lastKeep : all;
      const __m128i samples =
          _mm_and_si128(interpolateBytes(upper + x, lower + x, top, bottom), keep);
      __m128i d0, d1, d2, d3;
      interpolateDerivatives(dUpper + 2 * x, dLower + 2 * x, top, bottom, d0, d1);
      interpolateDerivatives(dUpper + 2 * x + 8, dLower + 2 * x + 8, top, bottom, d2, d3);
      // Interleaved (x, y) pairs of 16 bits per 32-bit lane, then split by sign-extending shifts.
      const __m128i near = _mm_packs_epi32(d0, d1);
      const __m128i far = _mm_packs_epi32(d2, d3);
      const __m128i ix = _mm_and_si128(_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(near, 16), 16),
                                                       _mm_srai_epi32(_mm_slli_epi32(far, 16), 16)),
                                       keep);
      const __m128i iy =
          _mm_and_si128(_mm_packs_epi32(_mm_srai_epi32(near, 16), _mm_srai_epi32(far, 16)), keep);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.samples[offset + x]), samples);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.dx[offset + x]), ix);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.dy[offset + x]), iy);
      xx = _mm_add_epi32(xx, _mm_madd_epi16(ix, ix));
      xy = _mm_add_epi32(xy, _mm_madd_epi16(ix, iy));
      yy = _mm_add_epi32(yy, _mm_madd_epi16(iy, iy));
    }
    if ((y + 1) % rowsPerFlush == 0 || y + 1 == t.window) {
      sums.xx += laneSum(xx);
      sums.xy += laneSum(xy);
      sums.yy += laneSum(yy);
      xx = xy = yy = _mm_setzero_si128();
    }
  }
  return sums;
}

#endif

// Samples the template at `corner`: by blocks where whole blocks can be read inside both
// buffers, pixel by pixel near their ends.
GradientSums sampleTemplate(const cv::Mat& image,
                            const cv::Mat& derivatives,
                            cv::Point corner,
                            const BilinearWeights& w,
                            Template& t) {
#if defined(__SSE2__)
  const int lastRow = corner.y + t.window;
  const int readPixels = t.stride + kBlock;
  if (rowAt(image, lastRow) + corner.x + readPixels <= image.datalimit &&
      rowAt(derivatives, lastRow) + 2 * sizeof(std::int16_t) * (corner.x + readPixels) <=
          derivatives.datalimit) {
    return sampleTemplateBlocks(image, derivatives, corner, w, t);
  }
#endif
  return sampleTemplatePixels(image, derivatives, corner, w, t);
}

// The mismatch sums b = sum (J(p + x) - T(x)) [Ix; Iy] for J sampled with weights `w` from the
// window whose top-left pixel is at `origin`, rows `step` bytes apart; each of the window + 1 rows
// must be readable for `stride` + kBlock bytes.
inline void mismatchSums(const std::uint8_t* origin,
                         std::ptrdiff_t step,
                         const BilinearWeights& w,
                         const Template& t,
                         std::int64_t& bx,
                         std::int64_t& by) {
  bx = 0;
  by = 0;
#if defined(__SSE2__)
  const int blocks = t.stride / kBlock;
  const __m128i top = rowWeights(w.w00, w.w01);
  const __m128i bottom = rowWeights(w.w10, w.w11);
  // Each row adds two products per block to every lane.
  const int rowsPerFlush = std::max(1, kMismatchProductsPerLane / (2 * blocks));
  __m128i sumX = _mm_setzero_si128();
  __m128i sumY = _mm_setzero_si128();
  for (int y = 0; y < t.window; ++y) {
    const std::uint8_t* upper = origin + y * step;
    const std::uint8_t* lower = upper + step;
    const std::size_t offset = static_cast<std::size_t>(y) * t.stride;
    for (int b = 0; b < blocks; ++b) {
      const std::size_t at = offset + static_cast<std::size_t>(b) * kBlock;
      const __m128i difference =
          _mm_sub_epi16(interpolateBytes(upper + b * kBlock, lower + b * kBlock, top, bottom),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.samples[at])));
      sumX = _mm_add_epi32(
          sumX,
          _mm_madd_epi16(difference, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.dx[at]))));
      sumY = _mm_add_epi32(
          sumY,
          _mm_madd_epi16(difference, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.dy[at]))));
    }
    if ((y + 1) % rowsPerFlush == 0 || y + 1 == t.window) {
      bx += laneSum(sumX);
      by += laneSum(sumY);
      sumX = sumY = _mm_setzero_si128();
    }
  }
#else
  for (int y = 0; y < t.window; ++y) {
    const std::uint8_t* upper = origin + y * step;
    const std::uint8_t* lower = upper + step;
    const std::size_t offset = static_cast<std::size_t>(y) * t.stride;
    for (int x = 0; x < t.window; ++x) {
      const std::int32_t sample =
          descale(upper[x] * w.w00 + upper[x + 1] * w.w01 + lower[x] * w.w10 + lower[x + 1] * w.w11,
                  kSampleShift);
      const std::int32_t difference = sample - t.samples[offset + x];
      bx += difference * t.dx[offset + x];
      by += difference * t.dy[offset + x];
    }
  }
#endif
}

// Whether a point at `p` (pixels of a `size` level) leaves a window's top-left corner within the
// range OpenCV tracks: from one window left of / above the level up to its last pixel.
bool cornerInRange(cv::Point2f corner, cv::Size size, int window) {
  return corner.x >= static_cast<float>(-window) && corner.x < static_cast<float>(size.width) &&
         corner.y >= static_cast<float>(-window) && corner.y < static_cast<float>(size.height);
}

// Checks that `level` lies inside its buffer with at least `window` pixels on every side.
void checkPadding(const cv::Mat& level, int window, const char* which) {
  cv::Size whole;
  cv::Point offset;
  level.locateROI(whole, offset);
  if (offset.x < window || offset.y < window || offset.x + level.cols + window > whole.width ||
      offset.y + level.rows + window > whole.height) {
    throw std::invalid_argument(std::string("optical flow: the ") + which +
                                " pyramid was built for a window smaller than " +
                                std::to_string(window));
  }
}

class PyramidalOpticalFlowImpl final : public PyramidalOpticalFlow {
 public:
  explicit PyramidalOpticalFlowImpl(const odometry::TrackerParameters& parameters)
      : parameters_(parameters), parametersAtCreation_(parameters) {}

  void track(const ImagePyramid& previous,
             const ImagePyramid& next,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Feature::Status>& status,
             bool useInitialFlow,
             int maxIterations) override {
    const odometry::TrackerParameters* parameters = &parameters_;
    if (maxIterations > 0) {
      parametersAtCreation_.pyrLKMaxIter = maxIterations;
      parameters = &parametersAtCreation_;
    }
    const std::vector<cv::Mat>& previousLevels = previous.getLevels();
    const std::vector<cv::Mat>& nextLevels = next.getLevels();
    const float columns = static_cast<float>(nextLevels.at(0).cols);
    const float rows = static_cast<float>(nextLevels.at(0).rows);

    const size_t count = previousPoints.size();
    status.assign(count, Feature::Status::FLOW);
    found_.assign(count, 1);
    if (count == 0) {
      nextPoints.clear();
      return;
    }
    if (!useInitialFlow) nextPoints.assign(previousPoints.begin(), previousPoints.end());
    if (nextPoints.size() != count) {
      throw std::invalid_argument("optical flow: one prediction per point is needed");
    }
    trackPoints(
        previousLevels, nextLevels, previousPoints, nextPoints, useInitialFlow, *parameters);
    for (size_t i = 0; i < count; ++i) {
      const cv::Point2f& p = nextPoints[i];
      if (!(p.x >= 0.0f && p.x < columns && p.y >= 0.0f && p.y < rows)) {
        status[i] = Feature::Status::FLOW_RANGE;
      } else if (found_[i] != 0) {
        status[i] = Feature::Status::TRACKED;
      }
    }
  }

 private:
  void trackPoints(const std::vector<cv::Mat>& previousLevels,
                   const std::vector<cv::Mat>& nextLevels,
                   const std::vector<cv::Point2f>& previousPoints,
                   std::vector<cv::Point2f>& nextPoints,
                   bool useInitialFlow,
                   const odometry::TrackerParameters& parameters) {
    const int window = parameters.pyrLKWindowSize;
    if (window < 3) throw std::invalid_argument("optical flow: pyrLKWindowSize must be at least 3");
    // Level images alternate with their derivatives; the previous pyramid needs them.
    if (previousLevels.size() < 2 || previousLevels.size() % 2 != 0 ||
        previousLevels[1].type() != CV_16SC2) {
      throw std::invalid_argument("optical flow: the previous pyramid has no derivatives");
    }
    const std::size_t nextStep =
        nextLevels.size() >= 2 && nextLevels.size() % 2 == 0 && nextLevels[1].type() == CV_16SC2
            ? 2
            : 1;
    const int levels = std::min({std::max(parameters.pyrLKMaxLevel, 0),
                                 static_cast<int>(previousLevels.size() / 2) - 1,
                                 static_cast<int>(nextLevels.size() / nextStep) - 1});
    for (int level = 0; level <= levels; ++level) {
      const cv::Mat& image = previousLevels[2 * level];
      const cv::Mat& target = nextLevels[nextStep * level];
      if (image.type() != CV_8UC1 || target.type() != CV_8UC1 || image.size() != target.size() ||
          previousLevels[2 * level + 1].size() != image.size()) {
        throw std::invalid_argument("optical flow: the pyramids' levels do not match");
      }
      checkPadding(image, window, "previous");
      checkPadding(previousLevels[2 * level + 1], window, "previous");
      checkPadding(target, window, "next");
    }
    const int maxIterations = std::clamp(parameters.pyrLKMaxIter, 0, 100);
    const double epsilon = std::clamp(parameters.pyrLKEpsilon, 0.0, 10.0);
    const double squaredEpsilon = epsilon * epsilon;
    const float minEigenvalue = static_cast<float>(parameters.pyrLKMinEigThreshold);

    template_.resize(window);
    const cv::Point2f halfWindow((window - 1) * 0.5f, (window - 1) * 0.5f);
    const std::size_t count = previousPoints.size();
    for (int level = levels; level >= 0; --level) {
      const cv::Mat& image = previousLevels[2 * level];
      const cv::Mat& derivatives = previousLevels[2 * level + 1];
      const cv::Mat& target = nextLevels[nextStep * level];
      const float scale = static_cast<float>(1.0 / (1 << level));
      // The last byte J may be read from without checks; points nearer the buffer's end have
      // their rows copied.
      const std::uint8_t* targetEnd = target.datalimit;
      const std::ptrdiff_t targetStep = static_cast<std::ptrdiff_t>(target.step);
      for (std::size_t i = 0; i < count; ++i) {
        cv::Point2f previousPoint = previousPoints[i] * scale;
        cv::Point2f nextPoint;
        if (level == levels) {
          nextPoint = useInitialFlow ? nextPoints[i] * scale : previousPoint;
        } else {
          nextPoint = nextPoints[i] * 2.0f;
        }
        nextPoints[i] = nextPoint;

        previousPoint -= halfWindow;
        if (!cornerInRange(previousPoint, image.size(), window)) {
          if (level == 0) found_[i] = 0;
          continue;
        }
        const WindowSampling from = windowSampling(previousPoint);
        const GradientSums sums =
            sampleTemplate(image, derivatives, from.corner, from.weights, template_);
        const float a11 = static_cast<float>(sums.xx) * kSumScale;
        const float a12 = static_cast<float>(sums.xy) * kSumScale;
        const float a22 = static_cast<float>(sums.yy) * kSumScale;
        float determinant = a11 * a22 - a12 * a12;
        const float minEigen =
            (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.0f * a12 * a12)) /
            static_cast<float>(2 * window * window);
        if (minEigen < minEigenvalue || determinant < FLT_EPSILON) {
          if (level == 0) found_[i] = 0;
          continue;
        }
        determinant = 1.0f / determinant;

        nextPoint -= halfWindow;
        cv::Point2f previousDelta;
        for (int iteration = 0; iteration < maxIterations; ++iteration) {
          if (!cornerInRange(nextPoint, target.size(), window)) {
            if (level == 0) found_[i] = 0;
            break;
          }
          const WindowSampling at = windowSampling(nextPoint);
          std::int64_t bx = 0;
          std::int64_t by = 0;
          const std::uint8_t* origin = rowAt(target, at.corner.y) + at.corner.x;
          if (origin + window * targetStep + template_.stride + kBlock <= targetEnd) {
            mismatchSums(origin, targetStep, at.weights, template_, bx, by);
          } else {
            mismatchSums(copyRows(origin, targetStep, targetEnd),
                         edgeStride(),
                         at.weights,
                         template_,
                         bx,
                         by);
          }
          const float b1 = static_cast<float>(bx) * kSumScale;
          const float b2 = static_cast<float>(by) * kSumScale;
          const cv::Point2f delta((a12 * b2 - a22 * b1) * determinant,
                                  (a12 * b1 - a11 * b2) * determinant);
          nextPoint += delta;
          nextPoints[i] = nextPoint + halfWindow;
          if (delta.ddot(delta) <= squaredEpsilon) break;
          if (iteration > 0 && std::abs(delta.x + previousDelta.x) < 0.01f &&
              std::abs(delta.y + previousDelta.y) < 0.01f) {
            nextPoints[i] -= delta * 0.5f;
            break;
          }
          previousDelta = delta;
        }
      }
    }
  }

  std::ptrdiff_t edgeStride() const { return template_.stride + 2 * kBlock; }

  // Copies the window + 1 rows from `origin`, `step` bytes apart, into zero-padded scratch rows
  // edgeStride() bytes apart, for a window so close to `end`, the end of its buffer, that whole
  // blocks cannot be read in place.
  const std::uint8_t* copyRows(const std::uint8_t* origin,
                               std::ptrdiff_t step,
                               const std::uint8_t* end) {
    const std::size_t width = static_cast<std::size_t>(edgeStride());
    edgeRows_.assign(width * static_cast<std::size_t>(template_.window + 1), 0);
    for (int y = 0; y <= template_.window; ++y) {
      const std::uint8_t* source = origin + y * step;
      const std::size_t available = static_cast<std::size_t>(end - source);
      std::memcpy(&edgeRows_[width * y], source, std::min(width, available));
    }
    return edgeRows_.data();
  }

  const odometry::TrackerParameters& parameters_;
  // Read instead of the live block by calls that override the iteration count.
  odometry::TrackerParameters parametersAtCreation_;
  std::vector<unsigned char> found_;
  Template template_;
  std::vector<std::uint8_t> edgeRows_;
};

}  // namespace

std::unique_ptr<PyramidalOpticalFlow> PyramidalOpticalFlow::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<PyramidalOpticalFlowImpl>(parameters);
}

}  // namespace tracker
