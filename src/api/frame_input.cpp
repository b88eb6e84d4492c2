/*
 * Checks frame inputs before the session uses them, and wraps callers' raw pixel buffers as
 * bitmaps that borrow the memory. The two wrap functions test pointer, size and format before a
 * bitmap exists; checkFrameInput then tests a filled-in frame as a whole, first its own size, then
 * what its road requires, then each image present. Both paths share checkSize, so the same limits
 * hold for wrapped buffers and for bitmaps that came from elsewhere. Each failure is a
 * std::runtime_error, and nothing here changes the frame.
 */
#include "api/frame_input.hpp"

#include "util/image_conversion.hpp"
#include "util/text.hpp"

#include <opencv2/core/mat.hpp>

#include <stdexcept>
#include <string>

namespace api {

namespace {

using quillmere::ColorFormat;

// Puts the frame's input name in front of the message. Being noreturn, it lets callers dereference
// a pointer right after refusing null.
[[noreturn]] void refuse(const FrameInput& frame, const std::string& what) {
  throw std::runtime_error(std::string(frame.name) + ": " + what);
}

// Takes the input's name instead of a FrameInput because the wrap functions have no frame yet.
// Both ends are inclusive: a side of 1 or 16384 passes, 0 or 16385 throws.
void checkSize(int width, int height, const char* input, const char* which) {
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
    throw std::runtime_error(
        util::format("%s: the %s image is %dx%d pixels; each side must be 1 "
                     "to %d",
                     input,
                     which,
                     width,
                     height,
                     kMaxImageSide));
  }
}

void requireData(const std::uint8_t* data, const char* input, const char* which) {
  if (data == nullptr) {
    throw std::runtime_error(util::format("%s: no %s image (null pointer)", input, which));
  }
}

// An 8-bit camera image of the frame size, read as `colorFormat` says.
void checkImage(const FrameInput& frame, const util::Bitmap& image, const char* which) {
  const cv::Mat& mat = image.asMat();
  if (image.isEmpty() || mat.depth() != CV_8U ||
      util::eightBitChannels(image.getColorFormat()) == 0) {
    refuse(frame, util::format("the %s image is not an 8-bit GRAY, RGB or RGBA image", which));
  }
  // Pixels must lie in one unbroken block, so a view cut out of a wider image is refused even when
  // its size fits.
  if (!mat.isContinuous()) refuse(frame, util::format("the %s image has padded rows", which));
  if (image.getWidth() != frame.width || image.getHeight() != frame.height) {
    refuse(frame,
           util::format("the %s image is %dx%d pixels, the frame %dx%d",
                        which,
                        image.getWidth(),
                        image.getHeight(),
                        frame.width,
                        frame.height));
  }
  // Only the channel counts are compared, not the channel order: a frame marked BGR may carry a
  // bitmap whose own format is RGB, since the frame's format decides how the pixels are read.
  const int channels = util::eightBitChannels(frame.colorFormat);
  if (channels != image.getChannels()) {
    refuse(frame,
           util::format("the %s image has %d channels, colour format %d has %d",
                        which,
                        image.getChannels(),
                        static_cast<int>(frame.colorFormat),
                        channels));
  }
}

// With `aligned` the depth image must match the frame exactly; otherwise it may have any size
// within the limits, so 320x240 depth beside a 640x480 frame passes only when not aligned.
void checkDepth(const FrameInput& frame, const util::Bitmap& depth, bool aligned) {
  const cv::Mat& mat = depth.asMat();
  if (depth.isEmpty() || mat.channels() != 1 || (mat.depth() != CV_8U && mat.depth() != CV_16U)) {
    refuse(frame, "the depth image is not one channel of 8 or 16 bits");
  }
  if (!mat.isContinuous()) refuse(frame, "the depth image has padded rows");
  checkSize(depth.getWidth(), depth.getHeight(), frame.name, "depth");
  if (aligned && (depth.getWidth() != frame.width || depth.getHeight() != frame.height)) {
    refuse(frame,
           util::format("the depth image is %dx%d pixels, the frame %dx%d",
                        depth.getWidth(),
                        depth.getHeight(),
                        frame.width,
                        frame.height));
  }
}

}  // namespace

