#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// Resamples images through a lookup table with one entry per target pixel, computed once per
// geometry (for example an undistortion) and then applied to every frame. One built remap may
// serve several threads at once: `remap` only reads the table.
class ImageRemap {
 public:
  virtual ~ImageRemap() = default;

  // Writes the target image from the source image, both with rows packed without padding and
  // pixels of channels × bytesPerChannel bytes. A target pixel whose source position lies outside
  // the source (or is not a number) becomes 0 in every byte. Without `interpolate` it copies the
  // source pixel at the truncated position; with it, it blends the four neighbours with 8-bit
  // fixed-point weights, which only 8-bit channels allow (anything else is a bug and aborts).
  // Pixel sizes other than 1 to 4 bytes are fatal ("unsupported bytes per pixel").
  virtual void remap(const std::uint8_t* source,
                     int channels,
                     int bytesPerChannel,
                     bool interpolate,
                     std::uint8_t* target) const = 0;

  // `mapping(x, y)` gives for target pixel (x, y) the source position (u, v), in pixels, whose
  // value it takes. It is called once per target pixel, here and never again. Source sides above
  // 65535 pixels and negative sizes are fatal.
  static std::unique_ptr<ImageRemap> create(
      int sourceWidth,
      int sourceHeight,
      int targetWidth,
      int targetHeight,
      const std::function<Eigen::Vector2f(const int& x, const int& y)>& mapping);
};

}  // namespace util
