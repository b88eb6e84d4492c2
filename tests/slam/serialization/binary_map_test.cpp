/*
 * Tests the binary map format in both directions. The helpers save and load work on bytes in
 * memory, so a test can compare, cut or patch a file before it is read. Some files come from
 * buildTwoKeyFrameFile, which lays the bytes out without the writer under test and takes its
 * values from a TwoKeyFrameFile that tests alter; others come from saving a map, such as the one
 * from makeSampleMap. A load that fails must report its message and leave the map empty, so
 * several failure tests start from a filled map.
 */
#include "slam/serialization/binary_map.hpp"

#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "tracker/point_cloud.hpp"

#include "map_file_builder.hpp"
#include "sample_map.hpp"
#include "support/pose_matchers.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using maptest::buildTwoKeyFrameFile;
using maptest::TwoKeyFrameFile;
using testsupport::IsNearPose;

// A failed write is recorded by EXPECT_TRUE but does not stop the test; the caller then gets
// whatever bytes were written.
std::string save(const slam::Map& map, bool includePointClouds = true) {
  std::ostringstream stream(std::ios::binary);
  EXPECT_TRUE(slam::writeBinaryMap(map, stream, includePointClouds));
  return stream.str();
}

// The name map.bin is no file on disk. It is passed along for the error message, which is why the
// failure tests expect it there.
bool load(const std::string& bytes, slam::Map& map, std::string& error) {
  return slam::readBinaryMap(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "map.bin", map, error);
}

// Does not stop the test on failure: the map is returned either way and is never null, so the
// caller's own checks still run and show what is missing.
std::unique_ptr<slam::Map> loadOrFail(const std::string& bytes) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  std::string error;
  EXPECT_TRUE(load(bytes, *map, error)) << error;
  return map;
}

// Looks at key frames, map points and cameras, the three kinds of record that a failed load must
// clear.
bool isEmpty(const slam::Map& map) {
  return map.keyFrameCount() == 0 && map.mapPointCount() == 0 && map.cameraIds().empty();
}

// Turns the map's descriptor views back into plain records that can be compared. The order of
// values is view direction x, y, z, then key-point size, then log scale, so values[3] is the size.
// Just the first 32 bytes are copied, whatever the map's descriptor size is.
std::vector<tracker::BinaryDescriptor32> descriptorsOf(const slam::Map& map, std::int32_t id) {
  std::vector<tracker::BinaryDescriptor32> records;
  for (const slam::MapPointDescriptor descriptor : map.descriptors(id)) {
    tracker::BinaryDescriptor32 record;
    std::memcpy(record.bytes.data(), descriptor.data(), 32);
    const Eigen::Vector3f direction = descriptor.viewDirection();
    record.values = {direction.x(),
                     direction.y(),
                     direction.z(),
                     descriptor.keyPointSize(),
                     descriptor.logScale()};
    records.push_back(record);
  }
  return records;
}

// What a loaded map must hold whatever the file was: every reference names a record of the map.
void expectConsistent(slam::Map& map) {
  // Asking for the descriptors is the check itself: the call must not throw for any map point,
  // including one without descriptors.
  for (const auto& entry : map.mapPoints()) EXPECT_NO_THROW(descriptorsOf(map, entry.first));
  for (const std::int32_t cameraId : map.cameraIds()) {
    EXPECT_NE(map.camera(cameraId).model, nullptr);
  }
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (keyFrame.previous != nullptr) {
      // Compares pointers, so the predecessor must be this map's own key frame and not merely one
      // with the same id.
      EXPECT_EQ(map.findKeyFrame(keyFrame.previous->id, false), keyFrame.previous);
      EXPECT_LT(keyFrame.previous->id, id);
    }
    for (const std::int32_t mapPointId : map.observedMapPointIds(id)) {
      // Stops here on failure, because the two checks below look the same map point up again.
      ASSERT_TRUE(map.hasMapPoint(mapPointId, false)) << mapPointId;
      // Observations can be reached from both sides, so the key frame must also appear among the
      // map point's observers.
      EXPECT_EQ(map.observers(mapPointId).count(id), 1u);
      for (const slam::KeyPoint& keyPoint : map.observation(id, mapPointId).keyPoints) {
        EXPECT_TRUE(map.hasCamera(keyPoint.cameraId)) << keyPoint.cameraId;
      }
    }
    for (const auto& link : map.keyFrameLinks(id)) {
      EXPECT_NE(map.findKeyFrame(link.second.keyFrameB, false), nullptr);
    }
    if (keyFrame.pointCloud != nullptr) {
      const std::size_t n = keyFrame.pointCloud->points.size();
      // Normals and colours are optional, but when present there must be one for each point.
      EXPECT_TRUE(keyFrame.pointCloud->normals.empty() || keyFrame.pointCloud->normals.size() == n);
      EXPECT_TRUE(keyFrame.pointCloud->colors.isEmpty() ||
                  keyFrame.pointCloud->colors.count() == n);
    }
  }
}

