#include "tracker/fast_corners.hpp"

#include <emmintrin.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace tracker {

namespace {

// The circle of radius 3 around a pixel, (dx, dy) in order around it.
constexpr int kCircleSize = 16;
constexpr int kCircle[kCircleSize][2] = {{0, 3},
                                         {1, 3},
                                         {2, 2},
                                         {3, 1},
                                         {3, 0},
                                         {3, -1},
                                         {2, -2},
                                         {1, -3},
                                         {0, -3},
                                         {-1, -3},
                                         {-2, -2},
                                         {-3, -1},
                                         {-3, 0},
                                         {-3, 1},
                                         {-2, 2},
                                         {-1, 3}};
// A corner has this many neighbouring circle pixels all brighter than the centre by more than the
// threshold, or all darker.
constexpr int kArc = 9;
// cv::FAST judges no pixel nearer the picture's edge, where the circle would leave it.
constexpr int kBorder = 3;
// Pixels judged at once.
constexpr int kLanes = 16;
// KeyPoint size cv::FAST gives its corners: the circle's diameter.
constexpr float kCornerSize = 7.0f;

using Offsets = std::array<int, kCircleSize>;

// Whether the bits of `bits` (bit k: circle pixel k) hold kArc neighbours, around the circle.
bool hasArc(unsigned bits) {
  const unsigned doubled = bits | (bits << kCircleSize);
  unsigned run = doubled;
  for (int i = 1; i < kArc; ++i) run &= doubled >> i;
  return (run & ((1u << kCircleSize) - 1)) != 0;
}

bool isCorner(const std::uint8_t* pixel, const Offsets& offsets, int threshold) {
  const int centre = pixel[0];
  unsigned brighter = 0;
  unsigned darker = 0;
  for (int k = 0; k < kCircleSize; ++k) {
    const int value = pixel[offsets[k]];
    if (value > centre + threshold) brighter |= 1u << k;
    if (value < centre - threshold) darker |= 1u << k;
  }
  return hasArc(brighter) || hasArc(darker);
}

// cv::FAST's score of a corner: one less than the largest threshold at which it stays one, that
// is the largest of `threshold` and, over every arc, the smallest difference of the centre from
// the arc's pixels (brighter or darker alike), minus one.
int cornerScore(const std::uint8_t* pixel, const Offsets& offsets, int threshold) {
  std::array<int, kCircleSize + kArc> differences;
  for (int k = 0; k < kCircleSize; ++k) differences[k] = pixel[0] - pixel[offsets[k]];
  for (int k = kCircleSize; k < kCircleSize + kArc; ++k) {
    differences[k] = differences[k - kCircleSize];
  }
  // The arcs from k and from k + 1 share k + 1 to k + 8: when those alone cannot beat the best so
  // far, neither arc can, which their first three pixels often tell.
  constexpr int kFirstLook = 4;
  int darker = threshold;
  for (int k = 0; k < kCircleSize; k += 2) {
    int shared = std::min(differences[k + 1], std::min(differences[k + 2], differences[k + 3]));
    if (shared <= darker) continue;
    for (int i = kFirstLook; i < kArc; ++i) shared = std::min(shared, differences[k + i]);
    darker = std::max(darker, std::min(shared, std::max(differences[k], differences[k + kArc])));
  }
  int brighter = -darker;
  for (int k = 0; k < kCircleSize; k += 2) {
    int shared = std::max(differences[k + 1], std::max(differences[k + 2], differences[k + 3]));
    if (shared >= brighter) continue;
    for (int i = kFirstLook; i < kArc; ++i) shared = std::max(shared, differences[k + i]);
    brighter =
        std::min(brighter, std::max(shared, std::min(differences[k], differences[k + kArc])));
  }
  return -brighter - 1;
}

__m128i load(const std::uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Bit i set where the pixel i places after `pixels` is a corner, of those `lanes` has a bit set
// for. Grey levels are compared as signed bytes after flipping their top bit; the centre's bounds
// saturate, and nothing lies beyond 0 or 255.
int cornerBits(const std::uint8_t* pixels, const Offsets& offsets, __m128i threshold, int lanes) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i centre = load(pixels);
  const __m128i high = _mm_xor_si128(_mm_adds_epu8(centre, threshold), flip);
  const __m128i low = _mm_xor_si128(_mm_subs_epu8(centre, threshold), flip);
  const auto circle = [&](int k) { return _mm_xor_si128(load(pixels + offsets[k]), flip); };
  // An arc of kArc holds two neighbouring ones of the four pixels a quarter circle apart.
  __m128i quarters[4];
  for (int q = 0; q < 4; ++q) quarters[q] = circle(q * kCircleSize / 4);
  __m128i possible = _mm_setzero_si128();
  for (int q = 0; q < 4; ++q) {
    const __m128i a = quarters[q];
    const __m128i b = quarters[(q + 1) % 4];
    possible =
        _mm_or_si128(possible,
                     _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(a, high), _mm_cmpgt_epi8(b, high)),
                                  _mm_and_si128(_mm_cmpgt_epi8(low, a), _mm_cmpgt_epi8(low, b))));
  }
  if ((_mm_movemask_epi8(possible) & lanes) == 0) return 0;
  // The longest runs of brighter and of darker pixels, going round once and on by an arc.
  __m128i brighterRun = _mm_setzero_si128();
  __m128i darkerRun = _mm_setzero_si128();
  __m128i longest = _mm_setzero_si128();
  for (int k = 0; k < kCircleSize + kArc - 1; ++k) {
    const __m128i value = circle(k % kCircleSize);
    const __m128i brighter = _mm_cmpgt_epi8(value, high);
    const __m128i darker = _mm_cmpgt_epi8(low, value);
    // A true comparison is -1: subtracting it counts up, and the mask clears a broken run.
    brighterRun = _mm_and_si128(_mm_sub_epi8(brighterRun, brighter), brighter);
    darkerRun = _mm_and_si128(_mm_sub_epi8(darkerRun, darker), darker);
    longest = _mm_max_epu8(longest, _mm_max_epu8(brighterRun, darkerRun));
  }
  return _mm_movemask_epi8(_mm_cmpgt_epi8(longest, _mm_set1_epi8(kArc - 1))) & lanes;
}

