#include "tracker/camera/undistorter.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

odometry::TrackerRectificationParameters rectifying() {
  odometry::TrackerRectificationParameters parameters;
  parameters.useRectification = true;
  return parameters;
}

std::shared_ptr<const tracker::Camera> camera(tracker::CameraModel model,
                                              double focalLength,
                                              std::vector<double> coefficients,
                                              float fieldOfViewDegrees = 180.0f) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = focalLength;
  parameters.focalLengthY = focalLength;
  parameters.principalPointX = kWidth / 2.0;
  parameters.principalPointY = kHeight / 2.0;
  parameters.model = static_cast<int>(model);
  parameters.distortionCoefficients = std::move(coefficients);
  parameters.fieldOfViewDegrees = fieldOfViewDegrees;
  return tracker::Camera::build(parameters, kWidth, kHeight);
}

// A grey ramp with a different value in most pixels, so that a shifted mapping shows.
std::unique_ptr<util::Bitmap> rampImage(int width = kWidth, int height = kHeight) {
  std::unique_ptr<util::Bitmap> image =
      util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image->asMat().at<uint8_t>(y, x) = static_cast<uint8_t>((3 * x + 5 * y) % 256);
    }
  }
  return image;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

TEST(Undistorter, FactoriesFollowTheRectificationFlags) {
  const auto target = camera(tracker::CameraModel::PINHOLE, 40.0, {});
  struct Case {
    const char* name;
    bool useRectification;
    bool alreadyRectified;
    bool expectCreate;
    bool expectFromFocalLength;
  };
  const Case cases[] = {
      {"rectification off", false, false, false, false},
      {"rectification on", true, false, true, true},
      {"declared rectified only", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRectificationParameters parameters;
    parameters.useRectification = c.useRectification;
    parameters.alreadyRectified = c.alreadyRectified;
    EXPECT_EQ(tracker::Undistorter::create(target, parameters) != nullptr, c.expectCreate);
    EXPECT_EQ(
        tracker::Undistorter::createFromFocalLength(kWidth, kHeight, parameters, 40.0f) != nullptr,
        c.expectFromFocalLength);
  }
  // A single camera cannot be undistorted and declared undistorted at once.
  odometry::TrackerRectificationParameters both = rectifying();
  both.alreadyRectified = true;
  EXPECT_EQ(tracker::Undistorter::create(target, both), nullptr);
  EXPECT_THROW(tracker::Undistorter::createFromFocalLength(kWidth, kHeight, both, 40.0f),
               std::runtime_error);
}

// The target keeps the focal length (times the zoom) and centres the principal point; a target
// width scales the height and the focal length alike.
TEST(Undistorter, TargetCameraOfASingleCameraFollowsWidthAndZoom) {
  struct Case {
    const char* name;
    int targetWidth;
    float zoom;
    bool cylindrical;
    int expectedWidth;
    int expectedHeight;
    double expectedFocalLength;
    tracker::CameraModel expectedModel;
  };
  const Case cases[] = {
      {"source size", 0, 1.0f, false, 640, 480, 400.0, tracker::CameraModel::PINHOLE},
      {"half width", 320, 1.0f, false, 320, 240, 200.0, tracker::CameraModel::PINHOLE},
      {"half width zoomed", 320, 1.5f, false, 320, 240, 300.0, tracker::CameraModel::PINHOLE},
      {"cylindrical", 0, 1.0f, true, 640, 480, 400.0, tracker::CameraModel::CYLINDRICAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerRectificationParameters parameters = rectifying();
    parameters.rectificationTargetWidth = c.targetWidth;
    parameters.rectificationZoom = c.zoom;
    parameters.rectificationCylindrical = c.cylindrical;
    const auto undistorter =
        tracker::Undistorter::createFromFocalLength(640, 480, parameters, 400.0f);
    const api::CameraModelParameters target = undistorter->getUndistortedCamera()->getParameters();
    int width = 0;
    int height = 0;
    undistorter->getUndistortedCamera()->getImageSize(width, height);
    EXPECT_EQ(width, c.expectedWidth);
    EXPECT_EQ(height, c.expectedHeight);
    EXPECT_DOUBLE_EQ(target.focalLengthX, c.expectedFocalLength);
    EXPECT_DOUBLE_EQ(target.focalLengthY, c.expectedFocalLength);
    EXPECT_DOUBLE_EQ(target.principalPointX, c.expectedWidth / 2.0);
    EXPECT_DOUBLE_EQ(target.principalPointY, c.expectedHeight / 2.0);
    EXPECT_EQ(target.model, static_cast<int>(c.expectedModel));
  }
}

// Undistorting into the source camera itself must reproduce the image. The border is left out: a
// round trip landing a hair outside the first column or row, or on the last one, which has no
// neighbour to blend with, gives 0 there.
TEST(Undistorter, IntoTheSourceCameraReproducesTheImage) {
  const auto source = camera(tracker::CameraModel::PINHOLE, 40.0, {-0.2, 0.05, 0.0});
  const auto undistorter = tracker::Undistorter::create(source, rectifying());
  const auto image = rampImage();
  const auto [target, output] = undistorter->undistort(*image, source);
  EXPECT_EQ(target, source);
  const cv::Rect inner(1, 1, kWidth - 2, kHeight - 2);
  // Round trips of the distortion may land a hair below a pixel, blending 1/255 of a neighbour.
  EXPECT_LE(cv::norm(output->asMat()(inner), image->asMat()(inner), cv::NORM_INF), 1.0);
}

// Rays beyond a fisheye source's field of view cannot be projected: those target pixels are 0.
TEST(Undistorter, LeavesPixelsOutsideTheSourceViewBlack) {
  const auto fisheye = camera(tracker::CameraModel::KANNALA_BRANDT, 12.0, {}, 100.0f);
  // A wide pinhole target: its corners look about 69 degrees off axis, beyond the 50 allowed.
  const auto target = camera(tracker::CameraModel::PINHOLE, 12.0, {});
  const auto undistorter = tracker::Undistorter::create(target, rectifying());
  std::unique_ptr<util::Bitmap> white =
      util::Bitmap::createOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
  white->asMat().setTo(255);
  const cv::Mat output = undistorter->undistort(*white, fisheye).second->asMat();
  EXPECT_EQ(output.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(output.at<uint8_t>(kHeight - 1, kWidth - 1), 0);
  EXPECT_EQ(output.at<uint8_t>(kHeight / 2, kWidth / 2), 255);
}

// The mapping is fixed by the first camera: a per-frame camera only warns, and the output is the
// one the first camera's mapping gives.
TEST(Undistorter, WarnsAboutAnotherCameraAndKeepsTheFirstMapping) {
  const auto first = camera(tracker::CameraModel::PINHOLE, 40.0, {-0.2, 0.05, 0.0});
  const auto other = camera(tracker::CameraModel::PINHOLE, 40.00001, {-0.2, 0.05, 0.0});
  const auto target = camera(tracker::CameraModel::PINHOLE, 35.0, {});
  const auto undistorter = tracker::Undistorter::create(target, rectifying());
  const auto image = rampImage();
  const cv::Mat expected = undistorter->undistort(*image, first).second->asMat().clone();

  testing::internal::CaptureStderr();
  undistorter->undistort(*image, first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  const cv::Mat output = undistorter->undistort(*image, other).second->asMat().clone();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Per-frame camera parameters ignored in undistortion (diff 1e-05)\n");
  EXPECT_TRUE(sameImage(output, expected));
}

// The table is built for the first image's size: another size or format is refused, and the
// undistorter goes on working for the right one.
TEST(Undistorter, RefusesImagesOfAnotherSizeOrFormat) {
  const auto source = camera(tracker::CameraModel::PINHOLE, 40.0, {-0.2, 0.05, 0.0});
  const auto undistorter = tracker::Undistorter::create(source, rectifying());
  const auto image = rampImage();
  const cv::Mat expected = undistorter->undistort(*image, source).second->asMat().clone();

  struct Case {
    const char* name;
    std::unique_ptr<util::Bitmap> image;
  };
  Case cases[] = {
      {"narrower", rampImage(kWidth - 1, kHeight)},
      {"taller", rampImage(kWidth, kHeight + 1)},
      {"colour", util::Bitmap::createOfType(kWidth, kHeight, 3, util::Bitmap::DataType::UINT8)},
      {"16 bits", util::Bitmap::createOfType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(undistorter->undistort(*c.image, source), std::runtime_error);
  }
  EXPECT_TRUE(sameImage(undistorter->undistort(*image, source).second->asMat(), expected));
}

// A caller's image with padded rows is read row by row like a packed one.
TEST(Undistorter, ReadsImagesWithPaddedRows) {
  const auto source = camera(tracker::CameraModel::PINHOLE, 40.0, {-0.2, 0.05, 0.0});
  const auto target = camera(tracker::CameraModel::PINHOLE, 35.0, {});
  const auto packed = rampImage();
  constexpr int kStride = kWidth + 16;
  std::vector<uint8_t> padded(kStride * kHeight, 99);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      padded[y * kStride + x] = packed->asMat().at<uint8_t>(y, x);
    }
  }
  const auto strided = util::Bitmap::createReferenceToData(
      kWidth, kHeight, quillmere::ColorFormat::GRAY, padded.data(), kStride);

  const auto fromPacked = tracker::Undistorter::create(target, rectifying());
  const auto fromStrided = tracker::Undistorter::create(target, rectifying());
  EXPECT_TRUE(sameImage(fromStrided->undistort(*strided, source).second->asMat(),
                        fromPacked->undistort(*packed, source).second->asMat()));
}
