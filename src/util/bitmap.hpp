#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cv {
class Mat;
}

namespace quillmere {

// Pixel layout of a bitmap. NONE, GRAY, RGB, RGBA and GRAY16 are public; BGR, BGRA and GRAY32F
// are used inside the engine only. The byte order of 3 and 4 channels is whatever the producer
// wrote: a bitmap made as BGR reports RGB, one made as BGRA reports RGBA.
enum class ColorFormat : int {
  NONE = 0,
  GRAY = 1,
  RGB = 2,
  RGBA = 3,
  BGR = 5,
  BGRA = 6,
  GRAY16 = 7,
  GRAY32F = 8,
};

// The public image: size, colour format and pixels. Any implementation works with the helpers
// below; the engine's own one (util::Bitmap) also carries the row stride. No lock: bitmaps that
// share pixels may live on several threads, their users synchronise the contents.
class Bitmap {
 public:
  virtual ~Bitmap() = default;

  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  virtual ColorFormat getColorFormat() const = 0;
  // The first pixel. Calling it on an empty bitmap is a bug and aborts.
  virtual const std::uint8_t* getData() const = 0;
  virtual std::uint8_t* getData() = 0;

  // A new buffer, uninitialised. A format other than GRAY, RGB, RGBA, BGR, BGRA, GRAY16 and
  // GRAY32F is fatal ("unsupported colorFormat").
  static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
  // Shares the pixels of `mat` (OpenCV's reference count keeps them alive).
  static std::unique_ptr<Bitmap> createReference(cv::Mat& mat);

  // A matrix over this bitmap's pixels, typed by its colour format. The engine's bitmaps keep
  // their row stride; other implementations are read as rows packed without padding. With
  // `convertToBgr` an RGB or RGBA bitmap is converted into a new BGR or BGRA buffer; otherwise,
  // and for every other format, the result shares the pixels. Aborts on an empty bitmap.
  cv::Mat asOpenCV(bool convertToBgr);
};

}  // namespace quillmere

namespace util {

// The engine's image over one OpenCV matrix (rows = height, columns = width). Every property is
// derived from the matrix when asked, so the colour format follows the element type.
class Bitmap : public quillmere::Bitmap {
 public:
  // Element type of a channel.
  enum class DataType : int {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
  };

  // Releases the pixels (unless another bitmap or matrix shares them); the bitmap is then empty.
  virtual void clear() = 0;
  virtual bool isEmpty() const = 0;
  // A deep copy; an empty bitmap clones to an empty one.
  virtual std::unique_ptr<Bitmap> clone() const = 0;
  // 1 for an empty bitmap.
  virtual int getChannels() const = 0;
  // Fatal "Unsupported datatype" for 64-bit and half-precision floats.
  virtual DataType getDataType() const = 0;
  virtual const cv::Mat& asMat() const = 0;
  virtual cv::Mat& asMat() = 0;
  virtual bool isInside(int x, int y) const = 0;
  // The 16-bit depth value at column `x`, row `y`. Outside the bitmap it is 0 when
  // `outsidePolicy` is 1 and fatal ("Out of bounds!") otherwise. Asking it of a bitmap that is
  // not single-channel 16-bit is a bug and aborts.
  virtual float getUint16Value(int x, int y, int outsidePolicy) const = 0;

  // The ColorFormat factories fail as Bitmap::create does; the DataType ones are fatal with
  // "Unsupported datatype" for a code outside 1 to 6. A `stride` in bytes of 0 or less means rows
  // packed without padding. The `data` factories neither copy nor own the caller's memory, which
  // must outlive the bitmap.
  static std::unique_ptr<Bitmap> createZeroed(int width, int height, quillmere::ColorFormat format);
  static std::unique_ptr<Bitmap> createReferenceToData(
      int width, int height, quillmere::ColorFormat format, void* data, int stride);
  static std::unique_ptr<Bitmap> createEmpty();
  static std::unique_ptr<Bitmap> createReferenceOfType(
      int width, int height, int channels, DataType dataType, void* data, int stride);
  static std::unique_ptr<Bitmap> createZeroedOfType(int width,
                                                    int height,
                                                    int channels,
                                                    DataType dataType);
  static std::unique_ptr<Bitmap> createOfType(int width,
                                              int height,
                                              int channels,
                                              DataType dataType);
  // A new uninitialised buffer of the size and element type of `mat`; fatal "Unsupported
  // datatype" when its depth has no DataType.
  static std::unique_ptr<Bitmap> createLike(const cv::Mat& mat);
  // Shares the pixels of `mat`, keeping its row stride.
  static std::unique_ptr<Bitmap> fromOpenCV(const cv::Mat& mat);

  // Bytes per channel of the bitmap's DataType.
  static std::size_t bytesPerChannel(const Bitmap& bitmap);
};

}  // namespace util
