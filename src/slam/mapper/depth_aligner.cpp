#include "slam/mapper/depth_aligner.hpp"

#include "api/mapping.hpp"
#include "api/type_convert.hpp"
#include "slam/mapper/image_view.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam {

namespace {

using quillmere::Camera;
using quillmere::PixelCoordinates;
using quillmere::Vector3d;

// The ray of a depth pixel scaled to z = 1; `valid` false where the camera has no ray in front
// of it.
struct PixelRay {
  double x = 0.0;
  double y = 0.0;
  bool valid = false;
};

// The largest depth a GRAY16 image holds; 0 means no depth.
constexpr double kMaxDepthValue = std::numeric_limits<std::uint16_t>::max();

class DepthAlignerImpl final : public DepthAligner {
 public:
  DepthAlignerImpl(std::shared_ptr<const Camera> depthCamera, int width, int height)
      : width_(width), height_(height), rays_(static_cast<std::size_t>(width) * height) {
    QUILLMERE_CHECK(depthCamera && width >= 1 && height >= 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Vector3d ray;
        if (!depthCamera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) ||
            !(ray.z > 0.0)) {
          continue;
        }
        rays_[static_cast<std::size_t>(y) * width + x] = {ray.x / ray.z, ray.y / ray.z, true};
      }
    }
  }

  std::shared_ptr<const quillmere::mapping::Frame> align(
      const quillmere::mapping::Frame& target,
      const quillmere::mapping::Frame& depth) const override {
    const cv::Mat depthImage = imageView(*depth.image);
    QUILLMERE_CHECK(depthImage.cols == width_ && depthImage.rows == height_);
    if (depthImage.type() == CV_16UC1) return alignImage<std::uint16_t>(target, depth, depthImage);
    if (depthImage.type() == CV_8UC1) return alignImage<std::uint8_t>(target, depth, depthImage);
    throw std::invalid_argument("getAlignedDepthFrame: the depth image is not GRAY or GRAY16");
  }

 private:
  template <typename Value>
  std::shared_ptr<const quillmere::mapping::Frame> alignImage(
      const quillmere::mapping::Frame& target,
      const quillmere::mapping::Frame& depth,
      const cv::Mat& depthImage) const {
    const quillmere::CameraPose targetPose = target.cameraPose();
    const quillmere::CameraPose depthPose = depth.cameraPose();
    // Target camera from depth camera.
    const Eigen::Matrix4d transform = api::toEigen(targetPose.getCameraToWorldMatrix()).inverse() *
                                      api::toEigen(depthPose.getCameraToWorldMatrix());
    const Camera& targetCamera = *targetPose.camera;
    const int targetWidth = target.image->getWidth();
    const int targetHeight = target.image->getHeight();
    // Each depth pixel covers about this many target pixels on either side of its own.
    const int radiusX =
        std::max(0, static_cast<int>(static_cast<double>(targetWidth) / width_ - 0.01));
    const int radiusY =
        std::max(0, static_cast<int>(static_cast<double>(targetHeight) / height_ - 0.01));
    const double depthScale = depth.depthScale;

    std::unique_ptr<util::Bitmap> aligned =
        util::Bitmap::createZeroed(targetWidth, targetHeight, quillmere::ColorFormat::GRAY16);
    cv::Mat& out = aligned->asMat();
    // The nearest surface wins: visiting order does not change the result, so rows go first.
    const Eigen::Matrix4d& t = transform;
    for (int y = 0; y < height_; ++y) {
      const Value* row = depthImage.ptr<Value>(y);
      const PixelRay* rays = rays_.data() + static_cast<std::size_t>(y) * width_;
      for (int x = 0; x < width_; ++x) {
        const Value raw = row[x];
        if (raw == 0 || !rays[x].valid) continue;
        const double z = static_cast<float>(raw * depthScale);
        const double sx = rays[x].x * z;
        const double sy = rays[x].y * z;
        Vector3d point{t(0, 0) * sx + t(0, 1) * sy + t(0, 2) * z + t(0, 3),
                       t(1, 0) * sx + t(1, 1) * sy + t(1, 2) * z + t(1, 3),
                       t(2, 0) * sx + t(2, 1) * sy + t(2, 2) * z + t(2, 3)};
        const double w = t(3, 0) * sx + t(3, 1) * sy + t(3, 2) * z + t(3, 3);
        // A rigid transform's w is 1: the division is for the general case only.
        if (w != 1.0) {
          point.x /= w;
          point.y /= w;
          point.z /= w;
        }
        if (!(point.z > 0.0)) continue;
        // Truncated, as the depth image's own values are; 0 would read as no depth.
        const double value = std::trunc(point.z / depthScale);
        if (!(value >= 1.0 && value <= kMaxDepthValue)) continue;
        PixelCoordinates pixel;
        if (!targetCamera.rayToPixel(point, pixel)) continue;
        const int px = static_cast<int>(pixel.x);
        const int py = static_cast<int>(pixel.y);
        if (px < 0 || py < 0 || px >= targetWidth || py >= targetHeight) continue;
        fillBlock(out, px, py, radiusX, radiusY, static_cast<std::uint16_t>(value));
      }
    }
    return std::make_shared<quillmere::mapping::Frame>(
        std::make_shared<quillmere::mapping::FramePose>(targetPose),
        std::shared_ptr<quillmere::Bitmap>(std::move(aligned)),
        depthScale);
  }

  // Writes `value` (at least 1) into the block around (px, py) wherever it is nearer than what is
  // there. Without a branch: one less wraps 0 (no depth) round to the largest value, so the
  // smaller of the two decrements picks the nearer depth or, over 0, `value`.
  static void fillBlock(
      cv::Mat& out, int px, int py, int radiusX, int radiusY, std::uint16_t value) {
    const int x0 = std::max(0, px - radiusX);
    const int x1 = std::min(out.cols - 1, px + radiusX);
    const int y0 = std::max(0, py - radiusY);
    const int y1 = std::min(out.rows - 1, py + radiusY);
    const auto below = static_cast<std::uint16_t>(value - 1);
    for (int l = y0; l <= y1; ++l) {
      std::uint16_t* row = out.ptr<std::uint16_t>(l);
      for (int k = x0; k <= x1; ++k) {
        const auto present = static_cast<std::uint16_t>(row[k] - 1);
        row[k] = static_cast<std::uint16_t>(std::min(present, below) + 1);
      }
    }
  }

  const int width_;
  const int height_;
  std::vector<PixelRay> rays_;  // at x + width · y
};

}  // namespace

std::unique_ptr<DepthAligner> DepthAligner::build(std::shared_ptr<const Camera> depthCamera,
                                                  int width,
                                                  int height) {
  return std::make_unique<DepthAlignerImpl>(std::move(depthCamera), width, height);
}

}  // namespace slam
