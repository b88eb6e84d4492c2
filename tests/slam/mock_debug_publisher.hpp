/*
 * Lets a test state which debug calls it expects, with which arguments, and what wants answers.
 * The methods are gMock overrides of slam::DebugPublisher's virtuals, so calls made through a base
 * reference or pointer reach the expectations set on the mock.
 */
#pragma once

#include "slam/debug_publisher.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace slam_test {

// A debug sink whose calls a test can expect.
class MockDebugPublisher : public slam::DebugPublisher {
 public:
  // With no expectation or default action gMock answers false, so a test that needs a kind to be
  // wanted has to set the answer to true.
  MOCK_METHOD(bool, wants, (int kind), (override));
  MOCK_METHOD(void, beginFrame, (), (override));
  MOCK_METHOD(void,
              addMapPoint,
              (std::int32_t id, const Eigen::Vector3d& position, std::uint64_t flags),
              (override));
  MOCK_METHOD(void,
              addPose,
              (std::int32_t id, const Eigen::Matrix4d& pose, std::uint64_t flags, double time),
              (override));
  MOCK_METHOD(void,
              addKeyFrameLink,
              (std::int32_t firstId, std::int32_t secondId, int kind),
              (override));
  // An action that stores the pointer shares ownership, so the cloud can still be examined after
  // the call.
  MOCK_METHOD(void,
              addPointCloud,
              (std::int32_t keyFrameId,
               const std::shared_ptr<const tracker::PointCloud>& pointCloud),
              (override));
  MOCK_METHOD(void, addVioIcpResult, (const IcpResult& result), (override));
  MOCK_METHOD(void, addLoopClosureIcpResult, (const IcpResult& result), (override));
  MOCK_METHOD(void, addProximityIcpResult, (const IcpResult& result), (override));
  MOCK_METHOD(void,
              addLoopClosureLink,
              (const Eigen::Vector3d& first, const Eigen::Vector3d& second, double weight),
              (override));
  MOCK_METHOD(void, addCandidateMatches, (const std::vector<CandidateMatch>& matches), (override));
  MOCK_METHOD(void, setLoopClosureState, (int state), (override));
  MOCK_METHOD(void,
              addAbsolutePrior,
              (const Eigen::Vector3d& position,
               bool hasOrientation,
               const Eigen::Quaterniond& orientation,
               const Eigen::Matrix4f& transform,
               const Eigen::Matrix4d& keyFramePose),
              (override));
  MOCK_METHOD(void, addLandmark, (const Eigen::Matrix4d& pose), (override));
  MOCK_METHOD(void,
              addLandmarkObservation,
              (const Eigen::Matrix4d& landmarkPose, const Eigen::Matrix4d& tagPose),
              (override));
  // Copying a cv::Mat shares its pixels; a test that looks at the image after the call needs a
  // clone.
  MOCK_METHOD(void, publishImage, (int kind, const cv::Mat& image), (override));
  // gMock does not check that this follows beginFrame unless the test puts both expectations in a
  // sequence.
  MOCK_METHOD(void, endFrame, (), (override));
};

}  // namespace slam_test
