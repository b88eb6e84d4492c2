/*
 * Builds one fixed map in memory, from literal numbers, so that what is saved from it can be
 * compared value by value. Small helpers turn short argument lists into poses, descriptors,
 * uncertainty blocks and observations. makeSampleMap then adds cameras and map points first and
 * key frames after them, so the ids that observations, links and constraints name have been added
 * before they are used.
 */
#include "sample_map.hpp"

#include "slam/camera_model.hpp"
#include "slam/types.hpp"
#include "tracker/point_cloud.hpp"

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>

namespace maptest {

namespace {

// The axis may have any nonzero length: it is normalized here because Eigen's AngleAxis needs a
// unit axis. The angle is in radians.
util::RigidPose pose(double x, double y, double z, double angle, const Eigen::Vector3d& axis) {
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(x, y, z), Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Derives distinct contents from the seed. Bytes start at seed * 31 and step by 7 modulo 256, so
// seed 1 gives 31, 38, 45 and seed 2 wraps at index 28, where 62 + 196 = 258 is stored as 2. The
// view direction is (seed, 1, -2) scaled to unit length.
tracker::BinaryDescriptor32 descriptor(std::uint8_t seed, float logScale) {
  tracker::BinaryDescriptor32 record;
  for (std::size_t i = 0; i < record.bytes.size(); ++i) {
    record.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  }
  const Eigen::Vector3f direction = Eigen::Vector3f(seed, 1.0f, -2.0f).normalized();
  record.values = {direction.x(), direction.y(), direction.z(), 1.5f, logScale};
  return record;
}

// Entry i is first + 0.125 * i, so a swapped or shifted entry shows. For first = 1 the block
// starts 1, 1.125, 1.25.
slam::PoseUncertainty uncertainty(float first) {
  slam::PoseUncertainty block;
  for (int i = 0; i < block.size(); ++i) block[i] = first + 0.125f * i;
  return block;
}

// Each key point is camera id, x, y, and the camera id must be one of the two cameras
// makeSampleMap adds.
void observe(slam::Map& map,
             std::int32_t keyFrameId,
             std::int32_t mapPointId,
             float depth,
             bool stereoDepth,
             std::initializer_list<slam::KeyPoint> keyPoints) {
  slam::Observation& observation = map.addObservation(keyFrameId, mapPointId);
  observation.depth = depth;
  observation.stereoDepth = stereoDepth;
  observation.keyPoints = keyPoints;
}

}  // namespace

std::unique_ptr<slam::Map> makeSampleMap() {
  std::unique_ptr<slam::Map> map = slam::Map::create();

  const double pinhole[] = {450.0, 452.5, 320.25, 240.75};
  const double bal[] = {1.05, -0.125, 0.0625};
  slam::Camera& primary = map->addCamera(0);
  // The model gets a bare pointer and a count, so the count must match the array: 4 here, 3 for
  // the second camera.
  primary.model = slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole, 4);
  slam::Camera& second = map->addCamera(1);
  second.pose = pose(-0.12, 0.005, 0.01, 0.05, Eigen::Vector3d(0, 1, 0));
  second.model = slam::CameraModel::create(slam::CameraModel::kBal, bal, 3);

  map->addMapPoint(10).position = Eigen::Vector3d(1.25, -0.5, 4.0);
  map->addDescriptor32(10, descriptor(1, 0.5f));
  map->addDescriptor32(10, descriptor(2, -1.0f));
  map->addMapPoint(11).position = Eigen::Vector3d(-2.0, 0.75, 6.5);
  map->addDescriptor32(11, descriptor(3, 2.0f));
  map->addMapPoint(12).position = Eigen::Vector3d(0.125, 3.0, -1.5);

  slam::KeyFrame& first = map->addKeyFrame(1);
  first.time = 10.25;
  first.pose = pose(0.5, -1.0, 2.0, 0.7, Eigen::Vector3d(1, 2, 3));
  first.vioPose = pose(0.25, -1.5, 2.5, 0.6, Eigen::Vector3d(1, 2, 2));
  first.vioPrior = true;
  auto cloud1 = std::make_shared<tracker::PointCloud>();
  cloud1->points = {{0.5f, 0.0f, 1.0f}, {-0.25f, 0.5f, 2.0f}, {1.0f, 1.0f, 3.0f}};
  // One unit normal per point, in the order of the points; the three colours below follow the same
  // order.
  cloud1->normals = {{0.0f, 0.0f, -1.0f}, {0.6f, 0.0f, -0.8f}, {0.0f, 0.8f, -0.6f}};
  cloud1->colors.addRgb({255, 0, 0});
  cloud1->colors.addRgb({0, 128, 255});
  cloud1->colors.addRgb({12, 34, 56});
  first.pointCloud = cloud1;
  observe(*map, 1, 10, 2.5f, true, {{0, 100.5f, 200.25f}, {1, 0.125f, -0.25f}});
  observe(*map, 1, 11, -1.0f, false, {{0, 300.0f, 50.5f}});

