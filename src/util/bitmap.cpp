/*
 * Wraps one OpenCV matrix as the image behind both the public and the engine bitmap interface. The
 * factories differ mainly in where the matrix gets its pixels: a zeroed or uninitialised new
 * buffer, the caller's memory, or another matrix's shared buffer. Lookup functions translate
 * colour formats and data types into OpenCV element types on the way in, and the getters derive
 * them back from the matrix on each call, so no separate state can drift from it. Codes without a
 * counterpart end in `fatal`.
 */
#include "util/bitmap.hpp"

#include "util/diagnostics.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include <utility>

namespace util {

namespace {

using quillmere::ColorFormat;

// Several formats share one element type, so the mapping cannot be inverted: channel order is lost
// here and getColorFormat() has only depth and channel count to go by. NONE takes the default
// branch.
int matTypeOfColorFormat(ColorFormat format) {
  switch (format) {
    case ColorFormat::GRAY:
      return CV_8UC1;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return CV_8UC3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
      return CV_8UC4;
    case ColorFormat::GRAY16:
      return CV_16UC1;
    case ColorFormat::GRAY32F:
      return CV_32FC1;
    default:
      fatal("unsupported colorFormat");
  }
}

int matDepthOfDataType(Bitmap::DataType dataType) {
  switch (dataType) {
    case Bitmap::DataType::FLOAT32:
      return CV_32F;
    case Bitmap::DataType::UINT8:
      return CV_8U;
    case Bitmap::DataType::INT8:
      return CV_8S;
    case Bitmap::DataType::UINT16:
      return CV_16U;
    case Bitmap::DataType::INT16:
      return CV_16S;
    case Bitmap::DataType::INT32:
      return CV_32S;
    default:
      fatal("Unsupported datatype");
  }
}

// Inverse of matDepthOfDataType; a new DataType needs a case in both, and its size in
// bytesPerChannel.
Bitmap::DataType dataTypeOfMatDepth(int depth) {
  switch (depth) {
    case CV_32F:
      return Bitmap::DataType::FLOAT32;
    case CV_8U:
      return Bitmap::DataType::UINT8;
    case CV_8S:
      return Bitmap::DataType::INT8;
    case CV_16U:
      return Bitmap::DataType::UINT16;
    case CV_16S:
      return Bitmap::DataType::INT16;
    case CV_32S:
      return Bitmap::DataType::INT32;
    default:
      fatal("Unsupported datatype");
  }
}

int matTypeOfDataType(Bitmap::DataType dataType, int channels) {
  return CV_MAKETYPE(matDepthOfDataType(dataType), channels);
}

// The sign is tested before the cast because a negative int would become a huge size_t. AUTO_STEP
// makes OpenCV compute the packed row: 640 RGB pixels give 1920 bytes.
size_t strideOrAuto(int stride) {
  return stride > 0 ? static_cast<size_t>(stride) : static_cast<size_t>(cv::Mat::AUTO_STEP);
}

class BitmapImpl final : public Bitmap {
 public:
  // Moves only the matrix header, so pixels stay shared with whatever else refers to them; a
  // caller wanting separate pixels must pass a deep copy, as clone() does.
  explicit BitmapImpl(cv::Mat mat) : mat_(std::move(mat)) {}

  int getWidth() const override { return mat_.cols; }
  int getHeight() const override { return mat_.rows; }

  // An empty matrix has OpenCV's default type, 8-bit with one channel, and so reports GRAY. Float
  // matrices report GRAY32F for any channel count, while 8-bit with two channels or 16-bit with
  // three falls through to the fatal error.
  ColorFormat getColorFormat() const override {
    const int channels = mat_.channels();
    switch (mat_.depth()) {
      case CV_8U:
        if (channels == 1) return ColorFormat::GRAY;
        if (channels == 3) return ColorFormat::RGB;
        if (channels == 4) return ColorFormat::RGBA;
        break;
      case CV_16U:
        if (channels == 1) return ColorFormat::GRAY16;
        break;
      case CV_32F:
        return ColorFormat::GRAY32F;
    }
    fatal("unsupported image type");
  }

  const uint8_t* getData() const override {
    QUILLMERE_CHECK(!isEmpty());
    return mat_.data;
  }

  uint8_t* getData() override {
    QUILLMERE_CHECK(!isEmpty());
    return mat_.data;
  }

  // Replacing the header also resets the element type, so size, format and data type all change,
  // not just the pixels.
  void clear() override { mat_ = cv::Mat(); }
  // Both tests count: a matrix of zero rows over caller memory has a non-null data pointer but no
  // pixel to read.
  bool isEmpty() const override { return mat_.data == nullptr || mat_.empty(); }
  std::unique_ptr<Bitmap> clone() const override {
    return std::make_unique<BitmapImpl>(mat_.clone());
  }
  int getChannels() const override { return mat_.channels(); }
  DataType getDataType() const override { return dataTypeOfMatDepth(mat_.depth()); }
  const cv::Mat& asMat() const override { return mat_; }
  cv::Mat& asMat() override { return mat_; }

