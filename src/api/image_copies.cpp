/*
 * Turns a frame image that the caller only lends into a shared bitmap drawn from one of three
 * pools. Each pool is made by the first call that needs it, from that call's image. The grey and
 * colour paths go through the util conversions and throw when these report failure, while the
 * plain path copies the pixels with their type unchanged. Releasing the pools puts the object back
 * in its starting state.
 */
#include "api/image_copies.hpp"

#include "util/image_conversion.hpp"
#include "util/text.hpp"

#include <opencv2/core/mat.hpp>

#include <stdexcept>

namespace api {

namespace {

using quillmere::ColorFormat;

// A pool of 8-bit bitmaps of `image`'s size with `channels` channels.
std::unique_ptr<util::Allocator<util::Bitmap>> eightBitPool(const util::Bitmap& image,
                                                            int channels,
                                                            const char* name) {
  // Read out as plain integers because the lambda stays with the pool, which is kept for later
  // frames, while the reference is only good for this call.
  const int width = image.getWidth();
  const int height = image.getHeight();
  return std::make_unique<util::Allocator<util::Bitmap>>(
      [width, height, channels] {
        return util::Bitmap::createOfType(width, height, channels, util::Bitmap::DataType::UINT8);
      },
      name);
}

}  // namespace

std::shared_ptr<util::Bitmap> ImageCopies::gray(const util::Bitmap& image) {
  if (!grayPool_) grayPool_ = eightBitPool(image, 1, "API copy as gray frame");
  std::shared_ptr<util::Bitmap> copy = grayPool_->next();
  // The depth test comes first and short-circuits, so a 16-bit image throws without being
  // converted.
  if (image.asMat().depth() != CV_8U || !util::convertToGray(image.asMat(), copy->asMat())) {
    throw std::runtime_error(util::format("an image of %d channels of %zu bytes has no grey form",
                                          image.getChannels(),
                                          util::Bitmap::bytesPerChannel(image)));
  }
  return copy;
}

std::shared_ptr<util::Bitmap> ImageCopies::color(const util::Bitmap& image,
                                                 ColorFormat colorFormat) {
  if (!colorPool_) colorPool_ = eightBitPool(image, 3, "API copy as color frame");
  std::shared_ptr<util::Bitmap> copy = colorPool_->next();
  // Only the two BGR orders ask for a swap; GRAY, RGB and RGBA all give false here.
  const bool blueFirst = colorFormat == ColorFormat::BGR || colorFormat == ColorFormat::BGRA;
  if (!util::convertToRgb(image.asMat(), copy->asMat(), blueFirst)) {
    throw std::runtime_error(util::format("an image of %d channels of %zu bytes has no colour form",
                                          image.getChannels(),
                                          util::Bitmap::bytesPerChannel(image)));
  }
  return copy;
}

std::shared_ptr<util::Bitmap> ImageCopies::same(const util::Bitmap& image) {
  if (!samePool_) {
    const int width = image.getWidth();
    const int height = image.getHeight();
    // The format is captured along with the size, so new bitmaps of this pool start with the first
    // image's type.
    const ColorFormat format = image.getColorFormat();
    samePool_ = std::make_unique<BitmapPool>(
        [width, height, format] { return util::Bitmap::createZeroed(width, height, format); },
        "API copy of frame images");
  }
  std::shared_ptr<util::Bitmap> copy = samePool_->next();
  // Reallocates a copy of another size or type, so later frames may differ from the first.
  image.asMat().copyTo(copy->asMat());
  return copy;
}

// A copy asked for after this makes a new pool, sized by the image of that call.
void ImageCopies::release() {
  grayPool_.reset();
  colorPool_.reset();
  samePool_.reset();
}

}  // namespace api
