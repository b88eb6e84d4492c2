/*
 * Exercises the engine's bitmap class and its public base by building bitmaps through the
 * factories and examining the cv::Mat behind them: element type, size, row step and data pointer.
 * Shared memory is proved by writing through one view and reading through another, and copies by
 * differing pointers or by values that survive such a write. Image sizes are small and unequal,
 * and probed pixels sit off the diagonal or in a later row, so that swapped axes or a wrong stride
 * change the result. The death tests at the end pin down which misuse ends the process, and with
 * which message.
 */
#include "util/bitmap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

using quillmere::ColorFormat;
using DataType = util::Bitmap::DataType;

namespace {

// A public bitmap that is not the engine's: packed rows, no stride to offer.
class PackedBitmap final : public quillmere::Bitmap {
 public:
  // pixelSize is bytes per pixel and is not checked against format, so the caller must pass a
  // matching pair, such as 2 for GRAY16. The product is computed in int before the cast, which is
  // enough for these tiny images. The vector starts zeroed.
  PackedBitmap(int width, int height, ColorFormat format, int pixelSize)
      : width_(width),
        height_(height),
        format_(format),
        pixels_(static_cast<size_t>(width * height * pixelSize)) {}

  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  ColorFormat getColorFormat() const override { return format_; }
  const uint8_t* getData() const override { return pixels_.data(); }
  uint8_t* getData() override { return pixels_.data(); }

 private:
  int width_;
  int height_;
  ColorFormat format_;
  std::vector<uint8_t> pixels_;
};

}  // namespace