TEST(BinaryMap, EmptyMapIsVersionAndFourZeroCounts) {
  const std::unique_ptr<slam::Map> empty = slam::Map::create();
  const std::string bytes = save(*empty);
  maptest::MapFileBuilder expected;
  expected.version("1.22.1").count(0).count(0).count(0).count(0);
  // The four counts take 4 bytes each, 16 in all, which leaves 28 for the version. The size is
  // checked apart from the bytes so that a change in layout shows up as a number.
  EXPECT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes, expected.bytes);
  EXPECT_TRUE(isEmpty(*loadOrFail(bytes)));
}

// A hand-laid file read field by field: a reader and a writer that agree with each other but not
// with the format's tables (a swapped pair, a row-major pose) fail here.
TEST(BinaryMap, ReadsEveryFieldWhereTheFormatPutsIt) {
  const std::unique_ptr<slam::Map> map = loadOrFail(buildTwoKeyFrameFile().bytes);

  ASSERT_EQ(map->mapPointCount(), 2u);
  EXPECT_EQ(map->mapPoint(7, false).position, Eigen::Vector3d(2.5, -2.0, 8.5));
  const std::vector<tracker::BinaryDescriptor32> descriptors = descriptorsOf(*map, 7);
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].bytes[3], 103);
  // The direction is stored, while the key-point size in the fourth place is not part of the
  // format and reads as 0.
  EXPECT_EQ(descriptors[0].values, (std::array<float, 5>{0.6f, -0.8f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(map->descriptorSize(), 32u);

  // Loaded camera ids lie at or above kLoadedCameraIdOffset, which keeps them apart from small ids
  // such as 0 and 1. Key points must follow the same shift, as checked further down.
  EXPECT_EQ(map->cameraIds(), (std::vector<std::int32_t>{1000000, 1000001}));
  const slam::CameraModel& pinhole = *map->camera(1000000).model;
  ASSERT_EQ(pinhole.type(), slam::CameraModel::kPinhole);
  // The two focal lengths differ, as do the two centre coordinates, so swapping a pair cannot go
  // unnoticed.
  EXPECT_EQ(std::vector<double>(pinhole.parameters(), pinhole.parameters() + 4),
            (std::vector<double>{400.0, 410.0, 320.5, 240.5}));
  EXPECT_EQ(map->camera(1000001).model->type(), slam::CameraModel::kNone);
  EXPECT_EQ(map->camera(1000001).pose.position, Eigen::Vector3d(0.1, 0.0, -0.05));

  const slam::KeyFrame& first = map->keyFrame(1, false);
  EXPECT_EQ(first.time, 100.5);
  EXPECT_EQ(first.pose.position, Eigen::Vector3d(1, 2, 3));
  // Differs from pose only in x, 1.5 against 1, which is enough to tell the two poses apart if
  // they were read in the wrong order.
  EXPECT_EQ(first.vioPose.position, Eigen::Vector3d(1.5, 2, 3));
  EXPECT_TRUE(first.vioPrior);
  EXPECT_EQ(first.previous, nullptr);
  EXPECT_EQ(map->observedMapPointIds(1), (slam::IdList{5, 7}));
  const slam::Observation& observation = map->observation(1, 5);
  EXPECT_EQ(observation.depth, 2.5f);
  EXPECT_TRUE(observation.stereoDepth);
  ASSERT_EQ(observation.keyPoints.size(), 2u);
  EXPECT_EQ(observation.keyPoints[1].cameraId, 1000001);
  EXPECT_EQ(observation.keyPoints[1].x, -0.5f);
  EXPECT_EQ(observation.keyPoints[1].y, 0.25f);
  ASSERT_NE(first.pointCloud, nullptr);
  EXPECT_EQ(first.pointCloud->points[1], Eigen::Vector3f(-1.0f, 0.25f, 2.0f));
  EXPECT_EQ(first.pointCloud->normals[1], Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  EXPECT_EQ(first.pointCloud->colors.channels, 3);
  EXPECT_EQ(first.pointCloud->colors.colorAt(1), (std::array<std::uint8_t, 3>{255, 100, 7}));
  EXPECT_FALSE(first.absolutePosePrior.present);

  const slam::KeyFrame& second = map->keyFrame(2, false);
  // The predecessor is stored as an id and must come back as a pointer to the key frame of this
  // same map.
  EXPECT_EQ(second.previous, &first);
  ASSERT_TRUE(map->hasVioConstraint(1, 2));
  const slam::VioConstraint& constraint = map->vioConstraint(1, 2);
  EXPECT_EQ(constraint.valid, 1);
  EXPECT_EQ(constraint.relativePose.position, Eigen::Vector3d(1, 0, 0));
  // An entry well inside the array: a wrong start or a wrong element size would bring another
  // number here.
  EXPECT_EQ(constraint.uncertainty[17], 17.5f);
  const auto links = map->keyFrameLinks(2);
  ASSERT_EQ(std::distance(links.begin(), links.end()), 1);
  // The link runs from 2 to 1, against the direction of the VIO constraint from 1 to 2, so mixing
  // up the ends of either would show.
  EXPECT_EQ(links.begin()->second.keyFrameA, 2);
  EXPECT_EQ(links.begin()->second.keyFrameB, 1);
  EXPECT_EQ(links.begin()->second.uncertainty[0], 2.0f);
  // The second cloud has points alone, so its normals and colours must stay empty and not be
  // filled with defaults.
  EXPECT_EQ(second.pointCloud->normals.size(), 0u);
  EXPECT_TRUE(second.pointCloud->colors.isEmpty());
  const slam::AbsolutePosePrior& prior = second.absolutePosePrior;
  ASSERT_TRUE(prior.present);
  EXPECT_EQ(prior.time, 101.0);
  EXPECT_EQ(prior.position, Eigen::Vector3d(2, 2, 3));
  EXPECT_EQ(prior.positionCovariance, Eigen::Matrix3d::Identity() * 0.25);
  EXPECT_TRUE(prior.hasOrientation);
  // Eigen's coeffs are ordered x, y, z, w, so this is a half turn about z. Reading w first would
  // give a different rotation.
  EXPECT_EQ(prior.orientation.coeffs(), Eigen::Vector4d(0, 0, 1, 0));
  EXPECT_EQ(prior.orientationCovariance, Eigen::Matrix3d::Identity() * 0.01);
  EXPECT_EQ(prior.transform, Eigen::Matrix4f::Identity());
}

// Stricter than comparing fields: the order of records, the camera ids after their shift on
// loading and the optional parts must all come out as they were laid down by hand.
TEST(BinaryMap, SavesALoadedFileToTheSameBytes) {
  const std::string bytes = buildTwoKeyFrameFile().bytes;
  EXPECT_EQ(save(*loadOrFail(bytes)), bytes);
}

TEST(BinaryMap, RoundTripKeepsEveryCarriedField) {
  const std::unique_ptr<slam::Map> original = maptest::makeSampleMap();
  const std::unique_ptr<slam::Map> loaded = loadOrFail(save(*original));
  // Used for poses alone. Positions of map points, times, uncertainties and covariances must come
  // back exactly.
  constexpr double kTolerance = 1e-12;

  for (const auto& [id, mapPoint] : original->mapPoints()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(loaded->hasMapPoint(id, false));
    EXPECT_EQ(loaded->mapPoint(id, false).position, mapPoint.position);
    std::vector<tracker::BinaryDescriptor32> expected = descriptorsOf(*original, id);
    for (tracker::BinaryDescriptor32& record : expected) record.values[3] = 0.0f;  // not stored
    const std::vector<tracker::BinaryDescriptor32> actual = descriptorsOf(*loaded, id);
    // Stops on a difference in size, because the loop below indexes both vectors by the length of
    // one.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].bytes, expected[i].bytes);
      EXPECT_EQ(actual[i].values, expected[i].values);
    }
  }
  EXPECT_EQ(loaded->mapPointCount(), original->mapPointCount());

  EXPECT_EQ(loaded->cameraIds(), (std::vector<std::int32_t>{1000000, 1000001}));
  for (const std::int32_t id : original->cameraIds()) {
    const slam::Camera& expected = original->camera(id);
    // The saved ids are small, so each camera is found again at its old id plus the offset.
    const slam::Camera& actual = loaded->camera(id + slam::kLoadedCameraIdOffset);
    EXPECT_THAT(actual.pose, IsNearPose(expected.pose, kTolerance));
    ASSERT_EQ(actual.model->type(), expected.model->type());
    // Passing both ends makes std::equal compare the number of parameters as well as their values.
    EXPECT_TRUE(std::equal(actual.model->parameters(),
                           actual.model->parameters() + actual.model->parameterCount(),
                           expected.model->parameters(),
                           expected.model->parameters() + expected.model->parameterCount()));
  }

  ASSERT_EQ(loaded->keyFrameCount(), original->keyFrameCount());
  for (const auto& [id, expected] : original->keyFrames()) {
    SCOPED_TRACE(id);
    const slam::KeyFrame& actual = loaded->keyFrame(id, false);
    EXPECT_EQ(actual.time, expected.time);
    EXPECT_THAT(actual.pose, IsNearPose(expected.pose, kTolerance));
    EXPECT_THAT(actual.vioPose, IsNearPose(expected.vioPose, kTolerance));
    EXPECT_EQ(actual.vioPrior, expected.vioPrior);
    ASSERT_EQ(actual.previous != nullptr, expected.previous != nullptr);
    if (expected.previous != nullptr) {
      // The pointer must lead to the loaded map's own key frame; one that still led into the
      // original map would fail here.
      EXPECT_EQ(actual.previous, &loaded->keyFrame(expected.previous->id, false));
      const std::int32_t previousId = expected.previous->id;
      // A VIO constraint is keyed by the predecessor's id and then the key frame's own, so it is
      // looked up only where a predecessor exists.
      ASSERT_EQ(loaded->hasVioConstraint(previousId, id),
                original->hasVioConstraint(previousId, id));
      if (original->hasVioConstraint(previousId, id)) {
        const slam::VioConstraint& e = original->vioConstraint(previousId, id);
        const slam::VioConstraint& a = loaded->vioConstraint(previousId, id);
        // A constraint that was stored comes back as valid, whatever the flag said in the
        // original.
        EXPECT_EQ(a.valid, 1);
        EXPECT_THAT(a.relativePose, IsNearPose(e.relativePose, kTolerance));
        EXPECT_EQ(a.uncertainty, e.uncertainty);
      }
    }

    EXPECT_EQ(loaded->observedMapPointIds(id), original->observedMapPointIds(id));
    for (const std::int32_t mapPointId : original->observedMapPointIds(id)) {
      const slam::Observation& e = original->observation(id, mapPointId);
      const slam::Observation& a = loaded->observation(id, mapPointId);
      EXPECT_EQ(a.mapPointId, mapPointId);
      EXPECT_EQ(a.depth, e.depth);
      EXPECT_EQ(a.stereoDepth, e.stereoDepth);
      ASSERT_EQ(a.keyPoints.size(), e.keyPoints.size());
      for (std::size_t k = 0; k < a.keyPoints.size(); ++k) {
        EXPECT_EQ(a.keyPoints[k].cameraId, e.keyPoints[k].cameraId + slam::kLoadedCameraIdOffset);
        EXPECT_EQ(a.keyPoints[k].x, e.keyPoints[k].x);
        EXPECT_EQ(a.keyPoints[k].y, e.keyPoints[k].y);
      }
    }

    const auto expectedLinks = original->keyFrameLinks(id);
    const auto actualLinks = loaded->keyFrameLinks(id);
    // The loop below advances both iterators but tests only one for its end, so the two ranges
    // must have equal length first.
    ASSERT_EQ(std::distance(actualLinks.begin(), actualLinks.end()),
              std::distance(expectedLinks.begin(), expectedLinks.end()));
    for (auto a = actualLinks.begin(), e = expectedLinks.begin(); a != actualLinks.end();
         ++a, ++e) {
      EXPECT_EQ(a->first, e->first);
      EXPECT_EQ(a->second.keyFrameA, e->second.keyFrameA);
      EXPECT_EQ(a->second.keyFrameB, e->second.keyFrameB);
      EXPECT_THAT(a->second.relativePose, IsNearPose(e->second.relativePose, kTolerance));
      EXPECT_EQ(a->second.uncertainty, e->second.uncertainty);
      EXPECT_EQ(a->second.weight, 1.0) << "weights are not stored; link 2 -> 1 was saved at 0.25";
    }

    // Relies on makeSampleMap giving each of its key frames a point cloud, since both pointers are
    // used without a check.
    const tracker::PointCloud& e = *expected.pointCloud;
    const tracker::PointCloud& a = *actual.pointCloud;
    EXPECT_EQ(a.points, e.points);
    EXPECT_EQ(a.normals, e.normals);
    EXPECT_EQ(a.colors.count(), e.colors.count());
    for (std::size_t i = 0; i < e.colors.count(); ++i) {
      // Compares through colorAt, which gives three bytes whatever the channel count, so a grey
      // original can be held against its RGB copy.
      EXPECT_EQ(a.colors.colorAt(i), e.colors.colorAt(i)) << "grey comes back as RGB";
    }
    if (!e.colors.isEmpty()) {
      EXPECT_EQ(a.colors.channels, 3);
    }

    const slam::AbsolutePosePrior& ep = expected.absolutePosePrior;
    const slam::AbsolutePosePrior& ap = actual.absolutePosePrior;
    ASSERT_EQ(ap.present, ep.present);
    // The fields of an absent prior are not compared; that it is absent on both sides is all that
    // counts.
    if (ep.present) {
      EXPECT_EQ(ap.time, ep.time);
      EXPECT_EQ(ap.position, ep.position);
      EXPECT_EQ(ap.positionCovariance, ep.positionCovariance);
      EXPECT_EQ(ap.hasOrientation, ep.hasOrientation);
      EXPECT_EQ(ap.orientation.coeffs(), ep.orientation.coeffs());
      EXPECT_EQ(ap.orientationCovariance, ep.orientationCovariance);
      EXPECT_EQ(ap.transform, ep.transform);
    }
  }
}

TEST(BinaryMap, MapPointsSharingADescriptorIndexEachGetACopy) {
  TwoKeyFrameFile file;
  // Makes the second map point, 7, refer to descriptor index 1, the one that map point 5 already
  // uses.
  file.referencedDescriptors[1] = 1;
  const std::unique_ptr<slam::Map> map = loadOrFail(buildTwoKeyFrameFile(file).bytes);
  const auto first = descriptorsOf(*map, 5);
  const auto second = descriptorsOf(*map, 7);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].bytes, second[0].bytes);
  // Equal bytes at different addresses: each map point owns its descriptor, so changing or
  // removing one cannot disturb the other.
  EXPECT_NE((*map->descriptors(5).begin()).data(), (*map->descriptors(7).begin()).data());
}

