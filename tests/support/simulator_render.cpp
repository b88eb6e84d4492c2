#include "support/simulator_render.hpp"

#include "tracker/camera/camera.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <apriltag/apriltag.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

// Each pixel's ray (cached per camera) is turned into the world and intersected with the room's
// box from inside, t = min over the axes of (bound − c) / d with the bound on the side the ray
// points to. The mip level is log2 of the pixel's footprint on the surface,
// t·(pixel angle)/(|cos incidence|·texel size), and two levels are blended.
//
// Tags: a ray that meets a tag's plane before the room's surface, near enough to its square, sees
// the mean of the code's cells (and of the room behind, beyond the square) over a box of the
// pixel's footprint centred on the hit. The box filter is symmetric, so a black-to-white edge ramps
// across one pixel centred on where it truly lies, as a camera's pixel integrates it.

namespace sim {
namespace {

// Pixels are rendered in blocks of this many, so that the geometry of a block runs as a loop of
// constant length over plain float arrays, which the compiler vectorises.
constexpr int kBlock = 8;

// log2(x) for a positive finite x to within 0.006: the exponent, plus a quadratic in the mantissa
// m in [1, 2) that is 0 at 1 and 1 at 2. Enough to pick and blend mip levels, and inlined where
// std::log2 is a library call.
inline float fastLog2(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const float exponent = static_cast<float>(static_cast<int>((bits >> 23) & 0xffu) - 127);
  bits = (bits & 0x007fffffu) | 0x3f800000u;
  float mantissa;
  std::memcpy(&mantissa, &bits, sizeof(mantissa));
  return exponent + (-0.34484843f * mantissa + 2.02466578f) * mantissa - 1.67487759f;
}

// The mean over the box [u - h, u + h] x [v - h, v + h] (cell units) of the code, and of
// `outside` where the box reaches beyond it.
float boxMean(const TagCode& code, double u, double v, double h, float outside) {
  const int firstColumn = std::max(0, static_cast<int>(std::floor(u - h)));
  const int lastColumn = std::min(code.cells - 1, static_cast<int>(std::floor(u + h)));
  const int firstRow = std::max(0, static_cast<int>(std::floor(v - h)));
  const int lastRow = std::min(code.cells - 1, static_cast<int>(std::floor(v + h)));
  double inside = 0.0;
  double insideArea = 0.0;
  for (int row = firstRow; row <= lastRow; ++row) {
    const double height = std::min(v + h, row + 1.0) - std::max(v - h, static_cast<double>(row));
    for (int column = firstColumn; column <= lastColumn; ++column) {
      const double width =
          std::min(u + h, column + 1.0) - std::max(u - h, static_cast<double>(column));
      inside += width * height * code.values[static_cast<std::size_t>(row) * code.cells + column];
      insideArea += width * height;
    }
  }
  const double area = 4.0 * h * h;
  return static_cast<float>((inside + outside * (area - insideArea)) / area);
}

// Draws the tags over `pixels`, the room as camera (`rotation`, `centre`) sees it.
void drawTags(const Scene& scene,
              const RayCache& rays,
              const Eigen::Matrix3d& rotation,
              const Eigen::Vector3d& centre,
              cv::Mat& pixels) {
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  for (std::size_t index = 0; index < pixels.total(); ++index) {
    if (rays.angle[index] == 0.0f) continue;
    const Eigen::Vector3d direction =
        rotation * Eigen::Vector3d(rays.x[index], rays.y[index], rays.z[index]);
    double nearest = distanceToSurface(scene.room, centre, direction);
    bool onTag = false;
    float value = 0.0f;
    for (const TagCode& code : scene.tags) {
      const Eigen::Vector3d origin =
          code.tagFromWorldRotation * centre + code.tagFromWorldTranslation;
      const Eigen::Vector3d along = code.tagFromWorldRotation * direction;
      if (along.z() == 0.0) continue;
      const double t = -origin.z() / along.z();
      if (!(t > 0.0 && t < nearest)) continue;
      const double half = 0.5 * code.cells;
      const double u = (origin.x() + t * along.x()) / code.cellSize + half;
      const double v = (origin.y() + t * along.y()) / code.cellSize + half;
      const double h = 0.5 * t * rays.angle[index] / (std::abs(along.z()) * code.cellSize);
      if (u + h <= 0.0 || v + h <= 0.0 || u - h >= code.cells || v - h >= code.cells) continue;
      nearest = t;
      onTag = true;
      value = boxMean(code, u, v, h, static_cast<float>(out[index]));
    }
    // The mean may round a hair below 0 or above 255.
    if (onTag)
      out[index] = static_cast<std::uint8_t>(std::min(std::max(value, 0.0f), 255.0f) + 0.5f);
  }
}

}  // namespace

TagCode makeTagCode(const TagPlacement& tag, std::size_t index) {
  if (tag.family == nullptr) {
    throw std::runtime_error(util::format("simulator: tags[%zu].family is null", index));
  }
  if (tag.id < 0 || static_cast<std::uint32_t>(tag.id) >= tag.family->ncodes) {
    throw std::runtime_error(
        util::format("simulator: tags[%zu].id %d is not in the family's %u codes",
                     index,
                     tag.id,
                     tag.family->ncodes));
  }
  if (!(tag.size > 0.0) || !std::isfinite(tag.size)) {
    throw std::runtime_error(util::format(
        "simulator: tags[%zu].size must be a positive number, got %g", index, tag.size));
  }
  image_u8_t* image = apriltag_to_image(tag.family, tag.id);
  TagCode code;
  code.cells = image->width;
  code.cellSize = tag.size / tag.family->width_at_border;
  for (int row = 0; row < image->height; ++row) {
    for (int column = 0; column < image->width; ++column) {
      code.values.push_back(image->buf[row * image->stride + column]);
    }
  }
  image_u8_destroy(image);
  const Eigen::Matrix4d tagFromWorld = tag.worldFromTag.inverse();
  code.tagFromWorldRotation = tagFromWorld.topLeftCorner<3, 3>();
  code.tagFromWorldTranslation = tagFromWorld.topRightCorner<3, 1>();
  return code;
}

RayCache cacheRays(const tracker::Camera& camera, int width, int height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<Eigen::Vector3d> rays(count);
  std::vector<bool> valid(count, false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * width + x;
      Eigen::Vector3d ray;
      if (camera.pixelToRay(Eigen::Vector2d(x, y), ray)) {
        rays[index] = ray.normalized();
        valid[index] = true;
      }
    }
  }
  // The angle to a valid neighbour (the larger of the two directions); at the edge of the field
  // of view, or of a one-pixel image, the pinhole value.
  const double fallbackAngle = 1.0 / camera.getFocalLength();
  const std::size_t padded = (count + kBlock - 1) / kBlock * kBlock;
  RayCache cache;
  cache.x.assign(padded, 0.0f);
  cache.y.assign(padded, 0.0f);
  cache.z.assign(padded, 1.0f);
  cache.angle.assign(padded, 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * width + x;
      if (!valid[index]) continue;
      const auto angleTo = [&](int nx, int ny) {
        if (nx < 0 || nx >= width || ny < 0 || ny >= height) return fallbackAngle;
        const std::size_t neighbour = static_cast<std::size_t>(ny) * width + nx;
        if (!valid[neighbour]) return fallbackAngle;
        return std::atan2(rays[index].cross(rays[neighbour]).norm(),
                          rays[index].dot(rays[neighbour]));
      };
      const double angle = std::max(angleTo(x + 1 < width ? x + 1 : x - 1, y),
                                    angleTo(x, y + 1 < height ? y + 1 : y - 1));
      cache.x[index] = static_cast<float>(rays[index].x());
      cache.y[index] = static_cast<float>(rays[index].y());
      cache.z[index] = static_cast<float>(rays[index].z());
      cache.angle[index] = static_cast<float>(angle);
    }
  }
  return cache;
}