// A width/height swap, a wrong element type or a format stored instead of derived shows here.
TEST(Bitmap, ColorFormatSelectsElementTypeAndIsReportedFromIt) {
  struct Case {
    const char* name;
    ColorFormat created;
    int matType;
    // Differs from created for BGR and BGRA: RGB and BGR are both stored as CV_8UC3, so a format
    // derived from the matrix type cannot tell them apart and comes out as RGB.
    ColorFormat reported;
  };
  const Case cases[] = {
      {"gray", ColorFormat::GRAY, CV_8UC1, ColorFormat::GRAY},
      {"rgb", ColorFormat::RGB, CV_8UC3, ColorFormat::RGB},
      {"rgba", ColorFormat::RGBA, CV_8UC4, ColorFormat::RGBA},
      {"bgr reports rgb", ColorFormat::BGR, CV_8UC3, ColorFormat::RGB},
      {"bgra reports rgba", ColorFormat::BGRA, CV_8UC4, ColorFormat::RGBA},
      {"gray16", ColorFormat::GRAY16, CV_16UC1, ColorFormat::GRAY16},
      {"gray32f", ColorFormat::GRAY32F, CV_32FC1, ColorFormat::GRAY32F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zeroed = util::Bitmap::createZeroed(5, 3, c.created);
    const cv::Mat& mat = zeroed->asMat();
    EXPECT_EQ(mat.cols, 5);
    EXPECT_EQ(mat.rows, 3);
    EXPECT_EQ(mat.type(), c.matType);
    EXPECT_EQ(zeroed->getColorFormat(), c.reported);
    // countNonZero accepts a single channel only. reshape(1) views the same pixels that way, so 5
    // RGB columns become 15 one-channel columns and every component is counted.
    EXPECT_EQ(cv::countNonZero(mat.reshape(1)), 0);

    // The pixel values are left unchecked here because this factory, unlike createZeroed, is not
    // expected to clear them.
    const auto uninitialised = quillmere::Bitmap::create(5, 3, c.created);
    EXPECT_EQ(uninitialised->getWidth(), 5);
    EXPECT_EQ(uninitialised->getHeight(), 3);
    EXPECT_EQ(uninitialised->getColorFormat(), c.reported);
  }
}

TEST(Bitmap, FloatBitmapReportsGray32fForAnyChannelCount) {
  for (int channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(channels);
    // For 8-bit pixels the channel count selects the format, but three float channels (CV_32FC3)
    // still report GRAY32F. The format of a float bitmap therefore says nothing about its channel
    // count.
    EXPECT_EQ(util::Bitmap::createOfType(4, 2, channels, DataType::FLOAT32)->getColorFormat(),
              ColorFormat::GRAY32F);
  }
}

TEST(Bitmap, DataTypeFactoriesMakeMatchingElementTypes) {
  struct Case {
    const char* name;
    DataType dataType;
    int channels;
    int matType;
    // Size of one component, not of a whole pixel: the uint16 x2 case expects 2 although each
    // pixel takes 4 bytes.
    size_t bytesPerChannel;
  };
  const Case cases[] = {
      {"float32", DataType::FLOAT32, 1, CV_32FC1, 4},
      {"uint8 x3", DataType::UINT8, 3, CV_8UC3, 1},
      {"int8", DataType::INT8, 1, CV_8SC1, 1},
      {"uint16 x2", DataType::UINT16, 2, CV_16UC2, 2},
      {"int16", DataType::INT16, 1, CV_16SC1, 2},
      {"int32 x4", DataType::INT32, 4, CV_32SC4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zeroed = util::Bitmap::createZeroedOfType(4, 2, c.channels, c.dataType);
    EXPECT_EQ(zeroed->asMat().type(), c.matType);
    EXPECT_EQ(zeroed->asMat().cols, 4);
    EXPECT_EQ(zeroed->asMat().rows, 2);
    EXPECT_EQ(zeroed->getChannels(), c.channels);
    EXPECT_EQ(zeroed->getDataType(), c.dataType);
    EXPECT_EQ(util::Bitmap::bytesPerChannel(*zeroed), c.bytesPerChannel);
    EXPECT_EQ(cv::countNonZero(zeroed->asMat().reshape(1)), 0);

    const auto uninitialised = util::Bitmap::createOfType(4, 2, c.channels, c.dataType);
    EXPECT_EQ(uninitialised->asMat().type(), c.matType);
    // Goes from data type to matrix type and back again, so a type mapped differently in the two
    // directions would fail here, as would a lost channel count.
    EXPECT_EQ(util::Bitmap::createLike(uninitialised->asMat())->asMat().type(), c.matType);
  }
}

TEST(Bitmap, CreateLikeAllocatesItsOwnBufferOfTheSameShape) {
  // cv::Mat takes rows first, so this is 7 wide and 3 high, the reverse of the argument order used
  // by the bitmap factories.
  cv::Mat source(3, 7, CV_16UC1, cv::Scalar(9));
  const auto like = util::Bitmap::createLike(source);
  EXPECT_EQ(like->asMat().size(), source.size());
  EXPECT_EQ(like->asMat().type(), source.type());
  // Only the pointers are compared: the new bitmap takes over shape and type, and nothing is
  // asserted about the value 9 being copied.
  EXPECT_NE(like->getData(), source.data);
}

// Packed strides are width times pixel size; a given stride places each row that far apart.
TEST(Bitmap, ReferenceToDataUsesCallerMemoryWithItsStride) {
  struct Case {
    const char* name;
    int stride;
    // Distance between row starts in bytes. Eight RGB pixels give 8 * 3 = 24 when packed.
    size_t expectedStep;
  };
  const Case cases[] = {
      {"negative stride is packed", -1, 8 * 3},
      {"zero stride is packed", 0, 8 * 3},
      {"padded rows", 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized for two rows of the widest stride. The bitmap only refers to this memory, so the
    // vector has to outlive it.
    std::vector<uint8_t> memory(4096 * 2, 0);
    const auto bitmap =
        util::Bitmap::createReferenceToData(8, 2, ColorFormat::RGB, memory.data(), c.stride);
    EXPECT_EQ(bitmap->getData(), memory.data());
    EXPECT_EQ(bitmap->asMat().step[0], c.expectedStep);
    bitmap->asMat().at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
    // Recomputes by hand the address of the third component in row 1, column 2: byte 24 + 6 + 2 =
    // 32 when packed, 4096 + 6 + 2 = 4104 when padded.
    EXPECT_EQ(memory[c.expectedStep + 2 * 3 + 2], 3);

    // Refers to the same memory, so it must find the pixel written through the first bitmap. That
    // holds only if both factories treat the stride alike.
    const auto typed =
        util::Bitmap::createReferenceOfType(8, 2, 3, DataType::UINT8, memory.data(), c.stride);
    EXPECT_EQ(typed->asMat().step[0], c.expectedStep);
    EXPECT_EQ(typed->asMat().at<cv::Vec3b>(1, 2), cv::Vec3b(1, 2, 3));
  }
}

TEST(Bitmap, MatrixFactoriesSharePixels) {
  cv::Mat mat(2, 3, CV_8UC1, cv::Scalar(0));
  const auto shared = util::Bitmap::fromOpenCV(mat);
  const auto reference = quillmere::Bitmap::createReference(mat);
  // Written after both bitmaps exist; a factory that had copied the pixels would still show 0.
  mat.at<uint8_t>(1, 2) = 77;
  EXPECT_EQ(shared->asMat().at<uint8_t>(1, 2), 77);
  // Index 5 is row 1, column 2. Plain width arithmetic works because a freshly allocated matrix
  // has no gaps between its rows.
  EXPECT_EQ(reference->getData()[1 * 3 + 2], 77);
}

TEST(Bitmap, CloneOwnsACopyOfCallerMemory) {
  std::array<uint8_t, 6> memory = {1, 2, 3, 4, 5, 6};
  const auto reference =
      util::Bitmap::createReferenceToData(3, 2, ColorFormat::GRAY, memory.data(), -1);
  const auto copy = reference->clone();
  // Byte 4 is row 1, column 1 of the 3-wide image (1 * 3 + 1). The clone must keep the old 5 while
  // the reference follows the change to 50.
  memory[4] = 50;
  EXPECT_EQ(copy->asMat().at<uint8_t>(1, 1), 5);
  EXPECT_EQ(reference->asMat().at<uint8_t>(1, 1), 50);
  // Cloning an empty bitmap gives another empty one, whereas asking it for its pixels is fatal.
  EXPECT_TRUE(util::Bitmap::createEmpty()->clone()->isEmpty());
}

TEST(Bitmap, ClearLeavesAnEmptyBitmapOfNoSize) {
  const auto bitmap = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY);
  bitmap->clear();
  EXPECT_TRUE(bitmap->isEmpty());
  EXPECT_EQ(bitmap->getWidth(), 0);
  EXPECT_EQ(bitmap->getHeight(), 0);
}

TEST(Bitmap, IsInsideExcludesTheFarEdges) {
  const auto bitmap = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY);
  struct Case {
    int x;
    int y;
    bool inside;
  };
  // Valid x runs from 0 to 3 and valid y from 0 to 2. The corner (3, 2) also catches swapped axes,
  // since (2, 3) would lie outside.
  const Case cases[] = {
      {0, 0, true}, {3, 2, true}, {4, 0, false}, {0, 3, false}, {-1, 0, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    EXPECT_EQ(bitmap->isInside(c.x, c.y), c.inside);
  }
}

// The padded stride catches an address computed from the width instead of the row stride.
TEST(Bitmap, Uint16ValueReadsTheRowStrideAndZeroOutsideWhenAsked) {
  // Two rows of 8 elements, of which the image uses the first 3. Element 8 + 1 is row 1, column 1;
  // an address built from the width would read element 3 + 1, which is 0.
  std::vector<uint16_t> memory(2 * 8, 0);
  memory[8 + 1] = 4321;
  // The stride is given in bytes, not elements: 8 elements of 2 bytes make 16.
  const auto depth =
      util::Bitmap::createReferenceToData(3, 2, ColorFormat::GRAY16, memory.data(), 16);
  EXPECT_EQ(depth->getUint16Value(1, 1, 0), 4321.0f);
  EXPECT_EQ(depth->getUint16Value(-1, 0, 1), 0.0f);
  // x = 3 still falls inside the padded row, so the limit has to be the image width and not the
  // memory available. The last argument, 1, asks for zero instead of a fatal error.
  EXPECT_EQ(depth->getUint16Value(3, 1, 1), 0.0f);
}

TEST(Bitmap, AsOpenCvSharesPixelsWithTheFormatsElementType) {
  const auto depth = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY16);
  const cv::Mat depthMat = depth->asOpenCV(false);
  EXPECT_EQ(depthMat.type(), CV_16UC1);
  EXPECT_EQ(depthMat.data, depth->getData());
  EXPECT_EQ(depthMat.size(), cv::Size(4, 3));

  const auto gray = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY);
  // Grey has no red and blue to exchange, so asking for BGR still returns the bitmap's own pixels
  // without a copy.
  EXPECT_EQ(gray->asOpenCV(true).data, gray->getData());
}