TEST(BinaryMap, DescriptorTableMayComeInAnyOrder) {
  TwoKeyFrameFile file;
  // The indices are swapped while the map points keep asking for 1 and 2, so a reader that went by
  // position in the table would hand each point the other's descriptor.
  file.descriptorIndices[0] = 2;
  file.descriptorIndices[1] = 1;
  const std::unique_ptr<slam::Map> map = loadOrFail(buildTwoKeyFrameFile(file).bytes);
  EXPECT_EQ(descriptorsOf(*map, 5)[0].bytes[0], 100) << "index 1 is the second record";
  EXPECT_EQ(descriptorsOf(*map, 7)[0].bytes[0], 0) << "index 2 is the first record";
}

TEST(BinaryMap, CameraIdsBelowTheOffsetMoveUpOnceAndLargeOnesWarn) {
  struct Case {
    std::int32_t saved;
    std::int32_t loaded;
    bool warns;
  };
  // The offset is 1000000, so 3 becomes 1000003, and 1000003 stays as it is because it has been
  // moved before. The warning starts somewhere above 499999 and no later than 600000, and it does
  // not concern ids that already lie above the offset.
  const Case cases[] = {{3, 1000003, false},
                        {499999, 1499999, false},
                        {600000, 1600000, true},
                        {999999, 1999999, true},
                        {1000003, 1000003, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    std::unique_ptr<slam::Map> map = slam::Map::create();
    // A camera of type kNone takes no parameters, hence the null pointer with a count of 0.
    map->addCamera(c.saved).model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
    map->addMapPoint(1);
    map->addKeyFrame(1);
    // The key point names the camera by id, so the shift has to reach observations as well as the
    // camera table.
    map->addObservation(1, 1).keyPoints = {{c.saved, 1.0f, 2.0f}};

    // The capture spans the save alone, so the warning is shown to come from writing and not from
    // loading.
    testing::internal::CaptureStderr();
    const std::string bytes = save(*map);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings,
              c.warns
                  ? "Quillmere WARN: Large camera ID detected. This is likely break in map load\n"
                  : "");

    std::unique_ptr<slam::Map> loaded = loadOrFail(bytes);
    EXPECT_EQ(loaded->cameraIds(), std::vector<std::int32_t>{c.loaded});
    EXPECT_EQ(loaded->observation(1, 1).keyPoints[0].cameraId, c.loaded);
    // Saved again, the ids stay.
    loaded = loadOrFail(save(*loaded));
    EXPECT_EQ(loaded->cameraIds(), std::vector<std::int32_t>{c.loaded});
    EXPECT_EQ(loaded->observation(1, 1).keyPoints[0].cameraId, c.loaded);
  }
}