// Bit i set where the pixel i places after `near` (the rows above, at and below OR'ed) has an
// allowed pixel next to it or is one.
int neededBits(const std::uint8_t* near) {
  const __m128i any = _mm_or_si128(_mm_or_si128(load(near - 1), load(near)), load(near + 1));
  return ~_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) & 0xFFFF;
}

}  // namespace

void FastCorners::find(const cv::Mat& image,
                       const cv::Mat& mask,
                       const cv::Rect& box,
                       int threshold,
                       std::vector<cv::KeyPoint>& corners) {
  CV_Assert(image.type() == CV_8UC1 && mask.type() == CV_8UC1 && image.size() == mask.size() &&
            0 <= threshold && threshold <= 255);
  // The pixels that may hold a corner, the box's away from the picture's edge, and those judged:
  // they and their neighbours, whose scores the suppression compares.
  const cv::Rect inside(kBorder, kBorder, image.cols - 2 * kBorder, image.rows - 2 * kBorder);
  const cv::Rect found = box & inside;
  if (found.empty()) return;
  const cv::Rect judged =
      cv::Rect(found.x - 1, found.y - 1, found.width + 2, found.height + 2) & inside;
  Offsets offsets;
  const int step = static_cast<int>(image.step[0]);
  for (int k = 0; k < kCircleSize; ++k) offsets[k] = kCircle[k][0] + kCircle[k][1] * step;

  // Score rows of the judged pixels, framed by zeros: an unjudged neighbour is no corner, as in
  // cv::FAST.
  const int width = judged.width + 2;
  const int height = judged.height + 2;
  scores_.resize(static_cast<std::size_t>(width) * height);
  std::memset(scores_.data(), 0, width);
  std::memset(scores_.data() + static_cast<std::size_t>(height - 1) * width, 0, width);
  const auto scoreRow = [&](int y) {
    return scores_.data() + static_cast<std::ptrdiff_t>(y - judged.y + 1) * width + 1;
  };
  // Corners at allowed pixels of the box, in raster order.
  candidates_.clear();
  const auto score = [&](const std::uint8_t* row, int x, int y, std::uint8_t* rowScores) {
    rowScores[x - judged.x] = static_cast<std::uint8_t>(cornerScore(row + x, offsets, threshold));
    if (found.x <= x && x < found.br().x && found.y <= y && y < found.br().y &&
        mask.ptr<std::uint8_t>(y)[x] != 0) {
      candidates_.emplace_back(x, y);
    }
  };
  const __m128i lanesThreshold = _mm_set1_epi8(static_cast<char>(threshold));
  const int nearWidth = judged.width + 2;
  near_.resize(static_cast<std::size_t>(nearWidth));
  for (int y = judged.y; y < judged.br().y; ++y) {
    const std::uint8_t* row = image.ptr<std::uint8_t>(y);
    std::uint8_t* rowScores = scoreRow(y);
    rowScores[-1] = 0;
    rowScores[judged.width] = 0;
    if (judged.width < kLanes) {
      for (int x = judged.x; x < judged.br().x; ++x) {
        rowScores[x - judged.x] = 0;
        if (isCorner(row + x, offsets, threshold)) score(row, x, y, rowScores);
      }
      continue;
    }
    // The allowed pixels of this row and the two beside it, for the columns the groups read.
    const std::uint8_t* masks[3] = {mask.ptr<std::uint8_t>(y - 1) + judged.x - 1,
                                    mask.ptr<std::uint8_t>(y) + judged.x - 1,
                                    mask.ptr<std::uint8_t>(y + 1) + judged.x - 1};
    __m128i anyAllowed = _mm_setzero_si128();
    for (int done = 0; done < nearWidth;) {
      const int i = std::min(done, nearWidth - kLanes);
      const __m128i allowed =
          _mm_or_si128(_mm_or_si128(load(masks[0] + i), load(masks[1] + i)), load(masks[2] + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(near_.data() + i), allowed);
      anyAllowed = _mm_or_si128(anyAllowed, allowed);
      done = i + kLanes;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(anyAllowed, _mm_setzero_si128())) == 0xFFFF) continue;
    // Groups of kLanes, the last one flush with the end and judging only its new pixels. Pixels
    // no allowed pixel is next to are never read, so they need not be judged.
    for (int done = judged.x; done < judged.br().x;) {
      const int x = std::min(done, judged.br().x - kLanes);
      const int needed = neededBits(near_.data() + (x - judged.x + 1)) & ~((1 << (done - x)) - 1);
      if (needed != 0) {
        std::memset(rowScores + (done - judged.x), 0, x + kLanes - done);
        for (int bits = cornerBits(row + x, offsets, lanesThreshold, needed); bits != 0;
             bits &= bits - 1) {
          score(row, x + __builtin_ctz(static_cast<unsigned>(bits)), y, rowScores);
        }
      }
      done = x + kLanes;
    }
  }

  // A corner is kept when its score beats those of its eight neighbours.
  for (const cv::Point& candidate : candidates_) {
    const int column = candidate.x - judged.x;
    const std::uint8_t* above = scoreRow(candidate.y - 1) + column;
    const std::uint8_t* here = scoreRow(candidate.y) + column;
    const std::uint8_t* below = scoreRow(candidate.y + 1) + column;
    const std::uint8_t value = *here;
    if (value > here[-1] && value > here[1] && value > above[-1] && value > above[0] &&
        value > above[1] && value > below[-1] && value > below[0] && value > below[1]) {
      corners.emplace_back(static_cast<float>(candidate.x),
                           static_cast<float>(candidate.y),
                           kCornerSize,
                           -1.0f,
                           static_cast<float>(value));
    }
  }
}

}  // namespace tracker
