#include "slam/mapper/frame_undistorter.hpp"

#include "api/mapping.hpp"
#include "slam/mapper/image_view.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/image_remap.hpp"
#include "util/text.hpp"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam {

namespace {

using quillmere::Camera;
using quillmere::PixelCoordinates;
using quillmere::Vector3d;

// The share of a border's samples that the zoom keeps inside the undistorted image; the rest
// (the far corners of a fisheye) may fall outside it.
constexpr float kBorderQuantile = 0.95f;
// Pixels each bound moves inwards, so that bilinear samples near it stay inside the image.
constexpr float kBorderMargin = 2.0f;

std::shared_ptr<const Camera> centredPinhole(
    double focalLength, double cx, double cy, int w, int h) {
  return Camera::buildPinhole(
      {{{focalLength, 0.0, cx}, {0.0, focalLength, cy}, {0.0, 0.0, 1.0}}}, w, h);
}

// The sample at the border quantile of the coordinates that the border pixels take in the
// undistorted camera; none when no border pixel maps there. `samples` is scratch.
std::optional<float> borderQuantile(const Camera& distorted,
                                    const Camera& undistorted,
                                    int count,
                                    const std::function<PixelCoordinates(int)>& borderPixel,
                                    bool keepY,
                                    bool ascending,
                                    std::vector<float>& samples) {
  samples.clear();
  for (int i = 0; i < count; ++i) {
    Vector3d ray;
    PixelCoordinates pixel;
    // Pixels whose mapping fails (outside a fisheye's field of view, behind the pinhole) say
    // nothing about where the border lies.
    if (!distorted.pixelToRay(borderPixel(i), ray) || !undistorted.rayToPixel(ray, pixel)) continue;
    samples.push_back(keepY ? pixel.y : pixel.x);
  }
  if (samples.empty()) return std::nullopt;
  if (ascending) {
    std::sort(samples.begin(), samples.end());
  } else {
    std::sort(samples.begin(), samples.end(), std::greater<float>());
  }
  const auto k = static_cast<std::size_t>(kBorderQuantile * static_cast<float>(samples.size() - 1));
  return samples[k];
}

// The zoom of the undistorted camera (made with zoom 1) that brings the distorted image's borders
// to the undistorted image's: 1 / the smallest ratio of a border's distance from the centre to
// the image's half size.
double computeFocalScale(const Camera& distorted, const Camera& undistorted, int w, int h) {
  std::vector<float> samples;
  const float hw = 0.5f * static_cast<float>(w);
  const float hh = 0.5f * static_cast<float>(h);
  const auto fw = static_cast<float>(w);
  const auto fh = static_cast<float>(h);
  const auto pixel = [](int x, int y) {
    return PixelCoordinates{static_cast<float>(x), static_cast<float>(y)};
  };
  std::vector<float> ratios;
  if (const std::optional<float> top = borderQuantile(
          distorted, undistorted, w, [&](int x) { return pixel(x, 0); }, true, true, samples)) {
    ratios.push_back((hh - (*top + kBorderMargin)) / hh);
  }
  if (const std::optional<float> bottom = borderQuantile(
          distorted,
          undistorted,
          w,
          [&](int x) { return pixel(x, h - 1); },
          true,
          false,
          samples)) {
    ratios.push_back(((*bottom - kBorderMargin) - fh - 1.0f + hh) / hh);
  }
  if (const std::optional<float> left = borderQuantile(
          distorted, undistorted, h, [&](int y) { return pixel(0, y); }, false, true, samples)) {
    ratios.push_back((hw - (*left + kBorderMargin)) / hw);
  }
  if (const std::optional<float> right = borderQuantile(
          distorted,
          undistorted,
          h,
          [&](int y) { return pixel(w - 1, y); },
          false,
          false,
          samples)) {
    ratios.push_back(((*right - kBorderMargin) - fw - 1.0f + hw) / hw);
  }
  if (ratios.empty()) {
    throw std::runtime_error(
        "getUndistortedFrame: no border pixel of the distorted image maps into the undistorted "
        "camera");
  }
  const double smallest = *std::min_element(ratios.begin(), ratios.end());
  const double scale = 1.0 / smallest;
  if (!(scale > 0.0)) {
    throw std::runtime_error(
        util::format("getUndistortedFrame: focal scale %g is not above 0", scale));
  }
  return scale;
}

class FrameUndistorterImpl final : public FrameUndistorter {
 public:
  FrameUndistorterImpl(std::shared_ptr<const Camera> distorted, int width, int height)
      : width_(width), height_(height) {
    QUILLMERE_CHECK(distorted && width >= 1 && height >= 1);
    const quillmere::Matrix3 k = distorted->getIntrinsicMatrix();
    const double cx = static_cast<double>(width / 2);
    const double cy = static_cast<double>(height / 2);
    if (k[0][2] == cx && k[1][2] == cy && k[0][0] == k[1][1]) return;

    const double fx = k[0][0];
    const double fy = k[1][1];
    undistorted_ = centredPinhole((fx + fy) * focalScale_ * 0.5, cx, cy, width, height);
    focalScale_ = computeFocalScale(*distorted, *undistorted_, width, height);
    undistorted_ = centredPinhole((fx + fy) * focalScale_ * 0.5, cx, cy, width, height);

    // The undistorted camera is a plain pinhole: its ray through (x, y) is ((x - cx) / f,
    // (y - cy) / f, 1), always in front. Asking the camera for it, through two interfaces and a
    // normalisation, would cost about a quarter of the table's time.
    const double focalLength = (fx + fy) * focalScale_ * 0.5;
    remap_ = util::ImageRemap::create(
        width, height, width, height, [&](const int& x, const int& y) -> Eigen::Vector2f {
          const Vector3d ray{(x - cx) / focalLength, (y - cy) / focalLength, 1.0};
          PixelCoordinates source;
          if (!distorted->rayToPixel(ray, source)) return Eigen::Vector2f(-1.0f, -1.0f);
          return Eigen::Vector2f(source.x, source.y);
        });
  }