TEST(BinaryMap, SixtyFourByteDescriptorsKeepTheirFirst32Bytes) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addMapPoint(4);
  tracker::BinaryDescriptor64 record;
  // Bytes 0 to 63 count upwards, so the first half differs from the second and keeping the wrong
  // half would be seen.
  for (std::size_t i = 0; i < record.bytes.size(); ++i)
    record.bytes[i] = static_cast<std::uint8_t>(i);
  record.values = {0.0f, 1.0f, 0.0f, 2.0f, 0.75f};
  map->addDescriptor64(4, record);

  const std::string bytes = save(*map);
  // An empty map takes 44 bytes. The descriptor adds 4 for its index, 32 for its bytes and 16 for
  // four floats, together 52. The map point adds 4 for its id, 24 for its position, 4 for its
  // descriptor count and 4 for the one index, together 36.
  EXPECT_EQ(bytes.size(), 44u + 52u + 36u);
  const std::unique_ptr<slam::Map> loaded = loadOrFail(bytes);
  EXPECT_EQ(loaded->descriptorSize(), 32u);
  const std::vector<tracker::BinaryDescriptor32> descriptors = descriptorsOf(*loaded, 4);
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_TRUE(
      std::equal(descriptors[0].bytes.begin(), descriptors[0].bytes.end(), record.bytes.begin()));
  // The size 2.0 in the fourth place is lost and reads as 0, while the log scale 0.75 after it
  // survives.
  EXPECT_EQ(descriptors[0].values, (std::array<float, 5>{0.0f, 1.0f, 0.0f, 0.0f, 0.75f}));
}