  bool isInside(int x, int y) const override {
    return x >= 0 && y >= 0 && x < mat_.cols && y < mat_.rows;
  }

  float getUint16Value(int x, int y, int outsidePolicy) const override {
    // Reading another element type as 16-bit would address past the row ends.
    QUILLMERE_CHECK(mat_.type() == CV_16UC1);
    if (!isInside(x, y)) {
      if (outsidePolicy == 1) return 0.0f;
      fatal("Out of bounds!");
    }
    // ptr() steps by the row stride, so padded rows read correctly. Every 16-bit value is exact in
    // a float.
    return static_cast<float>(mat_.ptr<uint16_t>(y)[x]);
  }

 private:
  cv::Mat mat_;
};

}  // namespace

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, ColorFormat format) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matTypeOfColorFormat(format), cv::Scalar::all(0)));
}

// A matrix over foreign memory has no reference count, so sharing it, through asOpenCV() for
// instance, does not prolong the pixels' life; clone() gives an owned copy.
std::unique_ptr<Bitmap> Bitmap::createReferenceToData(
    int width, int height, ColorFormat format, void* data, int stride) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matTypeOfColorFormat(format), data, strideOrAuto(stride)));
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() {
  return std::make_unique<BitmapImpl>(cv::Mat());
}

// A positive stride must cover a whole row: 10 pixels of 3 INT16 channels need at least 60 bytes.
std::unique_ptr<Bitmap> Bitmap::createReferenceOfType(
    int width, int height, int channels, DataType dataType, void* data, int stride) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matTypeOfDataType(dataType, channels), data, strideOrAuto(stride)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedOfType(int width,
                                                   int height,
                                                   int channels,
                                                   DataType dataType) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matTypeOfDataType(dataType, channels), cv::Scalar::all(0)));
}

std::unique_ptr<Bitmap> Bitmap::createOfType(int width,
                                             int height,
                                             int channels,
                                             DataType dataType) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matTypeOfDataType(dataType, channels)));
}

std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat& mat) {
  // Refuses depths without a DataType (64-bit and half floats) before allocating.
  const DataType dataType = dataTypeOfMatDepth(mat.depth());
  return std::make_unique<BitmapImpl>(
      cv::Mat(mat.rows, mat.cols, matTypeOfDataType(dataType, mat.channels())));
}

std::unique_ptr<Bitmap> Bitmap::fromOpenCV(const cv::Mat& mat) {
  return std::make_unique<BitmapImpl>(mat);
}

// Counts one channel, not one pixel: an RGBA bitmap gives 1, and its pixel size is that times
// getChannels().
size_t Bitmap::bytesPerChannel(const Bitmap& bitmap) {
  switch (bitmap.getDataType()) {
    case DataType::UINT8:
    case DataType::INT8:
      return 1;
    case DataType::UINT16:
    case DataType::INT16:
      return 2;
    case DataType::FLOAT32:
    case DataType::INT32:
      return 4;
  }
  fatal("Invalid data type");
}

}  // namespace util

namespace quillmere {

// BitmapImpl sits in an unnamed namespace, so this definition and the two below must stay in the
// same source file as the class.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
  return std::make_unique<util::BitmapImpl>(
      cv::Mat(height, width, util::matTypeOfColorFormat(colorFormat)));
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat& mat) {
  return std::make_unique<util::BitmapImpl>(mat);
}

cv::Mat Bitmap::asOpenCV(bool convertToBgr) {
  const ColorFormat format = getColorFormat();
  const int type = util::matTypeOfColorFormat(format);
  // Called for the engine's own bitmaps too, where the pointer goes unused but the call still
  // enforces that the bitmap is not empty.
  uint8_t* data = getData();
  cv::Mat mat;
  if (const auto* own = dynamic_cast<const util::BitmapImpl*>(this)) {
    // Our matrix knows its row stride (padded rows, a sub-rectangle) and its channel count.
    mat = own->asMat();
  } else {
    // The public interface carries no stride: rows are read as packed.
    mat = cv::Mat(getHeight(), getWidth(), type, data);
  }
  // Goes by the reported format, so pixels created as BGR count as RGB here and would be swapped
  // as well: (10, 20, 30) becomes (30, 20, 10).
  if (convertToBgr && format == ColorFormat::RGB) {
    cv::Mat bgr;
    cv::cvtColor(mat, bgr, cv::COLOR_RGB2BGR);
    return bgr;
  }
  if (convertToBgr && format == ColorFormat::RGBA) {
    cv::Mat bgra;
    cv::cvtColor(mat, bgra, cv::COLOR_RGBA2BGRA);
    return bgra;
  }
  return mat;
}

}  // namespace quillmere