  const std::shared_ptr<const Camera>& undistortedCamera() const override { return undistorted_; }
  double focalScale() const override { return focalScale_; }

  std::shared_ptr<const quillmere::mapping::Frame> undistort(
      const std::shared_ptr<const quillmere::mapping::Frame>& frame) const override {
    if (!undistorted_) return frame;
    const quillmere::Bitmap& image = *frame->image;
    QUILLMERE_CHECK(image.getWidth() == width_ && image.getHeight() == height_);
    cv::Mat source = imageView(image);
    // The table addresses packed rows.
    if (!source.isContinuous()) source = source.clone();
    std::shared_ptr<quillmere::Bitmap> target =
        quillmere::Bitmap::create(width_, height_, image.getColorFormat());
    const auto bytesPerChannel = static_cast<int>(source.elemSize1());
    remap_->remap(
        source.data, source.channels(), bytesPerChannel, bytesPerChannel == 1, target->getData());
    quillmere::CameraPose pose = frame->cameraPose();
    pose.camera = undistorted_;
    return std::make_shared<quillmere::mapping::Frame>(
        std::make_shared<quillmere::mapping::FramePose>(pose),
        std::move(target),
        frame->depthScale);
  }

 private:
  const int width_;
  const int height_;
  double focalScale_ = 1.0;
  std::shared_ptr<const Camera> undistorted_;  // null: frames need no undistortion
  std::unique_ptr<util::ImageRemap> remap_;    // undistorted pixel -> distorted pixel
};

}  // namespace

std::unique_ptr<FrameUndistorter> FrameUndistorter::build(std::shared_ptr<const Camera> camera,
                                                          int width,
                                                          int height) {
  return std::make_unique<FrameUndistorterImpl>(std::move(camera), width, height);
}

}  // namespace slam
