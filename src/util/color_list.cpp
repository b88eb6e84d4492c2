/*
 * Every add method passes setChannels before it appends, so a list of the other kind aborts with
 * its bytes unchanged. Reading is layered: getColor4 calls getColor, which calls colorAt, where
 * the index is checked.
 */
#include "util/color_list.hpp"

#include "util/diagnostics.hpp"

#include <cmath>
#include <stdexcept>

namespace util {

namespace {

std::uint8_t byteOfUnit(float component) {
  // 0.5 scales to 127.5 and gives 127. The range tests precede the cast because converting an
  // out-of-range float is undefined.
  const float scaled = std::trunc(255.0f * component);
  // Written so that NaN fails the first test and gives 0.
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

}  // namespace

bool ColorList::isEmpty() const {
  // Two bytes with three channels still count as empty.
  return channels == 0 || bytes.size() < static_cast<std::size_t>(channels);
}

std::size_t ColorList::count() const {
  // The zero test prevents a division by zero; seven bytes with three channels give 2.
  return channels == 0 ? 0 : bytes.size() / static_cast<std::size_t>(channels);
}

void ColorList::clear() {
  // Resetting this too lets the next add choose either kind.
  channels = 0;
  bytes.clear();
}

void ColorList::setChannels(int added) {
  if (channels == 0) channels = added;
  // Mixing grey and RGB entries would shift every later colour.
  QUILLMERE_CHECK(channels == added);
}

void ColorList::addGray(std::uint8_t value) {
  setChannels(1);
  bytes.push_back(value);
}

void ColorList::addRgb(const std::array<std::uint8_t, 3>& rgb) {
  setChannels(3);
  bytes.insert(bytes.end(), rgb.begin(), rgb.end());
}

void ColorList::addRgbFloat(const Eigen::Vector3f& colour) {
  setChannels(3);
  for (int c = 0; c < 3; ++c) bytes.push_back(byteOfUnit(colour[c]));
}

std::array<std::uint8_t, 3> ColorList::colorAt(std::size_t i) const {
  if (channels == 1) {
    const std::uint8_t gray = bytes.at(i);
    return {gray, gray, gray};
  }
  if (channels == 3) {
    // The last byte is read first, so a trailing partial colour is refused too.
    const std::uint8_t blue = bytes.at(3 * i + 2);
    return {bytes[3 * i], bytes[3 * i + 1], blue};
  }
  // Any channel count other than 0, 1 or 3 aborts here instead of throwing.
  QUILLMERE_CHECK(channels == 0);
  throw std::out_of_range("ColorList has no colours");
}

Eigen::Vector3f ColorList::getColor(std::size_t i) const {
  const std::array<std::uint8_t, 3> rgb = colorAt(i);
  return Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

Eigen::Vector4f ColorList::getColor4(std::size_t i) const {
  const Eigen::Vector3f rgb = getColor(i);
  return Eigen::Vector4f(rgb[0], rgb[1], rgb[2], 0.0f);
}

}  // namespace util