// A map that held 64-byte descriptors before: every map point of the file can be asked for its
// descriptors afterwards, also those read before the first descriptor.
TEST(BinaryMap, LoadsIntoAMapThatHeldSixtyFourByteDescriptors) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addMapPoint(1);
  map->addDescriptor64(1, tracker::BinaryDescriptor64());
  maptest::MapFileBuilder file;
  file.version("1.22.1").count(1).i32(1);
  // One descriptor record after its index: 32 bytes and four floats of 4 bytes, all zero.
  for (int i = 0; i < 32 + 4 * 4; ++i) file.u8(0);
  file.count(2);
  // Map point 3 has no descriptors and comes before 4, which has one. It is the point that would
  // be left with the old 64-byte layout if the size changed only when the first descriptor
  // arrived.
  file.i32(3).f64(0).f64(0).f64(0).count(0);
  file.i32(4).f64(0).f64(0).f64(0).count(1).i32(1);
  file.count(0).count(0);
  std::string error;
  ASSERT_TRUE(load(file.bytes, *map, error)) << error;
  EXPECT_EQ(map->descriptorSize(), 32u);
  EXPECT_EQ(descriptorsOf(*map, 3).size(), 0u);
  EXPECT_EQ(descriptorsOf(*map, 4).size(), 1u);
}

