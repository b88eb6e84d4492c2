#pragma once

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The painted surfaces of the synthetic world's room, one of the simulator's parts.

namespace sim {

// 1 cm texels: at 2 m a 640-pixel pinhole pixel covers about 5 mm, at 6 m about 15 mm.
constexpr double kTexelSize = 0.01;
constexpr int kMaxMipLevels = 7;

// One level of a texture's mip pyramid, row-major grey values 0 to 255.
struct MipLevel {
  int width = 0;
  int height = 0;
  std::vector<float> texels;
};

// Bilinear lookup at texel coordinates (u, v), texel centres at integers, clamped to the border.
inline float sampleBilinear(const MipLevel& level, float u, float v) {
  u = std::min(std::max(u, 0.0f), static_cast<float>(level.width - 1));
  v = std::min(std::max(v, 0.0f), static_cast<float>(level.height - 1));
  const int i = static_cast<int>(u);
  const int j = static_cast<int>(v);
  const int i1 = i + (i + 1 < level.width ? 1 : 0);
  const int j1 = j + (j + 1 < level.height ? 1 : 0);
  const float fu = u - static_cast<float>(i);
  const float fv = v - static_cast<float>(j);
  const float* row0 = level.texels.data() + static_cast<std::size_t>(j) * level.width;
  const float* row1 = level.texels.data() + static_cast<std::size_t>(j1) * level.width;
  const float top = row0[i] + fu * (row0[i1] - row0[i]);
  const float bottom = row1[i] + fu * (row1[i1] - row1[i]);
  return top + fv * (bottom - top);
}

// One side of the room: the plane `normalAxis` = `plane`, textured over the other two axes from
// the room's lower corner.
struct Face {
  int normalAxis = 0;
  double plane = 0.0;
  int uAxis = 0;
  int vAxis = 0;
  std::vector<MipLevel> levels;
  float topLevel = 0.0f;                 // index of the coarsest level
  float levelScale[kMaxMipLevels] = {};  // 2⁻ᵏ: level-0 texel coordinates to level k's
};

// The face's texture at level-0 texel coordinates (u, v), blended between the two mip levels
// around `lod`, log2 of the pixel's footprint in level-0 texels.
inline float sampleMipmapped(const Face& face, float u, float v, float lod) {
  lod = std::min(std::max(lod, 0.0f), face.topLevel);
  const int level = static_cast<int>(lod);
  const int next = std::min(level + 1, static_cast<int>(face.topLevel));
  const float scale = face.levelScale[level];
  const float nextScale = face.levelScale[next];
  const float fine = sampleBilinear(face.levels[level], u * scale, v * scale);
  const float coarse = sampleBilinear(face.levels[next], u * nextScale, v * nextScale);
  return fine + (lod - static_cast<float>(level)) * (coarse - fine);
}

// The six faces of `room`, index 2·axis for the lower side and 2·axis + 1 for the upper, painted
// from `textureSeed`: structure at many scales, and where `plainFraction` is positive, plain
// patches over about that share of each face, with little texture to track.
std::array<Face, 6> paintRoom(const Eigen::AlignedBox3d& room,
                              std::uint64_t textureSeed,
                              double plainFraction);

// The finest texture value at a point within 1 mm of one of the faces, none elsewhere.
std::optional<float> textureValueAt(const std::array<Face, 6>& faces,
                                    const Eigen::AlignedBox3d& room,
                                    const Eigen::Vector3d& worldPoint);

}  // namespace sim