void renderScene(const Scene& scene,
                 const RayCache& rays,
                 const Eigen::Matrix3d& worldFromCamera,
                 const Eigen::Vector3d& centre,
                 util::Bitmap& image) {
  const Eigen::Matrix3f rotation = worldFromCamera.cast<float>();
  const float r00 = rotation(0, 0), r01 = rotation(0, 1), r02 = rotation(0, 2);
  const float r10 = rotation(1, 0), r11 = rotation(1, 1), r12 = rotation(1, 2);
  const float r20 = rotation(2, 0), r21 = rotation(2, 1), r22 = rotation(2, 2);
  const float cx = static_cast<float>(centre.x());
  const float cy = static_cast<float>(centre.y());
  const float cz = static_cast<float>(centre.z());
  const Eigen::Vector3f lower = scene.room.min().cast<float>();
  const Eigen::Vector3f upper = scene.room.max().cast<float>();
  const float lowerX = lower.x(), upperX = upper.x();
  const float lowerY = lower.y(), upperY = upper.y();
  const float lowerZ = lower.z(), upperZ = upper.z();
  constexpr float kInverseTexel = static_cast<float>(1.0 / kTexelSize);

  cv::Mat& pixels = image.asMat();
  QUILLMERE_CHECK(pixels.isContinuous() && pixels.type() == CV_8UC1);
  QUILLMERE_CHECK(rays.angle.size() >= pixels.total());
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  const std::size_t count = pixels.total();
  for (std::size_t start = 0; start < count; start += kBlock) {
    const float* rx = rays.x.data() + start;
    const float* ry = rays.y.data() + start;
    const float* rz = rays.z.data() + start;
    const float* angle = rays.angle.data() + start;
    // The hit of each ray: face index (2·axis, + 1 on the upper side), level-0 texel coordinates
    // and the footprint in level-0 texels.
    float face[kBlock];
    float u[kBlock];
    float v[kBlock];
    float footprint[kBlock];
    // Only float selections between values computed unconditionally, so that (with
    // -fno-trapping-math) the loop compiles to vector masks rather than branches.
    for (int k = 0; k < kBlock; ++k) {
      const float dx = r00 * rx[k] + r01 * ry[k] + r02 * rz[k];
      const float dy = r10 * rx[k] + r11 * ry[k] + r12 * rz[k];
      const float dz = r20 * rx[k] + r21 * ry[k] + r22 * rz[k];
      // 1/±0 is ±inf, which picks the side the ray points to and gives t = +inf on that axis.
      const float ix = 1.0f / dx;
      const float iy = 1.0f / dy;
      const float iz = 1.0f / dz;
      const float tx = ((ix > 0.0f ? upperX : lowerX) - cx) * ix;
      const float ty = ((iy > 0.0f ? upperY : lowerY) - cy) * iy;
      const float tz = ((iz > 0.0f ? upperZ : lowerZ) - cz) * iz;
      const float tyz = tz < ty ? tz : ty;
      const float t = tx <= tyz ? tx : tyz;
      const float iyz = tz < ty ? iz : iy;
      const float inverse = tx <= tyz ? ix : iyz;
      const float axisYZ = tz < ty ? 2.0f : 1.0f;
      const float axis = tx <= tyz ? 0.0f : axisYZ;
      // Faces normal to x are textured over (y, z), to y over (x, z), to z over (x, y).
      const float hitX = cx + t * dx;
      const float hitY = cy + t * dy;
      const float hitZ = cz + t * dz;
      const float hitU = axis == 0.0f ? hitY : hitX;
      const float hitV = axis == 2.0f ? hitY : hitZ;
      const float lowerU = axis == 0.0f ? lowerY : lowerX;
      const float lowerV = axis == 2.0f ? lowerY : lowerZ;
      u[k] = (hitU - lowerU) * kInverseTexel - 0.5f;
      v[k] = (hitV - lowerV) * kInverseTexel - 0.5f;
      footprint[k] = t * angle[k] * std::abs(inverse) * kInverseTexel;
      face[k] = 2.0f * axis + (inverse > 0.0f ? 1.0f : 0.0f);
    }
    const int end = static_cast<int>(std::min<std::size_t>(kBlock, count - start));
    for (int k = 0; k < end; ++k) {
      if (angle[k] == 0.0f) {
        out[start + k] = 0;
        continue;
      }
      // Both levels always: whether a pixel blends changes from one pixel to the next, and
      // mispredicting that costs more than the second lookup.
      const float value = sampleMipmapped(
          scene.faces[static_cast<int>(face[k])], u[k], v[k], fastLog2(footprint[k]));
      out[start + k] = static_cast<std::uint8_t>(value + 0.5f);
    }
  }
  if (!scene.pillars.empty()) {
    drawPillars(scene.pillars,
                scene.room,
                rays.x.data(),
                rays.y.data(),
                rays.z.data(),
                rays.angle.data(),
                worldFromCamera,
                centre,
                pixels);
  }
  if (!scene.tags.empty()) drawTags(scene, rays, worldFromCamera, centre, pixels);
}

}  // namespace sim