void checkFrameInput(const FrameInput& frame) {
  checkSize(frame.width, frame.height, frame.name, "frame");
  // One non-null array is enough here, and a count of zero passes without any.
  if (frame.featureCount > 0 && frame.monoFeatures == nullptr && frame.stereoFeatures == nullptr) {
    refuse(frame,
           util::format("%zu features announced but no feature array (null pointer)",
                        frame.featureCount));
  }
  bool needsFirst = false;
  bool needsSecond = false;
  bool needsDepth = false;
  bool depthAligned = false;
  switch (frame.road) {
    case FrameRoad::MONO_IMAGE:
      needsFirst = true;
      break;
    case FrameRoad::STEREO_IMAGES:
      needsFirst = needsSecond = true;
      break;
    // No image is required on this road, but a depth image that is given must have the frame's
    // size.
    case FrameRoad::FEATURES_WITH_DEPTH:
      depthAligned = true;
      break;
    case FrameRoad::IMAGE_WITH_DEPTH:
    case FrameRoad::IMAGE_WITH_DEPTH_CAMERA:
      needsFirst = needsDepth = true;
      break;
    // Nothing is mandatory for these roads; images passed along are still checked below.
    case FrameRoad::MONO_FEATURES:
    case FrameRoad::STEREO_FEATURES:
    case FrameRoad::FEATURES_WITH_DEPTH_CAMERA:
      break;
  }
  if (needsFirst && frame.first == nullptr) refuse(frame, "no camera image");
  if (needsSecond && frame.second == nullptr) refuse(frame, "no second image");
  if (needsDepth && frame.depth == nullptr) refuse(frame, "no depth image");
  // FEATURES_WITH_DEPTH is the one road that accepts a second image alone.
  if (frame.second && !frame.first && frame.road != FrameRoad::FEATURES_WITH_DEPTH) {
    refuse(frame, "a second image without a first");
  }
  // Optional images go through the same checks as required ones, whatever the road.
  if (frame.first) checkImage(frame, *frame.first, "first");
  if (frame.second) checkImage(frame, *frame.second, "second");
  if (frame.depth) checkDepth(frame, *frame.depth, depthAligned);
}

std::unique_ptr<util::Bitmap> wrapImage(int width,
                                        int height,
                                        const std::uint8_t* data,
                                        ColorFormat format,
                                        const char* input,
                                        const char* which) {
  // The null test comes first, so a null pointer is reported as a missing image even when the size
  // is wrong too.
  requireData(data, input, which);
  checkSize(width, height, input, which);
  const int channels = util::eightBitChannels(format);
  if (channels == 0) {
    throw std::runtime_error(util::format(
        "%s: colour format %d is not an 8-bit image format; use GRAY, RGB, RGBA, BGR or BGRA",
        input,
        static_cast<int>(format)));
  }
  // The factory takes a mutable pointer, hence the cast; the pixels are still meant to be read
  // only.
  return util::Bitmap::createReferenceOfType(
      width, height, channels, util::Bitmap::DataType::UINT8, const_cast<std::uint8_t*>(data), 0);
}

std::unique_ptr<util::Bitmap> wrapDepth(
    int width, int height, const std::uint8_t* data, ColorFormat format, const char* input) {
  requireData(data, input, "depth");
  checkSize(width, height, input, "depth");
  // Stays UINT8 for GRAY, the only other format that gets past the branches below.
  util::Bitmap::DataType type = util::Bitmap::DataType::UINT8;
  if (format == ColorFormat::GRAY16) {
    type = util::Bitmap::DataType::UINT16;
  } else if (format != ColorFormat::GRAY) {
    throw std::runtime_error(util::format("Unsupported depth format %d", static_cast<int>(format)));
  }
  // The byte pointer is read as elements of `type`, so a 640x480 GRAY16 buffer must hold 614400
  // bytes.
  return util::Bitmap::createReferenceOfType(
      width, height, 1, type, const_cast<std::uint8_t*>(data), 0);
}

}  // namespace api