TEST(BinaryMap, WithoutPointCloudsEveryKeyFrameHasThreeZeroCounts) {
  const std::unique_ptr<slam::Map> map = maptest::makeSampleMap();
  const std::unique_ptr<slam::Map> loaded = loadOrFail(save(*map, false));
  for (const auto& entry : loaded->keyFrames()) EXPECT_EQ(entry.second.pointCloud, nullptr);
  // Clouds of 3 points with normals and colours, 2 points, and 2 with colours.
  EXPECT_EQ(save(*map).size() - save(*map, false).size(), 3u * 27 + 2 * 12 + 2 * 15);
}

TEST(BinaryMap, OtherVersionFailsWithTheVersionMessageAndAnEmptyMap) {
  // 1.22.10 begins with the right version text, so a comparison of prefixes would let it through.
  for (const std::string version : {"1.22.0", "1.22.10", "x"}) {
    SCOPED_TRACE(version);
    TwoKeyFrameFile file;
    file.version = version;
    // Starts from a filled map, so that finding it empty afterwards shows it was cleared and not
    // just left alone.
    std::unique_ptr<slam::Map> map = maptest::makeSampleMap();
    std::string error;
    EXPECT_FALSE(load(buildTwoKeyFrameFile(file).bytes, *map, error));
    EXPECT_EQ(error,
              "Binary map version (" + version + ") must be the same as the SDK version (1.22.1)");
    EXPECT_TRUE(isEmpty(*map));
  }
}

TEST(BinaryMap, FileCutAtEveryByteFailsAndLeavesTheMapEmpty) {
  const std::string bytes = buildTwoKeyFrameFile().bytes;
  std::unique_ptr<slam::Map> map = slam::Map::create();
  // Runs from no bytes at all up to one byte short of the whole file, so cuts inside the version
  // text, a count and a record are all met.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    // Filled again on every round, since the previous failed load has emptied it.
    map = maptest::makeSampleMap();
    std::string error;
    ASSERT_FALSE(load(bytes.substr(0, size), *map, error));
    EXPECT_EQ(error, "failed to read map from map.bin");
    ASSERT_TRUE(isEmpty(*map));
  }
}

