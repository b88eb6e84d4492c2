#include "tracker/rgbd_depth_frame_maker.hpp"

#include "codegen/tracker_depth_parameters.hpp"
#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

TEST(RgbdDepthFrameMaker, TransformMapsTheFirstCameraIntoTheSecond) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second(0, 3) = -0.1;  // 0.1 m to the right of the first camera, which is the IMU
  const tracker::RgbdDepthFrameMaker pair(parameters, {Eigen::Matrix4d::Identity(), second});
  // A point 1 m ahead of the first camera is 0.1 m left in the second.
  EXPECT_TRUE((pair.getFirstToSecond() * Eigen::Vector4d(0.0, 0.0, 1.0, 1.0))
                  .isApprox(Eigen::Vector4d(-0.1, 0.0, 1.0, 1.0)));
  const tracker::RgbdDepthFrameMaker single(parameters, {second});
  EXPECT_TRUE(single.getFirstToSecond().isIdentity(0.0));
}

// The copy must not refer to the caller's pixels, which are gone after the input call.
TEST(RgbdDepthFrameMaker, CopiesDepthImagesIntoPooledBitmaps) {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  tracker::RgbdDepthFrameMaker maker(parameters, {});
  std::vector<uint16_t> pixels(8 * 6, 1234);
  const auto callers =
      util::Bitmap::createReferenceToData(8, 6, quillmere::ColorFormat::GRAY16, pixels.data(), -1);
  const std::shared_ptr<util::Bitmap> copy = maker.copyDepthImage(*callers);
  pixels.assign(pixels.size(), 0);
  EXPECT_EQ(copy->getWidth(), 8);
  EXPECT_EQ(copy->getHeight(), 6);
  EXPECT_EQ(copy->asMat().at<uint16_t>(5, 7), 1234);

  // A later image of another size is still copied whole.
  const auto larger = util::Bitmap::createZeroedOfType(10, 7, 1, util::Bitmap::DataType::UINT16);
  larger->asMat().at<uint16_t>(6, 9) = 77;
  const std::shared_ptr<util::Bitmap> second = maker.copyDepthImage(*larger);
  EXPECT_EQ(second->getWidth(), 10);
  EXPECT_EQ(second->asMat().at<uint16_t>(6, 9), 77);
  EXPECT_NE(maker.nextDepthFrame(), nullptr);
}

TEST(RgbdDepthFrameMaker, RefusesAZeroPointCloudStride) {
  support::ParameterRecord parameterRecord;
  odometry::TrackerDepthParameters& trackerParameters =
      parameterRecord.part<odometry::TrackerDepthParameters>();
  tracker::TrackerSettings parameters = support::trackerSettings(parameterRecord.tracker);
  trackerParameters.stereoPointCloudStride = 0;
  EXPECT_THROW(tracker::RgbdDepthFrameMaker(parameters, {}), std::runtime_error);
}