TEST(Bitmap, AsOpenCvToBgrSwapsRedAndBlueInANewBuffer) {
  struct Case {
    const char* name;
    ColorFormat format;
    int channels;
  };
  const Case cases[] = {{"rgb", ColorFormat::RGB, 3}, {"rgba", ColorFormat::RGBA, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bitmap = util::Bitmap::createZeroed(2, 1, c.format);
    const std::array<uint8_t, 4> pixel = {10, 20, 30, 40};
    // Fills the second pixel and leaves the first at zero, so the conversion is shown to reach
    // beyond the start of the row. For RGB only the first three values are copied.
    std::copy(pixel.begin(), pixel.begin() + c.channels, bitmap->getData() + c.channels);

    const cv::Mat bgr = bitmap->asOpenCV(true);
    ASSERT_EQ(bgr.channels(), c.channels);
    EXPECT_NE(bgr.data, bitmap->getData());
    const uint8_t* converted = bgr.ptr<uint8_t>(0) + c.channels;
    EXPECT_EQ(converted[0], 30);
    EXPECT_EQ(converted[1], 20);
    EXPECT_EQ(converted[2], 10);
    if (c.channels == 4) {
      EXPECT_EQ(converted[3], 40);
    }
    // The conversion must not work in place: the source keeps its red value of 10 in front.
    EXPECT_EQ(bitmap->getData()[c.channels], 10);
  }
}

// Bitmaps over padded memory or over a sub-rectangle must not be read as packed rows.
TEST(Bitmap, AsOpenCvKeepsTheRowStrideOfEngineBitmaps) {
  std::vector<uint8_t> memory(3 * 64, 0);
  // Row 1, column 2. Packed reading of the 4-wide image would look at byte 6 instead and find 0.
  memory[64 + 2] = 200;
  const auto padded =
      util::Bitmap::createReferenceToData(4, 3, ColorFormat::GRAY, memory.data(), 64);
  const cv::Mat paddedMat = padded->asOpenCV(false);
  EXPECT_EQ(paddedMat.at<uint8_t>(1, 2), 200);
  EXPECT_EQ(paddedMat.data, memory.data());

  cv::Mat whole(6, 8, CV_8UC3, cv::Scalar(0, 0, 0));
  whole.at<cv::Vec3b>(3, 4) = cv::Vec3b(1, 2, 3);
  // The rectangle starts at column 2, row 2, so row 3, column 4 of the whole image is row 1,
  // column 2 of the window. Window rows lie 24 bytes apart although each holds only 12 bytes of
  // pixels.
  const auto window = util::Bitmap::fromOpenCV(whole(cv::Rect(2, 2, 4, 3)));
  EXPECT_EQ(window->asOpenCV(false).at<cv::Vec3b>(1, 2), cv::Vec3b(1, 2, 3));
  const cv::Mat bgr = window->asOpenCV(true);
  EXPECT_EQ(bgr.size(), cv::Size(4, 3));
  EXPECT_EQ(bgr.at<cv::Vec3b>(1, 2), cv::Vec3b(3, 2, 1));
}

TEST(Bitmap, AsOpenCvReadsOtherImplementationsAsPacked) {
  PackedBitmap bitmap(3, 2, ColorFormat::GRAY16, 2);
  // Element 5, the last of the image, is where row 1, column 2 lies if rows are packed.
  reinterpret_cast<uint16_t*>(bitmap.getData())[1 * 3 + 2] = 999;
  const cv::Mat mat = bitmap.asOpenCV(false);
  EXPECT_EQ(mat.type(), CV_16UC1);
  EXPECT_EQ(mat.size(), cv::Size(3, 2));
  EXPECT_EQ(mat.data, bitmap.getData());
  EXPECT_EQ(mat.at<uint16_t>(1, 2), 999);
}

TEST(BitmapDeathTest, UnsupportedFormatsAndTypesAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so the loop goes on after each fatal exit.
  // The casts yield values that must be refused just like NONE.
  for (ColorFormat format :
       {ColorFormat::NONE, static_cast<ColorFormat>(4), static_cast<ColorFormat>(99)}) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_DEATH(quillmere::Bitmap::create(2, 2, format),
                 "^Quillmere ERROR: unsupported colorFormat\n");
    EXPECT_DEATH(util::Bitmap::createZeroed(2, 2, format),
                 "^Quillmere ERROR: unsupported colorFormat\n");
  }
  // Construction accepts any format here; the error appears only when asOpenCV needs an element
  // type for it.
  PackedBitmap foreign(2, 2, ColorFormat::NONE, 1);
  EXPECT_DEATH(foreign.asOpenCV(false), "^Quillmere ERROR: unsupported colorFormat\n");

  // Wrapping these matrices succeeds, and only the question for a colour format is fatal.
  // CV_16SC1, for instance, is a valid INT16 bitmap that no colour format describes.
  for (int type : {CV_8UC2, CV_16UC3, CV_16SC1, CV_32SC1, CV_64FC1}) {
    SCOPED_TRACE(type);
    const auto bitmap = util::Bitmap::fromOpenCV(cv::Mat(2, 2, type));
    EXPECT_DEATH(bitmap->getColorFormat(), "^Quillmere ERROR: unsupported image type\n");
  }

  EXPECT_DEATH(util::Bitmap::createOfType(2, 2, 1, static_cast<DataType>(7)),
               "^Quillmere ERROR: Unsupported datatype\n");
  EXPECT_DEATH(util::Bitmap::createZeroedOfType(2, 2, 1, static_cast<DataType>(0)),
               "^Quillmere ERROR: Unsupported datatype\n");
  // createLike has to map the type to allocate, so it fails at once. fromOpenCV takes the matrix
  // as it is, and the failure waits until getDataType is called.
  for (int type : {CV_64FC1, CV_16FC1}) {
    SCOPED_TRACE(type);
    const cv::Mat mat(2, 2, type);
    EXPECT_DEATH(util::Bitmap::createLike(mat), "^Quillmere ERROR: Unsupported datatype\n");
    EXPECT_DEATH(util::Bitmap::fromOpenCV(mat)->getDataType(),
                 "^Quillmere ERROR: Unsupported datatype\n");
  }
}