// Each count in turn as 0x7fffffff (more records than any file holds) and -1 (none): the first
// must fail without reserving or looping over what the file cannot hold; the second fails or
// loads a map whose references all hold.
TEST(BinaryMap, CountsBeyondTheFileFailAndNegativeCountsLeaveAConsistentMap) {
  const maptest::MapFileBuilder file = buildTwoKeyFrameFile();
  for (const std::size_t offset : file.countOffsets) {
    for (const std::int32_t value : {std::int32_t{0x7fffffff}, std::int32_t{-1}}) {
      SCOPED_TRACE(testing::Message() << "count at " << offset << " set to " << value);
      std::string bytes = file.bytes;
      // Copied with memcpy because a count may lie at any offset in the file, where an
      // std::int32_t could be misaligned.
      std::memcpy(&bytes[offset], &value, sizeof(value));
      std::unique_ptr<slam::Map> map = slam::Map::create();
      std::string error;
      if (load(bytes, *map, error)) {
        // Only -1 may load, because it reads as no entries. What follows the count in the file is
        // then read as something else, so either outcome is allowed as long as the map is
        // consistent or empty.
        EXPECT_EQ(value, -1);
        expectConsistent(*map);
      } else {
        EXPECT_EQ(error, "failed to read map from map.bin");
        EXPECT_TRUE(isEmpty(*map));
      }
    }
  }
}

