#include "slam/key_frame_matcher.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;
using Match = std::tuple<int, int, int, float>;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// One descriptor record: the first `bits` bits set (so two records differ by the difference of
// their counts), with a log scale and a viewing direction.
struct Descriptor {
  int bits = 0;
  float logScale = -1.0f;
  Eigen::Vector3f direction = Eigen::Vector3f::Zero();
};

tracker::BinaryDescriptor32 record(const Descriptor& descriptor) {
  tracker::BinaryDescriptor32 result;
  result.values = {descriptor.direction.x(),
                   descriptor.direction.y(),
                   descriptor.direction.z(),
                   0.0f,
                   descriptor.logScale};
  for (int bit = 0; bit < descriptor.bits; ++bit) result.bytes[bit / 8] |= 1u << (bit % 8);
  return result;
}

// `bearing` turned by `degrees` about `axis`.
Eigen::Vector3d turned(const Eigen::Vector3d& bearing,
                       const Eigen::Vector3d& axis,
                       double degrees) {
  return Eigen::AngleAxisd(degrees * kDegree, axis.normalized()) * bearing.normalized();
}

// A pinhole camera mounted turned and shifted on a key frame that is itself turned and shifted in
// the map, so that a mix-up of the two poses or their directions misplaces every map point.
class KeyFrameMatcherTest : public testing::Test {
 protected:
  KeyFrameMatcherTest() {
    resetMap();
    keyFrame_.id = 1;
    keyFrame_.pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(2.0, 1.0, -0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.2, -1.0, 0.4).normalized())));
  }

  // A map holding only the camera.
  void resetMap() {
    map_ = slam::Map::create();
    slam::Camera& camera = map_->addCamera(0);
    camera.pose = util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.1, -0.2, 0.05),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 3.0).normalized())));
    const double intrinsics[4] = {500.0, 500.0, 320.0, 240.0};
    camera.model = slam::CameraModel::create(slam::CameraModel::kPinhole, intrinsics, 4);
  }

  const slam::Camera& camera() const { return map_->camera(0); }

  // Map point `id`, 3 m from the camera along `bearing` (camera coordinates).
  void addPoint(std::int32_t id,
                const Eigen::Vector3d& bearing,
                const std::vector<Descriptor>& descriptors,
                bool pending = false) {
    slam::MapPoint& point = pending ? map_->addPendingMapPoint(id) : map_->addMapPoint(id);
    const util::RigidPose mapFromCamera = keyFrame_.pose * camera().pose.inverse();
    point.position =
        mapFromCamera.orientation * (3.0 * bearing.normalized()) + mapFromCamera.position;
    for (const Descriptor& descriptor : descriptors) map_->addDescriptor32(id, record(descriptor));
  }

  // A feature at the pixel that looks along `bearing`; no descriptor for none.
  slam::MatchFeature feature(const Eigen::Vector3d& bearing,
                             const std::optional<Descriptor>& descriptor) {
    Eigen::Vector2d pixel;
    camera().model->project(bearing.hnormalized(), pixel, nullptr, nullptr);
    slam::MatchFeature result;
    result.x = static_cast<float>(pixel.x());
    result.y = static_cast<float>(pixel.y());
    if (descriptor) {
      featureRecords_.push_back(record(*descriptor));
      result.descriptor = slam::MapPointDescriptor(featureRecords_.back());
    }
    return result;
  }

  // The matches as (feature, map point, imgIdx, distance).
  std::vector<Match> match(const Ids& ids,
                           const std::vector<slam::MatchFeature>& features,
                           bool oneToOne,
                           const slam::KeyFrameMatcher::Filter& filter = keepAll,
                           const slam::Camera* camera = nullptr) {
    std::vector<Match> result;
    for (const cv::DMatch& m : matcher_->match(*map_,
                                               keyFrame_,
                                               camera != nullptr ? *camera : this->camera(),
                                               ids,
                                               features,
                                               filter,
                                               oneToOne)) {
      result.emplace_back(m.queryIdx, m.trainIdx, m.imgIdx, m.distance);
    }
    return result;
  }

  static bool keepAll(const slam::MapPoint&) { return true; }

  odometry::SlamFeatureParameters parameters_;
  std::unique_ptr<slam::KeyFrameMatcher> matcher_ = slam::KeyFrameMatcher::create(parameters_);
  std::unique_ptr<slam::Map> map_;
  slam::KeyFrame keyFrame_;
  std::deque<tracker::BinaryDescriptor32> featureRecords_;
};

