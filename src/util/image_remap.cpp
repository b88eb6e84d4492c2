#include "util/image_remap.hpp"

#include "util/diagnostics.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {

namespace {

constexpr int kMaxSourceSide = 65535;

// The table, one entry per target pixel, split by what the loops read. A target pixel's source is
// the offset, in pixels from the source's start, of the top-left of the four pixels that are
// blended, and their 8-bit weights; the weights of the top pair and of the bottom pair lie side by
// side, as the vector loop multiplies them with the source's pairs. The weights of a pixel with a
// source sum to 255, so a blend of 8-bit values stays within 8 bits after dividing by 255; a
// pixel without one has offset 0 and no weight, which blends to 0 without a branch.
struct Table {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint8_t> topWeights;     // of (x0, y0) and (x0 + 1, y0)
  std::vector<std::uint8_t> bottomWeights;  // of (x0, y0 + 1) and (x0 + 1, y0 + 1)

  bool hasSource(std::size_t i) const {
    return (topWeights[2 * i] | topWeights[2 * i + 1] | bottomWeights[2 * i] |
            bottomWeights[2 * i + 1]) != 0;
  }
};

void addEntry(const Eigen::Vector2f& position, int sourceWidth, int sourceHeight, Table& table) {
  const float u = position.x();
  const float v = position.y();
  // Decided in floating point before anything is narrowed: NaN fails every comparison and
  // infinities fail the range. The last column and row have no right or lower neighbour.
  const bool valid = u >= 0.0f && v >= 0.0f && u < static_cast<float>(sourceWidth - 1) &&
                     v < static_cast<float>(sourceHeight - 1);
  if (!valid) {
    table.offsets.push_back(0);
    table.topWeights.insert(table.topWeights.end(), {0, 0});
    table.bottomWeights.insert(table.bottomWeights.end(), {0, 0});
    return;
  }
  const auto x0 = static_cast<std::uint32_t>(u);
  const auto y0 = static_cast<std::uint32_t>(v);
  const float fx = u - static_cast<float>(x0);
  const float fy = v - static_cast<float>(y0);
  const auto w00 = static_cast<std::uint8_t>((1.0f - fx) * (1.0f - fy) * 255.0f);
  const auto w01 = static_cast<std::uint8_t>(fx * (1.0f - fy) * 255.0f);
  const auto w10 = static_cast<std::uint8_t>((1.0f - fx) * fy * 255.0f);
  // Truncating the three leaves a remainder, which goes to the fourth.
  const auto w11 = static_cast<std::uint8_t>(std::max(0, 255 - w00 - w01 - w10));
  table.offsets.push_back(y0 * static_cast<std::uint32_t>(sourceWidth) + x0);
  table.topWeights.insert(table.topWeights.end(), {w00, w01});
  table.bottomWeights.insert(table.bottomWeights.end(), {w10, w11});
}

// The pixel size is a template argument so that each loop copies and blends a fixed byte count.
template <int kPixelSize>
void remapNearest(const Table& table, const std::uint8_t* source, std::uint8_t* target) {
  const std::size_t count = table.offsets.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (table.hasSource(i)) {
      std::memcpy(target, source + std::size_t{table.offsets[i]} * kPixelSize, kPixelSize);
    } else {
      std::memset(target, 0, kPixelSize);
    }
    target += kPixelSize;
  }
}

// Target pixels [begin, end). Reads the source's first two rows and columns for pixels without a
// source, so the source must have them.
template <int kPixelSize>
void remapBilinear(const Table& table,
                   const std::uint8_t* source,
                   std::size_t sourceStride,
                   std::size_t begin,
                   std::size_t end,
                   std::uint8_t* target) {
  target += begin * kPixelSize;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t* top = source + std::size_t{table.offsets[i]} * kPixelSize;
    const std::uint8_t* bottom = top + sourceStride;
    const unsigned w00 = table.topWeights[2 * i];
    const unsigned w01 = table.topWeights[2 * i + 1];
    const unsigned w10 = table.bottomWeights[2 * i];
    const unsigned w11 = table.bottomWeights[2 * i + 1];
    for (int b = 0; b < kPixelSize; ++b) {
      // At most 255 · 255: fits in 16 bits.
      const unsigned sum =
          w00 * top[b] + w01 * top[kPixelSize + b] + w10 * bottom[b] + w11 * bottom[kPixelSize + b];
      target[b] = static_cast<std::uint8_t>(sum / 255);
    }
    target += kPixelSize;
  }
}

#if defined(__SSE2__)
std::uint16_t pairAt(const std::uint8_t* pixel) {
  std::uint16_t pair;
  std::memcpy(&pair, pixel, sizeof pair);
  return pair;
}

// The source pairs that start at `row` + the offsets of eight target pixels, as 16-bit lanes.
__m128i gatherPairs(const std::uint8_t* row, const std::uint32_t* offsets) {
  return _mm_setr_epi16(static_cast<short>(pairAt(row + offsets[0])),
                        static_cast<short>(pairAt(row + offsets[1])),
                        static_cast<short>(pairAt(row + offsets[2])),
                        static_cast<short>(pairAt(row + offsets[3])),
                        static_cast<short>(pairAt(row + offsets[4])),
                        static_cast<short>(pairAt(row + offsets[5])),
                        static_cast<short>(pairAt(row + offsets[6])),
                        static_cast<short>(pairAt(row + offsets[7])));
}

