#include "util/image_remap.hpp"

#include "util/diagnostics.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace util {

namespace {

// Source coordinates are stored in 16 bits, and this column value marks "no source".
constexpr std::uint16_t kNoSource = 65535;
constexpr int kMaxSourceSide = 65535;

// The source pixel (x0, y0) is the top-left of the four that are blended; the weights of a valid
// entry sum to 255, so a blend of 8-bit values stays within 8 bits after dividing by 255.
struct Entry {
  std::uint16_t x0;
  std::uint16_t y0;
  std::uint8_t w00;  // (x0, y0)
  std::uint8_t w01;  // (x0 + 1, y0)
  std::uint8_t w10;  // (x0, y0 + 1)
  std::uint8_t w11;  // (x0 + 1, y0 + 1)
};

Entry entryFor(const Eigen::Vector2f& position, int sourceWidth, int sourceHeight) {
  const float u = position.x();
  const float v = position.y();
  // Decided in floating point before anything is narrowed to 16 bits: NaN fails every comparison
  // and infinities fail the range. The last column and row have no right or lower neighbour.
  const bool valid = u >= 0.0f && v >= 0.0f && u < static_cast<float>(sourceWidth - 1) &&
                     v < static_cast<float>(sourceHeight - 1);
  if (!valid) return {kNoSource, 0, 0, 0, 0, 0};

  const auto x0 = static_cast<std::uint16_t>(u);
  const auto y0 = static_cast<std::uint16_t>(v);
  const float fx = u - static_cast<float>(x0);
  const float fy = v - static_cast<float>(y0);
  const auto w00 = static_cast<std::uint8_t>((1.0f - fx) * (1.0f - fy) * 255.0f);
  const auto w01 = static_cast<std::uint8_t>(fx * (1.0f - fy) * 255.0f);
  const auto w10 = static_cast<std::uint8_t>((1.0f - fx) * fy * 255.0f);
  // Truncating the three leaves a remainder, which goes to the fourth.
  const auto w11 = static_cast<std::uint8_t>(std::max(0, 255 - w00 - w01 - w10));
  return {x0, y0, w00, w01, w10, w11};
}

// The pixel size is a template argument so that each loop copies and blends a fixed byte count.
template <int kPixelSize>
void remapNearest(const std::vector<Entry>& table,
                  const std::uint8_t* source,
                  std::size_t sourceStride,
                  std::uint8_t* target) {
  for (const Entry& e : table) {
    if (e.x0 == kNoSource) {
      std::memset(target, 0, kPixelSize);
    } else {
      std::memcpy(target, source + e.y0 * sourceStride + e.x0 * kPixelSize, kPixelSize);
    }
    target += kPixelSize;
  }
}

template <int kPixelSize>
void remapBilinear(const std::vector<Entry>& table,
                   const std::uint8_t* source,
                   std::size_t sourceStride,
                   std::uint8_t* target) {
  for (const Entry& e : table) {
    if (e.x0 == kNoSource) {
      std::memset(target, 0, kPixelSize);
    } else {
      const std::uint8_t* top = source + e.y0 * sourceStride + e.x0 * kPixelSize;
      const std::uint8_t* bottom = top + sourceStride;
      for (int b = 0; b < kPixelSize; ++b) {
        // At most 255 · 255: fits in 16 bits.
        const unsigned sum = e.w00 * top[b] + e.w01 * top[kPixelSize + b] + e.w10 * bottom[b] +
                             e.w11 * bottom[kPixelSize + b];
        target[b] = static_cast<std::uint8_t>(sum / 255);
      }
    }
    target += kPixelSize;
  }
}

template <int kPixelSize>
void remapPixels(const std::vector<Entry>& table,
                 const std::uint8_t* source,
                 int sourceWidth,
                 bool interpolate,
                 std::uint8_t* target) {
  const std::size_t sourceStride = static_cast<std::size_t>(sourceWidth) * kPixelSize;
  if (interpolate) {
    remapBilinear<kPixelSize>(table, source, sourceStride, target);
  } else {
    remapNearest<kPixelSize>(table, source, sourceStride, target);
  }
}

class ImageRemapImpl final : public ImageRemap {
 public:
  ImageRemapImpl(int sourceWidth,
                 int sourceHeight,
                 int targetWidth,
                 int targetHeight,
                 const std::function<Eigen::Vector2f(const int& x, const int& y)>& mapping)
      : sourceWidth_(sourceWidth) {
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
    table_.reserve(static_cast<std::size_t>(targetWidth) * static_cast<std::size_t>(targetHeight));
    for (int y = 0; y < targetHeight; ++y) {
      for (int x = 0; x < targetWidth; ++x) {
        table_.push_back(entryFor(mapping(x, y), sourceWidth, sourceHeight));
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
    switch (channels * bytesPerChannel) {
      case 1:
        return remapPixels<1>(table_, source, sourceWidth_, interpolate, target);
      case 2:
        return remapPixels<2>(table_, source, sourceWidth_, interpolate, target);
      case 3:
        return remapPixels<3>(table_, source, sourceWidth_, interpolate, target);
      case 4:
        return remapPixels<4>(table_, source, sourceWidth_, interpolate, target);
      default:
        fatal("unsupported bytes per pixel");
    }
  }

 private:
  const int sourceWidth_;
  // One entry per target pixel, row by row.
  std::vector<Entry> table_;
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