// The search radius is 2 degrees around a feature's ray wherever it points, across the bearing
// grid's cells and out to the side of the camera. Sideways, (-1, 0, 0) still lies in the grid and
// (1, 0, 0) just outside it.
TEST_F(KeyFrameMatcherTest, FindsMapPointsWithinTwoDegreesOfAFeatureRay) {
  const Eigen::Vector3d ahead(0.0, 0.0, 1.0);
  // On a corner of the bearing grid's cells (stereographic u = v = 0.55).
  const Eigen::Vector3d cellCorner = Eigen::Vector3d(0.1, 0.1, 0.99).normalized();
  // Turns about `diagonal` keep a bearing perpendicular to it, so the angles below are exact.
  const Eigen::Vector3d diagonal(1.0, 1.0, 0.0);
  const Eigen::Vector3d wide = turned(ahead, diagonal, 70.0);
  // Features 0.6 degrees inside the side of the view.
  const Eigen::Vector3d nearLeft(-1.0, 0.0, 0.01);
  const Eigen::Vector3d nearRight(1.0, 0.0, 0.01);
  const Eigen::Vector3d across(1.0, -1.0, 0.0);
  struct Case {
    const char* name;
    Eigen::Vector3d featureBearing;
    Eigen::Vector3d pointBearing;
    bool matched;
  };
  const Case cases[] = {
      {"ahead, 1.9 degrees", ahead, turned(ahead, Eigen::Vector3d::UnitY(), 1.9), true},
      {"ahead, 2.1 degrees", ahead, turned(ahead, Eigen::Vector3d::UnitY(), 2.1), false},
      {"cell corner, 1.9 degrees across", cellCorner, turned(cellCorner, across, 1.9), true},
      {"cell corner, 1.9 degrees back", cellCorner, turned(cellCorner, across, -1.9), true},
      {"cell corner, 2.1 degrees", cellCorner, turned(cellCorner, across, 2.1), false},
      {"70 degrees aside, 1.9 degrees", wide, turned(wide, diagonal, 1.9), true},
      {"70 degrees aside, 2.1 degrees", wide, turned(wide, diagonal, -2.1), false},
      {"(-1, 0, 0)", nearLeft, Eigen::Vector3d(-1.0, 0.0, 0.0), true},
      {"(1, 0, 0)", nearRight, Eigen::Vector3d(1.0, 0.0, 0.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMap();
    addPoint(7, c.pointBearing, {{10}});
    const std::vector<Match> matches = match({7}, {feature(c.featureBearing, {{0}})}, true);
    const std::vector<Match> expected = {{0, 7, -1, 10.0f}};
    EXPECT_EQ(matches, c.matched ? expected : std::vector<Match>());
  }
}

// Of a map point's descriptors only those whose scale is within a factor 2 x 1.2 of the
// feature's (log difference at most 0.875) and whose viewing direction is within 60 degrees count
// (no scale, no direction or an opposite one is no evidence against them); the nearest of those
// matches up to half the bits.
TEST_F(KeyFrameMatcherTest, ComparesOnlyDescriptorsOfFittingScaleAndDirection) {
  const Eigen::Vector3f forward(0.0f, 0.0f, 1.0f);
  const auto direction = [](double degrees) {
    return Eigen::Vector3f(static_cast<float>(std::sin(degrees * kDegree)),
                           0.0f,
                           static_cast<float>(std::cos(degrees * kDegree)));
  };
  struct Case {
    const char* name;
    Descriptor feature;
    std::vector<Descriptor> point;
    std::optional<float> distance;  // none: no match
  };
  const Case cases[] = {
      {"scales 0.8 apart", {0, 1.0f}, {{10, 1.8f}}, 10.0f},
      {"scales 0.9 apart", {0, 1.0f}, {{10, 1.9f}}, std::nullopt},
      {"feature without scale", {0, -1.0f}, {{10, 5.0f}}, 10.0f},
      {"map point without scale", {0, 5.0f}, {{10, -1.0f}}, 10.0f},
      {"directions 55 degrees apart", {0, -1.0f, forward}, {{10, -1.0f, direction(55)}}, 10.0f},
      {"directions 65 degrees apart", {0, -1.0f, forward}, {{10, -1.0f, direction(65)}}, {}},
      {"opposite directions", {0, -1.0f, forward}, {{10, -1.0f, direction(180)}}, 10.0f},
      {"feature without direction", {0}, {{10, -1.0f, direction(90)}}, 10.0f},
      {"every descriptor fails, one at distance 0",
       {0, 1.0f, forward},
       {{0, 3.0f}, {0, -1.0f, direction(80)}},
       std::nullopt},
      {"the nearest that passes", {0, 1.0f}, {{0, 3.0f}, {40, 1.0f}, {30, 1.5f}}, 30.0f},
      {"128 bits apart", {0}, {{128}}, 128.0f},
      {"129 bits apart", {0}, {{129}}, std::nullopt},
  };
  const Eigen::Vector3d bearing(0.1, -0.05, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetMap();
    addPoint(3, bearing, c.point);
    const std::vector<Match> matches = match({3}, {feature(bearing, c.feature)}, true);
    const std::vector<Match> expected = {{0, 3, -1, c.distance.value_or(0.0f)}};
    EXPECT_EQ(matches, c.distance ? expected : std::vector<Match>());
  }
}

// Features 0 and 1 both see map points 5 and 6 (1 degree apart): at distances 20 and 30 from
// feature 0, 20 and 10 from feature 1. One-to-one keeps the nearest pairs first, the earlier
// feature of two at equal distance; otherwise every pair comes, by distance and then in the order
// found.
TEST_F(KeyFrameMatcherTest, SortsByDistanceAndPairsOneToOne) {
  const Eigen::Vector3d bearing(-0.2, 0.1, 1.0);
  addPoint(5, bearing, {{20}});
  addPoint(6, turned(bearing, Eigen::Vector3d::UnitX(), 1.0), {{30}});
  const std::vector<slam::MatchFeature> features = {feature(bearing, {{0}}),
                                                    feature(bearing, {{40}})};
  struct Case {
    const char* name;
    Ids ids;
    bool oneToOne;
    std::vector<Match> expected;
  };
  const Case cases[] = {
      {"one-to-one", {5, 6}, true, {{1, 6, -1, 10.0f}, {0, 5, -1, 20.0f}}},
      {"all",
       {5, 6},
       false,
       {{1, 6, -1, 10.0f}, {0, 5, -1, 20.0f}, {1, 5, -1, 20.0f}, {0, 6, -1, 30.0f}}},
      {"one-to-one tie", {5}, true, {{0, 5, -1, 20.0f}}},
      {"all of a tie", {5}, false, {{0, 5, -1, 20.0f}, {1, 5, -1, 20.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match(c.ids, features, c.oneToOne), c.expected);
  }
}

// What takes no part: map points without descriptors, rejected by the filter or at the camera
// centre, features without descriptor or whose pixel does not unproject. Pending map points do.
TEST_F(KeyFrameMatcherTest, LeavesOutWhatCannotBeCompared) {
  const Eigen::Vector3d bearing(0.05, 0.2, 1.0);
  slam::Camera blind = slam::Camera(camera());
  const double zeroFocalLength[4] = {0.0, 0.0, 320.0, 240.0};
  blind.model = slam::CameraModel::create(slam::CameraModel::kPinhole, zeroFocalLength, 4);
  map_->beginKeyFrame(9);
  addPoint(1, bearing, {{0}});
  addPoint(2, bearing, {});
  addPoint(3, bearing, {{0}}, true);
  map_->addMapPoint(4).position = (keyFrame_.pose * camera().pose.inverse()).position;
  map_->addDescriptor32(4, record({0}));
  const auto rejectOne = [](const slam::MapPoint& point) { return point.id != 1; };

  struct Case {
    const char* name;
    Ids ids;
    bool withDescriptor;
    bool rejectPointOne;
    const slam::Camera* camera;
    Ids matched;
  };
  const Case cases[] = {
      {"no map points", {}, true, false, nullptr, {}},
      {"committed and pending", {1, 3}, true, false, nullptr, {1, 3}},
      {"without descriptors", {2}, true, false, nullptr, {}},
      {"filtered out", {1, 3}, true, true, nullptr, {3}},
      {"at the camera centre", {4}, true, false, nullptr, {}},
      {"feature without descriptor", {1}, false, false, nullptr, {}},
      {"feature that does not unproject", {1}, true, false, &blind, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<slam::MatchFeature> features = {feature(
        bearing, c.withDescriptor ? std::optional<Descriptor>(Descriptor{0}) : std::nullopt)};
    Ids matched;
    for (const Match& m :
         match(c.ids,
               features,
               false,
               c.rejectPointOne ? slam::KeyFrameMatcher::Filter(rejectOne) : keepAll,
               c.camera)) {
      matched.push_back(std::get<1>(m));
    }
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(KeyFrameMatcher, RejectsASearchRadiusOfZero) {
  odometry::SlamFeatureParameters parameters;
  parameters.reprojectionInlinerThresholdDegrees = 0.0f;
  EXPECT_THROW(
      {
        try {
          slam::KeyFrameMatcher::create(parameters);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(),
                       "reprojectionInlinerThresholdDegrees 0 gives no search radius; it must lie "
                       "strictly between 0 and 180 degrees");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
