#include "tracker/image_processor.hpp"

#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct Fixture {
  support::ParameterRecord parameterRecord;
  odometry::TrackerRectificationParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerRectificationParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(64, 48, 60.0);
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  std::unique_ptr<tracker::ImageProcessor> processor = tracker::ImageProcessor::create(parameters);
};

std::unique_ptr<util::Bitmap> bitmap(const cv::Mat& mat) {
  return util::Bitmap::fromOpenCV(mat);
}

cv::Mat colour(int channels, int width = 64, int height = 48) {
  // Red 200, green 100, blue 50 (and alpha 7), red first.
  return cv::Mat(height, width, CV_8UC(channels), cv::Scalar(200, 100, 50, 7));
}

// Without undistortion every input is copied into a pooled bitmap that the image alone holds:
// nothing refers to the caller's pixels afterwards.
TEST(ImageProcessor, CopiesGreyInputWithoutUndistortion) {
  Fixture f;
  const cv::Mat input = test_images::noiseTexture(64, 48);
  const auto image = f.processor->createImage(*bitmap(input), f.camera, 1, f.transforms);
  const cv::Mat& grey = image->getRawBitmap()->asMat();
  EXPECT_NE(grey.data, input.data);
  EXPECT_EQ(cv::norm(grey, input, cv::NORM_INF), 0.0);
  EXPECT_EQ(image->getCamera(), f.camera);
  EXPECT_EQ(image->getCameraIndex(), 1);
  EXPECT_EQ(image->getWidth(), 64);

  const auto [converted, camera] =
      f.processor->convertChannels(*bitmap(input), f.camera, 0, f.transforms);
  EXPECT_EQ(converted.use_count(), 2);  // the pool's own reference and the caller's
  EXPECT_EQ(camera, f.camera);
}

// With undistortion the image is the undistorter's output at the undistorted size, described
// by the undistorted camera.
TEST(ImageProcessor, UndistortsIntoTheUndistortedCamera) {
  Fixture f;
  f.trackerParameters.useRectification = true;
  f.trackerParameters.rectificationTargetWidth = 32;
  const cv::Mat input = test_images::noiseTexture(64, 48);
  const auto image = f.processor->createImage(*bitmap(input), f.camera, 0, f.transforms);
  EXPECT_EQ(image->getWidth(), 32);
  EXPECT_EQ(image->getHeight(), 24);
  EXPECT_EQ(image->getRawBitmap()->getWidth(), 32);
  ASSERT_NE(image->getCamera(), f.camera);
  EXPECT_NEAR(image->getCamera()->getFocalLength(), 30.0, 1e-9);
}

// Colour is converted with the first channel as red (a fourth is ignored), with and without
// undistortion.
TEST(ImageProcessor, ConvertsColourToGrey) {
  for (const bool undistort : {false, true}) {
    for (const int channels : {3, 4}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, undistortion " << undistort);
      Fixture f;
      f.trackerParameters.useRectification = undistort;
      const auto image =
          f.processor->createImage(*bitmap(colour(channels)), f.camera, 0, f.transforms);
      // 0.299 * 200 + 0.587 * 100 + 0.114 * 50
      EXPECT_EQ(image->getRawBitmap()->asMat().at<uchar>(24, 32), 124);
    }
  }
}

TEST(ImageProcessor, RefusesChannelCountsItCannotConvert) {
  Fixture f;
  try {
    f.processor->createImage(*bitmap(colour(2)), f.camera, 0, f.transforms);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "an input image of 2 channels has no grey form");
  }
}

// The first input decides whether inputs are converted: after a grey first input with
// undistortion, colour goes to the undistorter unconverted, which refuses it; after a colour one,
// grey is copied and undistorted.
TEST(ImageProcessor, DecidesConversionFromTheFirstInput) {
  Fixture f;
  f.trackerParameters.useRectification = true;
  f.processor->createImage(*bitmap(test_images::noiseTexture(64, 48)), f.camera, 0, f.transforms);
  EXPECT_THROW(f.processor->createImage(*bitmap(colour(3)), f.camera, 0, f.transforms),
               std::runtime_error);

  Fixture g;
  g.trackerParameters.useRectification = true;
  g.processor->createImage(*bitmap(colour(3)), g.camera, 0, g.transforms);
  const cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(90));
  const auto image = g.processor->createImage(*bitmap(grey), g.camera, 0, g.transforms);
  EXPECT_EQ(image->getRawBitmap()->asMat().at<uchar>(24, 32), 90);
}