// The blends of four target pixels, each w0 · a + w1 · b over its top and its bottom pair, from
// byte lanes of pairs and weights widened to 16 bits.
__m128i blendFour(__m128i top, __m128i topWeights, __m128i bottom, __m128i bottomWeights) {
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(top, topWeights), _mm_madd_epi16(bottom, bottomWeights));
  // sum / 255, exact for every sum up to 255 · 255.
  return _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1)), _mm_srli_epi32(sum, 8)), 8);
}

// Grey images, eight target pixels at a time: the same blend and division as the scalar loop,
// so the images are the same to the bit.
void remapBilinearGrey(const Table& table,
                       const std::uint8_t* source,
                       std::size_t sourceStride,
                       std::uint8_t* target) {
  const std::size_t count = table.offsets.size();
  const std::size_t vectorEnd = count - count % 8;
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t i = 0; i < vectorEnd; i += 8) {
    const std::uint32_t* offsets = table.offsets.data() + i;
    const __m128i top = gatherPairs(source, offsets);
    const __m128i bottom = gatherPairs(source + sourceStride, offsets);
    const __m128i topWeights =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.topWeights.data() + 2 * i));
    const __m128i bottomWeights =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.bottomWeights.data() + 2 * i));
    const __m128i first = blendFour(_mm_unpacklo_epi8(top, zero),
                                    _mm_unpacklo_epi8(topWeights, zero),
                                    _mm_unpacklo_epi8(bottom, zero),
                                    _mm_unpacklo_epi8(bottomWeights, zero));
    const __m128i second = blendFour(_mm_unpackhi_epi8(top, zero),
                                     _mm_unpackhi_epi8(topWeights, zero),
                                     _mm_unpackhi_epi8(bottom, zero),
                                     _mm_unpackhi_epi8(bottomWeights, zero));
    // Every blend is at most 255: the saturating packs keep it.
    const __m128i words = _mm_packs_epi32(first, second);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(words, words));
  }
  remapBilinear<1>(table, source, sourceStride, vectorEnd, count, target);
}
#endif

template <int kPixelSize>
void remapPixels(const Table& table,
                 const std::uint8_t* source,
                 int sourceWidth,
                 bool interpolate,
                 std::uint8_t* target) {
  if (!interpolate) return remapNearest<kPixelSize>(table, source, target);
  const std::size_t sourceStride = static_cast<std::size_t>(sourceWidth) * kPixelSize;
#if defined(__SSE2__)
  if constexpr (kPixelSize == 1) return remapBilinearGrey(table, source, sourceStride, target);
#endif
  remapBilinear<kPixelSize>(table, source, sourceStride, 0, table.offsets.size(), target);
}

class ImageRemapImpl final : public ImageRemap {
 public:
  ImageRemapImpl(int sourceWidth,
                 int sourceHeight,
                 int targetWidth,
                 int targetHeight,
                 const std::function<Eigen::Vector2f(const int& x, const int& y)>& mapping)
      : sourceWidth_(sourceWidth),
        // Without two rows and two columns no target pixel has a source.
        anySource_(sourceWidth >= 2 && sourceHeight >= 2) {
    if (sourceWidth < 0 || sourceHeight < 0 || sourceWidth > kMaxSourceSide ||
        sourceHeight > kMaxSourceSide) {
      fatal("ImageRemap source of %dx%d pixels: each side must be 0 to %d",
            sourceWidth,
            sourceHeight,
            kMaxSourceSide);
    }
    if (targetWidth < 0 || targetHeight < 0) {
      fatal("ImageRemap target of %dx%d pixels: sides must not be negative",
            targetWidth,
            targetHeight);
    }
    const std::size_t count =
        static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight);
    table_.offsets.reserve(count);
    table_.topWeights.reserve(2 * count);
    table_.bottomWeights.reserve(2 * count);
    for (int y = 0; y < targetHeight; ++y) {
      for (int x = 0; x < targetWidth; ++x) {
        addEntry(mapping(x, y), sourceWidth, sourceHeight, table_);
      }
    }
  }

  void remap(const std::uint8_t* source,
             int channels,
             int bytesPerChannel,
             bool interpolate,
             std::uint8_t* target) const override {
    // Blending is byte by byte, which is only right for 8-bit channels.
    QUILLMERE_CHECK(!interpolate || bytesPerChannel == 1);
    const int pixelSize = channels * bytesPerChannel;
    if (pixelSize < 1 || pixelSize > 4) fatal("unsupported bytes per pixel");
    if (!anySource_) {
      std::memset(target, 0, table_.offsets.size() * static_cast<std::size_t>(pixelSize));
      return;
    }
    switch (pixelSize) {
      case 1:
        return remapPixels<1>(table_, source, sourceWidth_, interpolate, target);
      case 2:
        return remapPixels<2>(table_, source, sourceWidth_, interpolate, target);
      case 3:
        return remapPixels<3>(table_, source, sourceWidth_, interpolate, target);
      default:
        return remapPixels<4>(table_, source, sourceWidth_, interpolate, target);
    }
  }

 private:
  const int sourceWidth_;
  const bool anySource_;
  Table table_;
};

}  // namespace

std::unique_ptr<ImageRemap> ImageRemap::create(
    int sourceWidth,
    int sourceHeight,
    int targetWidth,
    int targetHeight,
    const std::function<Eigen::Vector2f(const int& x, const int& y)>& mapping) {
  return std::make_unique<ImageRemapImpl>(
      sourceWidth, sourceHeight, targetWidth, targetHeight, mapping);
}

}  // namespace util