// Each case changes the values of an otherwise good file through a small function, and all of them
// must end in the same general message and an empty map. Where an id changes, the cases mostly
// change the references to it as well, so that the load does not fail merely because of a stale
// reference.
TEST(BinaryMap, BrokenReferencesAndDuplicatesFailAndLeaveTheMapEmpty) {
  struct Case {
    const char* name;
    void (*damage)(TwoKeyFrameFile&);
  };
  const Case cases[] = {
      {"duplicate descriptor index", [](TwoKeyFrameFile& f) { f.descriptorIndices[1] = 1; }},
      {"descriptor index 0",
       [](TwoKeyFrameFile& f) {
         // The reference changes along with the index, so that it still matches a record and the
         // value 0 itself is what must be refused.
         f.descriptorIndices[0] = 0;
         f.referencedDescriptors[0] = 0;
       }},
      {"unknown descriptor index", [](TwoKeyFrameFile& f) { f.referencedDescriptors[1] = 3; }},
      {"duplicate map point", [](TwoKeyFrameFile& f) { f.mapPointIds[1] = 5; }},
      {"negative camera id", [](TwoKeyFrameFile& f) { f.cameraIds[1] = -5; }},
      {"camera model type 3", [](TwoKeyFrameFile& f) { f.secondCameraType = 3; }},
      {"NONE model with parameters", [](TwoKeyFrameFile& f) { f.secondCameraParameterCount = 3; }},
      {"PINHOLE model with 3 parameters",
       [](TwoKeyFrameFile& f) {
         // Type 1 is the pinhole model, which has four parameters, so a count of 3 must fail even
         // though the type is known.
         f.secondCameraType = 1;
         f.secondCameraParameterCount = 3;
       }},
      {"key-frame id 0", [](TwoKeyFrameFile& f) { f.keyFrameIds[0] = 0; }},
      {"duplicate key frame",
       [](TwoKeyFrameFile& f) {
         f.keyFrameIds[1] = 1;
         f.secondPrevious = 0;
         f.secondVioMarker = 0;
         f.linkIds[0] = 1;
       }},
      {"predecessor the file lacks", [](TwoKeyFrameFile& f) { f.secondPrevious = 4; }},
      {"predecessor stored later",
       [](TwoKeyFrameFile& f) {
         // Key frame 2 now comes first in the file and names 1 as its predecessor. The ids are in
         // the right order, 1 before 2, but the record of 1 has not been read yet at that point.
         f.keyFrameIds[0] = 2;
         f.keyFrameIds[1] = 1;
         f.firstPrevious = 1;
         f.secondPrevious = 0;
         f.secondVioMarker = 0;
         f.linkIds[0] = 1;
         f.linkIds[1] = 2;
       }},
      {"predecessor with a larger id",
       [](TwoKeyFrameFile& f) {
         // The reverse of the case above: predecessor 3 is read before key frame 2, so it can be
         // found, and only its larger id is wrong.
         f.keyFrameIds[0] = 3;
         f.secondPrevious = 3;
         f.linkIds[1] = 3;
       }},
      {"VIO constraint without predecessor", [](TwoKeyFrameFile& f) { f.firstVioMarker = 1; }},
      {"observation of a map point the file lacks",
       [](TwoKeyFrameFile& f) { f.secondObservedMapPoint = 6; }},
      {"key point of a camera the file lacks",
       [](TwoKeyFrameFile& f) { f.secondKeyPointCamera = 2; }},
      {"link to a key frame the file lacks", [](TwoKeyFrameFile& f) { f.linkIds[1] = 9; }},
      {"link from a key frame the file lacks", [](TwoKeyFrameFile& f) { f.linkIds[0] = 9; }},
      {"negative key-frame ids",
       [](TwoKeyFrameFile& f) {
         // The predecessor and both ends of the link are renamed too, and -3 is still below -2, so
         // the sign is all that is wrong.
         f.keyFrameIds[0] = -3;
         f.keyFrameIds[1] = -2;
         f.secondPrevious = -3;
         f.linkIds[0] = -2;
         f.linkIds[1] = -3;
       }},
      {"key-frame id that leaves no room for a next one",
       [](TwoKeyFrameFile& f) {
         // 0x7fffffff is the largest std::int32_t, so adding 1 to get the next id would overflow.
         f.keyFrameIds[1] = 0x7fffffff;
         f.linkIds[0] = 0x7fffffff;
       }},
      {"negative map-point id",
       [](TwoKeyFrameFile& f) {
         // The first key frame's observation is renamed with the map point, so the reference still
         // holds and only the sign is at fault.
         f.mapPointIds[0] = -5;
         f.firstObservedMapPoints[0] = -5;
       }},
      {"observation without key points", [](TwoKeyFrameFile& f) { f.secondKeyPointCount = 0; }},
      {"map point observed twice by one key frame",
       [](TwoKeyFrameFile& f) { f.firstObservedMapPoints[1] = 5; }},
      {"link of a key frame to itself", [](TwoKeyFrameFile& f) { f.linkIds[1] = 2; }},
      {"key-frame time NaN", [](TwoKeyFrameFile& f) { f.firstTime = std::nan(""); }},
      {"infinite map-point position", [](TwoKeyFrameFile& f) { f.firstMapPointX = HUGE_VAL; }},
      {"camera parameter NaN", [](TwoKeyFrameFile& f) { f.firstFocalLengthX = std::nan(""); }},
      {"normal count other than the point count",
       [](TwoKeyFrameFile& f) { f.firstNormalCount = 1; }},
      {"colour count other than the point count",
       [](TwoKeyFrameFile& f) { f.firstColorCount = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoKeyFrameFile file;
    c.damage(file);
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::string error;
    EXPECT_FALSE(load(buildTwoKeyFrameFile(file).bytes, *map, error));
    EXPECT_EQ(error, "failed to read map from map.bin");
    EXPECT_TRUE(isEmpty(*map));
  }
}

// Counts of 0 or less stand for no entries, and observations of map point 0 for none.
TEST(BinaryMap, ObservationOfMapPointZeroIsDropped) {
  TwoKeyFrameFile file;
  // Compare with the test above, where an observation of map point 6, which the file lacks, fails
  // the load. The id 0 is dropped and the rest of the map still loads.
  file.secondObservedMapPoint = 0;
  const std::unique_ptr<slam::Map> map = loadOrFail(buildTwoKeyFrameFile(file).bytes);
  EXPECT_TRUE(map->observedMapPointIds(2).empty());
}

// Observations of pending map points would name map points the file does not hold.
TEST(BinaryMap, ObservationsOfPendingMapPointsAreNotSaved) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addCamera(0).model = slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
  map->addMapPoint(1);
  map->addKeyFrame(1);
  map->addObservation(1, 1).keyPoints = {{0, 1.0f, 2.0f}};
  map->beginKeyFrame(2);
  map->addPendingMapPoint(2);
  // The observation belongs to key frame 1, an ordinary one that is saved, so the writer has to go
  // by the state of the map point and not by that of the key frame.
  map->addObservation(1, 2).keyPoints = {{0, 3.0f, 4.0f}};
  const std::unique_ptr<slam::Map> loaded = loadOrFail(save(*map));
  EXPECT_EQ(loaded->observedMapPointIds(1), slam::IdList{1});
  EXPECT_EQ(loaded->mapPointCount(), 1u);
}

// A fixture of its own name for the tests that need real files; the tests above work in memory.
class BinaryMapFile : public testsupport::TemporaryDirectoryTest {};

// Covers the overload that takes a path. It returns nothing and throws instead, so the message is
// the only sign of what went wrong.
TEST_F(BinaryMapFile, ReadFailuresThrowNamingTheFile) {
  const std::string bytes = buildTwoKeyFrameFile().bytes;
  writeFile(path("whole.bin"), bytes);
  // One missing byte is enough to fail, and unlike missing.bin this file can be opened, so the two
  // cases take different messages.
  writeFile(path("cut.bin"), bytes.substr(0, bytes.size() - 1));
  std::unique_ptr<slam::Map> map = slam::Map::create();
  slam::readBinaryMap(*map, path("whole.bin"));
  EXPECT_EQ(map->keyFrameCount(), 2u);

  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {path("cut.bin"), "failed to read map from " + path("cut.bin")},
      {path("missing.bin"), "failed to open " + path("missing.bin") + " for reading"},
  };
  for (const Case& c : cases) {
    // Filled before each case, which shows that the map is cleared even when the file cannot be
    // opened and no byte is read.
    map = maptest::makeSampleMap();
    try {
      slam::readBinaryMap(*map, c.file);
      ADD_FAILURE() << c.file << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(isEmpty(*map));
  }
}

}  // namespace