// Every stage and pool is sized by the first input; later inputs that do not fit are refused,
// and inputs that fit are still served afterwards.
TEST(ImageProcessor, RefusesInputsThatDoNotFitTheFirstOne) {
  for (const bool undistort : {false, true}) {
    SCOPED_TRACE(testing::Message() << "undistortion " << undistort);
    Fixture f;
    f.trackerParameters.useRectification = undistort;
    const cv::Mat first = test_images::noiseTexture(64, 48);
    f.processor->createImage(*bitmap(first), f.camera, 0, f.transforms);
    const auto camera1 = test_images::pinhole(64, 48, 60.0);
    EXPECT_THROW(f.processor->createImage(
                     *bitmap(test_images::noiseTexture(80, 48)), f.camera, 0, f.transforms),
                 std::runtime_error);
    EXPECT_THROW(f.processor->createImage(
                     *bitmap(test_images::noiseTexture(64, 40)), f.camera, 0, f.transforms),
                 std::runtime_error);
    EXPECT_THROW(f.processor->createImage(
                     *bitmap(cv::Mat(48, 64, CV_16UC1, cv::Scalar(9))), f.camera, 0, f.transforms),
                 std::runtime_error);
    EXPECT_THROW(f.processor->createStereoImages(
                     *bitmap(first), *bitmap(first), f.camera, camera1, f.transforms),
                 std::runtime_error);
    const auto image = f.processor->createImage(*bitmap(first), f.camera, 0, f.transforms);
    EXPECT_EQ(image->getWidth(), 64);
  }
}

// A mono processor with undistortion has no undistorter for a second camera; serving it would
// hand out distorted pixels of another size.
TEST(ImageProcessor, RefusesACameraWithoutUndistorter) {
  Fixture f;
  f.trackerParameters.useRectification = true;
  const cv::Mat input = test_images::noiseTexture(64, 48);
  f.processor->createImage(*bitmap(input), f.camera, 0, f.transforms);
  EXPECT_THROW(f.processor->convertChannels(*bitmap(input), f.camera, 1, f.transforms),
               std::runtime_error);

  Fixture plain;
  plain.processor->createImage(*bitmap(input), plain.camera, 0, plain.transforms);
  EXPECT_NE(
      plain.processor->convertChannels(*bitmap(input), plain.camera, 1, plain.transforms).first,
      nullptr);
}

TEST(ImageProcessor, ThrowsWithoutCameraTransforms) {
  Fixture f;
  EXPECT_THROW(
      f.processor->createImage(*bitmap(test_images::noiseTexture(64, 48)), f.camera, 0, {}),
      std::out_of_range);
}

// A stereo pair 10 cm apart along x.
std::vector<Eigen::Matrix4d> stereoTransforms() {
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second(0, 3) = -0.1;
  return {Eigen::Matrix4d::Identity(), second};
}

TEST(ImageProcessor, ReturnsTheStereoImageOfCameraZeroFirst) {
  Fixture f;
  const auto camera1 = test_images::pinhole(64, 48, 60.0);
  const cv::Mat left = test_images::noiseTexture(64, 48, 0.0, 0.0, 1);
  const cv::Mat right = test_images::noiseTexture(64, 48, 0.0, 0.0, 2);
  const auto [image0, image1] = f.processor->createStereoImages(
      *bitmap(left), *bitmap(right), f.camera, camera1, stereoTransforms());
  EXPECT_EQ(image0->getCameraIndex(), 0);
  EXPECT_EQ(image1->getCameraIndex(), 1);
  EXPECT_EQ(image0->getCamera(), f.camera);
  EXPECT_EQ(image1->getCamera(), camera1);
  EXPECT_EQ(cv::norm(image0->getRawBitmap()->asMat(), left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(image1->getRawBitmap()->asMat(), right, cv::NORM_INF), 0.0);

  Fixture g;
  EXPECT_THROW(g.processor->createStereoImages(
                   *bitmap(left), *bitmap(right), g.camera, camera1, g.transforms),
               std::out_of_range);
}

}  // namespace
