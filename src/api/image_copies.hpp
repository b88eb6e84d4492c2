#pragma once

#include "util/allocator.hpp"
#include "util/bitmap.hpp"

#include <memory>

namespace api {

// The session's pooled copies of frame images: 8-bit grey ones for the tracker, RGB ones for the
// colour pass-through. Each pool is sized by the first image it copies; a later image of another
// size reallocates its copy. Frame-input thread only.
class ImageCopies {
 public:
  // A grey copy of an 8-bit image of 1, 3 or 4 channels (3 and 4 read with the RGB weights: the
  // channel order is not known here). Throws std::runtime_error for another image.
  std::shared_ptr<util::Bitmap> gray(const util::Bitmap& image);
  // An RGB copy of an 8-bit image of 1, 3 or 4 channels; `colorFormat` BGR or BGRA reorders the
  // channels (dropping a fourth), any other leaves them (an RGBA image stays four-channel).
  // Throws std::runtime_error for another image.
  std::shared_ptr<util::Bitmap> color(const util::Bitmap& image,
                                      quillmere::ColorFormat colorFormat);
  // A copy of `image` as it is, from the pool sized by the first such image.
  std::shared_ptr<util::Bitmap> same(const util::Bitmap& image);

  // Releases the pools; copies still held elsewhere stay valid.
  void release();

 private:
  using BitmapPool = util::Allocator<util::Bitmap>;

  std::unique_ptr<BitmapPool> grayPool_;
  std::unique_ptr<BitmapPool> colorPool_;
  std::unique_ptr<BitmapPool> samePool_;
};

}  // namespace api
