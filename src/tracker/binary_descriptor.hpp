#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tracker {

// A binary descriptor of `Bytes` bytes (32: 256 bits, 64: 512 bits) as the descriptor tracker
// hands it out with a track's view, and as odometry and SLAM keep it: five values that the
// descriptor tracker fills, then the descriptor bytes. Copied whole by its users, who read only
// the bytes.
template <std::size_t Bytes>
class BinaryDescriptor {
 public:
  static_assert(Bytes == 32 || Bytes == 64, "binary descriptors have 256 or 512 bits");

  virtual ~BinaryDescriptor() = default;

  // The first descriptor byte; `Bytes` of them follow in memory order.
  virtual const std::uint8_t* data() const { return bytes.data(); }

  // The descriptor tracker writes 0, 0, 0, the keypoint's scale (1 when it has none) and -1.
  std::array<float, 5> values = {0.0f, 0.0f, 0.0f, 1.0f, -1.0f};
  std::array<std::uint8_t, Bytes> bytes = {};
};

using BinaryDescriptor32 = BinaryDescriptor<32>;
using BinaryDescriptor64 = BinaryDescriptor<64>;

// The descriptors of one track's two views in one frame set: view 0 and view 1 (the stereo
// view), each absent when the track has no descriptor for that view.
template <std::size_t Bytes>
struct FeatureDescriptors {
  std::array<std::optional<BinaryDescriptor<Bytes>>, 2> views;
};

using FeatureDescriptors32 = FeatureDescriptors<32>;
using FeatureDescriptors64 = FeatureDescriptors<64>;

}  // namespace tracker