TEST(BitmapDeathTest, Uint16ValueOutsideWithoutZeroPolicyIsFatal) {
  const auto depth = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY16);
  EXPECT_DEATH(depth->getUint16Value(-1, 0, 0), "^Quillmere ERROR: Out of bounds!\n");
  // Policy 2 is as fatal as policy 0; x = 4 is the first column past the edge.
  EXPECT_DEATH(depth->getUint16Value(4, 0, 2), "^Quillmere ERROR: Out of bounds!\n");
}

// Reading 16-bit elements from narrower or multi-channel pixels would run past the row ends.
TEST(BitmapDeathTest, Uint16ValueOfAnotherElementTypeIsRefused) {
  for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::RGB, ColorFormat::GRAY32F}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto bitmap = util::Bitmap::createZeroed(4, 3, format);
    EXPECT_DEATH(bitmap->getUint16Value(3, 2, 1), "^Quillmere ERROR: .*bitmap\\.cpp:[0-9]+\n");
    // These coordinates are outside and the policy asks for zero, yet the call must still die: the
    // element type is checked before the zero answer can hide the mistake.
    EXPECT_DEATH(bitmap->getUint16Value(9, 9, 1), "^Quillmere ERROR: .*bitmap\\.cpp:[0-9]+\n");
  }
}

TEST(BitmapDeathTest, PixelsOfAnEmptyBitmapAreABug) {
  // An empty bitmap can be created, cloned and tested with isEmpty, but callers must make that
  // test before they touch its pixels.
  const auto empty = util::Bitmap::createEmpty();
  EXPECT_DEATH(empty->getData(), "^Quillmere ERROR: .*bitmap\\.cpp:[0-9]+\n");
  EXPECT_DEATH(empty->asOpenCV(false), "^Quillmere ERROR: .*bitmap\\.cpp:[0-9]+\n");
}