  slam::KeyFrame& secondKeyFrame = map->addKeyFrame(2);
  secondKeyFrame.time = 11.5;
  secondKeyFrame.pose = pose(1.5, -0.75, 2.25, -0.4, Eigen::Vector3d(0, 0, 1));
  secondKeyFrame.vioPose = pose(1.0, -0.5, 2.0, -0.3, Eigen::Vector3d(0, 1, 1));
  auto cloud2 = std::make_shared<tracker::PointCloud>();
  cloud2->points = {{0.0f, 0.0f, 1.5f}, {0.25f, -0.25f, 2.5f}};
  secondKeyFrame.pointCloud = cloud2;
  slam::AbsolutePosePrior& prior2 = secondKeyFrame.absolutePosePrior;
  prior2.present = true;
  prior2.time = 11.4375;
  prior2.position = Eigen::Vector3d(1.5, -0.5, 2.0);
  // Eigen fills the matrix row by row. It is symmetric, so its nine numbers read the same in row
  // or column order.
  prior2.positionCovariance << 0.1, 0.01, 0.02, 0.01, 0.2, 0.03, 0.02, 0.03, 0.3;
  prior2.hasOrientation = true;
  // Eigen's constructor takes w first: w is 0.9 and x, y, z are 0.1, -0.2, 0.3.
  prior2.orientation = Eigen::Quaterniond(0.9, 0.1, -0.2, 0.3);
  prior2.orientationCovariance = Eigen::Vector3d(0.01, 0.02, 0.04).asDiagonal();
  // Fills the sixteen values in storage order with -1, -0.5, 0 and so on up to 6.5. They form no
  // rigid transform; being all different, they show a transposed or shifted copy.
  for (int i = 0; i < 16; ++i) prior2.transform.data()[i] = 0.5f * i - 1.0f;
  map->setPreviousKeyFrame(2, 1);
  // The constraint is keyed by the earlier key frame first, the same order in which a lookup by
  // previous key frame and own id asks for it.
  slam::makeVioConstraint(map->addVioConstraint(1, 2),
                          pose(1.0, 0.25, 0.25, -0.2, Eigen::Vector3d(0, 1, 0)),
                          uncertainty(0.01f));
  // Camera 1 is listed before camera 0, unlike in the other two-camera observations, so code that
  // assumes camera order gives a different list.
  observe(*map, 2, 10, 3.0f, false, {{1, 0.5f, 0.75f}, {0, 110.0f, 190.0f}});
  observe(*map, 2, 12, 1.25f, true, {{0, 20.0f, 40.0f}});
  slam::KeyFrameLink& link21 = map->addKeyFrameLink(2, 1);
  link21.relativePose = pose(-1.0, 0.0, 0.5, 0.3, Eigen::Vector3d(1, 0, 0));
  link21.uncertainty = uncertainty(1.0f);
  link21.weight = 0.25;

  slam::KeyFrame& third = map->addKeyFrame(3);
  third.time = 13.0;
  third.pose = pose(2.5, 0.0, 2.0, 2.5, Eigen::Vector3d(-1, 1, 0));
  third.vioPose = pose(2.0, 0.5, 1.5, 2.0, Eigen::Vector3d(-1, 1, 1));
  auto cloud3 = std::make_shared<tracker::PointCloud>();
  cloud3->points = {{1.0f, 2.0f, 3.0f}, {-1.0f, -2.0f, 4.0f}};
  cloud3->colors.addGray(17);
  cloud3->colors.addGray(250);
  third.pointCloud = cloud3;
  // Sets no orientation fields, so they keep their defaults, unlike those of key frame 2.
  slam::AbsolutePosePrior& prior3 = third.absolutePosePrior;
  prior3.present = true;
  prior3.time = 12.75;
  prior3.position = Eigen::Vector3d(2.5, 0.25, 2.0);
  prior3.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
  map->setPreviousKeyFrame(3, 2);
  observe(*map, 3, 12, -1.0f, false, {{0, 25.0f, 45.0f}, {1, 0.75f, 0.5f}});
  slam::KeyFrameLink& link31 = map->addKeyFrameLink(3, 1);
  link31.relativePose = pose(-2.0, 0.0, 0.0, 1.0, Eigen::Vector3d(0, 0, 1));
  link31.uncertainty = uncertainty(2.0f);
  slam::KeyFrameLink& link32 = map->addKeyFrameLink(3, 2);
  link32.relativePose = pose(-1.0, 0.25, 0.0, 0.5, Eigen::Vector3d(0, 1, 0));
  link32.uncertainty = uncertainty(3.0f);
  return map;
}

}  // namespace maptest
