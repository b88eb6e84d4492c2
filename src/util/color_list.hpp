#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

// One colour per point of a point cloud, grey or RGB, as a flat list of bytes. The first colour
// added fixes the kind; adding the other kind afterwards is a bug and aborts, since the bytes
// could no longer be split into colours. Used by one thread at a time.
struct ColorList {
  // Bytes per colour: 0 (no colour yet), 1 (grey) or 3 (red, green, blue).
  int channels = 0;
  // The colours one after another, `channels` bytes each.
  std::vector<std::uint8_t> bytes;

  // True when not even one whole colour is held.
  bool isEmpty() const;
  std::size_t count() const;
  // Back to no colour, of either kind.
  void clear();

  void addGray(std::uint8_t value);
  // Red, green, blue.
  void addRgb(const std::array<std::uint8_t, 3>& rgb);
  // Each component of `colour` in [0, 1] is scaled by 255 and truncated; values outside are
  // clamped to 0 and 255, NaN gives 0.
  void addRgbFloat(const Eigen::Vector3f& colour);

  // Entry `i` as (red, green, blue); a grey entry repeats its value. The readers throw
  // std::out_of_range for an index past the last whole colour, and for every index while the
  // list has no colour.
  std::array<std::uint8_t, 3> colorAt(std::size_t i) const;
  // Entry `i` with each byte divided by 255.
  Eigen::Vector3f getColor(std::size_t i) const;
  // As getColor, with 0 as the fourth component.
  Eigen::Vector4f getColor4(std::size_t i) const;

 private:
  void setChannels(int added);
};

}  // namespace util
