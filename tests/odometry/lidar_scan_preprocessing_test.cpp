/*
 * Feeds hand-built lidar scans through the preprocessing and checks which points come out, where
 * they land and what colour or normal they carry. A pose function is sampled into a state view
 * with a pose trail, and the scan, the view and a bundle of parameters then go through one
 * forwarding helper. Small scans test the filters, the stride and the time window against the
 * trail, while a simulated walk tests motion compensation against known room surfaces. The last
 * tests cover normals, refused lidar kinds and the parameter check that runs without a scan.
 */
#include "odometry/lidar_scan_preprocessing.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/parameter_header.hpp"
#include "codegen/tracker_depth_parameters.hpp"
#include "odometry/output.hpp"
#include "odometry/state_view.hpp"
#include "tracker/point_cloud.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_math.hpp"

#include "simulated_walk.hpp"
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace odometry {
namespace {

constexpr std::int32_t kLivox = 0;
constexpr std::int32_t kHesai = 2;

// The device pose at a time: position and orientation in the filter's convention.
using PoseAt = std::function<std::pair<Eigen::Vector3d, Eigen::Vector4d>(double)>;

// A device moving at constant velocity without turning.
struct Motion {
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();

  // The velocity is captured by value, so the returned function stays valid after its Motion is
  // gone. `Motion().poseAt()` relies on this, since that temporary dies at the end of the
  // expression.
  PoseAt poseAt() const {
    return [velocity = velocity](double t) {
      return std::make_pair(Eigen::Vector3d(velocity * t), Eigen::Vector4d(1, 0, 0, 0));
    };
  }
};

// A view whose current pose is at `now` and whose trail holds `count` poses `spacing` apart
// before it.
std::unique_ptr<OutputStateView> trailView(const PoseAt& poseAt,
                                           double now,
                                           int count,
                                           double spacing) {
  Output output;
  output.status = 2;
  output.time = now;
  const auto [position, orientation] = poseAt(now);
  output.setPosition(position);
  output.setOrientation(orientation);
  // The trail vector is attached before the loop below writes its entries by index.
  output.setPoseTrail(std::make_shared<std::vector<PoseTrailItem>>());
  // Entries run from newest to oldest, and the current pose is not among them: now 1.0, count 4
  // and spacing 0.25 give the times 0.75, 0.5, 0.25 and 0.
  for (int i = 0; i < count; ++i) {
    const double t = now - spacing * (i + 1);
    const auto [trailPosition, trailOrientation] = poseAt(t);
    output.setPoseTrailEntry(i, trailPosition, trailOrientation, t);
  }
  auto view = createOutputStateView();
  view->update(output, false);
  return view;
}

// What the preprocessing reads.
struct LidarKeys {
  OdometryFusionParameters odometry;
  TrackerDepthParameters tracker;
  ParameterHeader header;
};

// Unpacks the bundle into the three separate parameter arguments. `work` belongs to the caller and
// holds this namespace's LidarPoint, not the util::LidarPoint of the scan.
void preprocess(const util::LidarSample& scan,
                const Eigen::Matrix4d& worldToTarget,
                tracker::PointCloud& out,
                const StateView& view,
                const LidarKeys& keys,
                std::vector<LidarPoint>& work) {
  preprocessLidarScan(
      scan, worldToTarget, out, view, keys.odometry, keys.tracker, keys.header, work);
}

// Both lidar kinds get the same mounting matrix, so a test can switch between them without other
// changes. A kind outside these two has no entry and is refused.
LidarKeys lidarParameters(const Eigen::Matrix4d& imuToLidar = Eigen::Matrix4d::Identity()) {
  LidarKeys parameters;
  parameters.header.lidars.push_back({kLivox, imuToLidar});
  parameters.header.lidars.push_back({kHesai, imuToLidar});
  return parameters;
}

util::LidarPoint lidarPoint(const Eigen::Vector3f& p, double time, bool valid = true) {
  util::LidarPoint point;
  point.x = p.x();
  point.y = p.y();
  point.z = p.z();
  point.time = time;
  // One fixed intensity for all points; the colour test overwrites it after the point is added.
  point.intensity = 7.0f;
  point.valid = valid ? 1 : 0;
  return point;
}

// A device at rest at the origin, its trail covering [0, 1] s; target frame = world = lidar.
class StillLidarTest : public ::testing::Test {
 protected:
  // Each call starts from an empty cloud but reuses `work_`, so a second run in the same test also
  // meets whatever the first left in the buffer. With identity transforms and a device at rest,
  // expected coordinates are simply the input coordinates.
  tracker::PointCloud run(const util::LidarSample& scan) {
    tracker::PointCloud cloud;
    preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view_, parameters_, work_);
    return cloud;
  }

  LidarKeys parameters_ = lidarParameters();
  std::unique_ptr<OutputStateView> view_ = trailView(Motion().poseAt(), 1.0, 4, 0.25);
  std::vector<LidarPoint> work_;
};

TEST_F(StillLidarTest, KeepsStridedPointsInRangeAndOutsideTheWedge) {
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3f> points;
    std::vector<bool> expectedKept;
    std::function<void(LidarKeys&)> configure;
  };
  // In the first case the points lie at about 1.9, 1, 90, 348.7 and 9.5 degrees. The first and
  // last fall inside the wedge and within 5 m; the second has the angle but is 6 m away, so it
  // stays. The range case uses the default limits, which drop 0.1 m and 25 m but keep 19 m.
  const Case cases[] = {
      {"wedge 350 to 10 degrees within 5 m",
       {{3, 0.1f, 0}, {6, 0.1f, 0}, {0, 3, 0}, {3, -0.6f, 0}, {3, 0.5f, 0}},
       {false, true, true, true, false},
       [](LidarKeys& p) {
         // A start larger than the end makes the wedge wrap through 0 degrees: it covers 350 to
         // 360 and 0 to 10.
         p.odometry.lidarWedge = {350, 10, 5};
       }},
      {"wedge 80 to 100 degrees",
       {{0, 3, 0}, {3, 0, 0}},
       {false, true},
       [](LidarKeys& p) {
         // Without wrapping, the point on the y axis (90 degrees) is dropped and the one on the x
         // axis (0 degrees) is kept.
         p.odometry.lidarWedge = {80, 100, 5};
       }},
      {"range limits", {{0.1f, 0, 0}, {25, 0, 0}, {0, 0, 19}}, {false, false, true}, {}},
      {"no range limits",
       {{0.1f, 0, 0}, {25, 0, 0}},
       {true, true},
       [](LidarKeys& p) {
         // A limit of 0 switches that check off, so the same two points the previous case loses
         // are now kept.
         p.tracker.stereoPointCloudMinDepth = 0;
         p.tracker.stereoPointCloudMaxDepth = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start again from fresh parameters, or the wedge of one case would still filter the points of
    // the next.
    parameters_ = lidarParameters();
    parameters_.odometry.lidarStride = 1;
    // The range case has an empty function here, and calling that would throw.
    if (c.configure) c.configure(parameters_);
    util::LidarSample scan;
    scan.kind = kLivox;
    std::vector<Eigen::Vector3f> expected;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      // The times rise from 0.5 s and stay inside the trail, so no point is lost to its time and
      // the output keeps the input order, which the index-by-index comparison needs.
      scan.points.push_back(lidarPoint(c.points[i], 0.5 + 0.01 * i));
      if (c.expectedKept[i]) expected.push_back(c.points[i]);
    }
    const tracker::PointCloud cloud = run(scan);
    ASSERT_EQ(cloud.points.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(cloud.points[i].isApprox(expected[i], 1e-6f)) << cloud.points[i].transpose();
    }
  }
}

// The stride thins the scan grid before anything else: every 4th point of a single ring, every
// 4th column (of 32 rings) of a Hesai scan.
TEST_F(StillLidarTest, ThinsTheScanGridByTheStride) {
  util::LidarSample livox;
  livox.kind = kLivox;
  for (int i = 0; i < 10; ++i) {
    livox.points.push_back(lidarPoint(Eigen::Vector3f(1 + i, 0, 0), 0.5, i != 4));
  }
  // With the default stride of 4, indices 0, 4 and 8 remain, and index 4 is then dropped as
  // invalid. The stride counts raw points, so the invalid one is not replaced by a neighbour.
  tracker::PointCloud cloud = run(livox);
  ASSERT_EQ(cloud.points.size(), 2u) << "points 0 and 8; point 4 is invalid";
  // Both points have the same time, so the sum is compared rather than relying on their order.
  EXPECT_EQ(cloud.points[0].x() + cloud.points[1].x(), 1.0f + 9.0f);

  util::LidarSample hesai;
  hesai.kind = kHesai;
  // The ring changes fastest: 64000 points are 2000 columns of 32 rings. Point 33, for example, is
  // ring 1 of column 1.
  for (int i = 0; i < 64000; ++i) {
    const int ring = i % 32;
    const int column = i / 32;
    hesai.points.push_back(lidarPoint(Eigen::Vector3f(1 + 0.001f * column, 0.01f * ring, 0), 0.5));
  }
  cloud = run(hesai);
  // All 32 rings survive, with 2000 / 4 = 500 columns.
  ASSERT_EQ(cloud.points.size(), 32u * 500u);
  for (const Eigen::Vector3f& p : cloud.points) {
    // Recovers the column from x, which grows by 0.001 per column; rounding absorbs the float
    // error, so x = 1.008 gives column 8.
    const int column = static_cast<int>(std::lround((p.x() - 1) / 0.001f));
    ASSERT_EQ(column % 4, 0) << p.transpose();
  }
}

TEST_F(StillLidarTest, ColoursPointsByTheLowByteOfTheirIntensity) {
  // At the default stride only the first of the two points would be left.
  parameters_.odometry.lidarStride = 1;
  parameters_.odometry.lidarColorsEnabled = true;
  util::LidarSample scan;
  scan.kind = kLivox;
  // The fraction is cut off, not rounded, and only then is the low byte taken: 12.9 becomes 12,
  // and 300.7 becomes 300 and then 44.
  for (const float intensity : {12.9f, 300.7f}) {
    scan.points.push_back(lidarPoint(Eigen::Vector3f(2, 0, 0), 0.5));
    scan.points.back().intensity = intensity;
  }
  const tracker::PointCloud cloud = run(scan);
  ASSERT_EQ(cloud.colors.count(), 2u);
  EXPECT_EQ(cloud.colors.colorAt(0)[0], 12);
  EXPECT_EQ(cloud.colors.colorAt(1)[0], 300 - 256);
}

// Points before the oldest trail pose are skipped; the first point after the current pose ends
// the scan with a warning, keeping what came before.
TEST_F(StillLidarTest, KeepsOnlyPointsWithinTheTrail) {
  parameters_.odometry.lidarStride = 1;
  util::LidarSample scan;
  scan.kind = kLivox;
  // The trail covers 0 to 1 s, so -0.1 is skipped and 1.1 ends the scan. The point at 0.95 comes
  // after 1.1 in the input and is still kept, which shows that points are ordered by time before
  // the cut.
  for (const double time : {-0.1, 0.2, 0.9, 1.1, 0.95}) {
    scan.points.push_back(lidarPoint(Eigen::Vector3f(1 + time, 0, 0), time));
  }
  // Capturing must start before the run. The exact comparison below also fails if the warning is
  // printed more than once.
  testing::internal::CaptureStderr();
  const tracker::PointCloud cloud = run(scan);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Lidar times past current pose time\n");
  ASSERT_EQ(cloud.points.size(), 3u);
  EXPECT_FLOAT_EQ(cloud.points[0].x(), 1.2f);
  EXPECT_FLOAT_EQ(cloud.points[2].x(), 1.95f) << "capture-time order";
}

// All points of one 0.5 ms bucket share the pose 0.25 ms after the bucket's first point.
TEST(LidarScanPreprocessing, SharesOneTransformPerHalfMillisecond) {
  Motion motion;
  motion.velocity = Eigen::Vector3d(10, 0, 0);
  const auto view = trailView(motion.poseAt(), 1.0, 3, 0.1);
  LidarKeys parameters = lidarParameters();
  parameters.odometry.lidarStride = 1;
  util::LidarSample scan;
  scan.kind = kLivox;
  const double start = 0.9;
  // The first two points fall in one bucket; the third is more than 0.5 ms after the first and
  // opens a new one.
  for (const double offset : {0.0, 0.0004, 0.0006}) {
    scan.points.push_back(lidarPoint(Eigen::Vector3f(1, 0, 0), start + offset));
  }
  tracker::PointCloud cloud;
  std::vector<LidarPoint> work;
  preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view, parameters, work);
  ASSERT_EQ(cloud.points.size(), 3u);
  // At 10 m/s the pose at 0.90025 s puts the point at x = 10.0025. The second point, 0.4 ms later,
  // would land at 10.004 with a pose of its own.
  EXPECT_NEAR(cloud.points[0].x(), 1 + 10 * (start + 0.00025), 1e-5);
  EXPECT_EQ(cloud.points[1], cloud.points[0]);
  // The new bucket starts at its own first point, 0.6 ms, not on a fixed 0.5 ms grid: x is
  // 10.0085, where a grid would give 10.0075.
  EXPECT_NEAR(cloud.points[2].x(), 1 + 10 * (start + 0.0006 + 0.00025), 1e-5);
}

// A lidar scan of the simulator's room (walls, floor and ceiling), taken over 0.1 s while the
// device walks and turns, through a tilted, offset lidar: after motion compensation every point
// lies on its surface within 1 cm, where placing the whole scan at one pose misses by
// centimetres to decimetres.
TEST(LidarScanPreprocessing, CompensatesMotionSoThatPlanesComeOutFlat) {
  const auto simulator = sim::buildSimulator(testsupport::SimulatedWalk::walkOnlySettings(2));
  const testsupport::SimulatedWalk walk(*simulator);
  const PoseAt poseAt = [&walk](double t) {
    const testsupport::SimulatedWalk::State s = walk.at(t);
    return std::make_pair(s.position, s.orientation);
  };
  const auto deviceToWorld = [&poseAt](double t) {
    const auto [position, orientation] = poseAt(t);
    return util::poseToMatrix(position, orientation);
  };
  Eigen::Matrix4d lidarToImu = Eigen::Matrix4d::Identity();
  lidarToImu.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  lidarToImu.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.05, 0.3);
  // The header stores the transform from IMU to lidar, the inverse of the one used to cast the
  // rays.
  const LidarKeys parameters = lidarParameters(lidarToImu.inverse());
  const Eigen::AlignedBox3d room = simulator->room();

  util::LidarSample scan;
  scan.kind = kLivox;
  // A plane of the room: the coordinate along `axis` equals `bound`, so a point's error is the
  // difference in that one coordinate.
  struct Surface {
    int axis;
    double bound;
  };
  // One entry for each ray that survives the stride, so that index i matches output point i.
  std::vector<Surface> surfaceOf;
  const int rays = 4000;
  const double now = 12.0;
  // The scan runs from 11.85 to 11.95 s. The trail built below reaches back to 11.6 s, so all
  // points lie inside it.
  const double scanStart = now - 0.15;
  for (int k = 0; k < rays; ++k) {
    const double t = scanStart + 0.1 * k / rays;
    const double azimuth = 2 * M_PI * k / rays;
    // Five elevations from -0.6 to 0.6 rad take turns, so the rays reach floor and ceiling as well
    // as walls.
    const double elevation = (k % 5 - 2) * 0.3;
    const Eigen::Vector3d direction(std::cos(elevation) * std::cos(azimuth),
                                    std::cos(elevation) * std::sin(azimuth),
                                    std::sin(elevation));
    // Each ray starts from the lidar's pose at its own time, which puts the motion into the
    // measured ranges.
    const Eigen::Matrix4d lidarToWorld = deviceToWorld(t) * lidarToImu;
    const Eigen::Vector3d origin = lidarToWorld.topRightCorner<3, 1>();
    const Eigen::Vector3d ray = lidarToWorld.topLeftCorner<3, 3>() * direction;
    // The room seen from inside: the nearest of the three surfaces the ray points at.
    double range = std::numeric_limits<double>::infinity();
    Surface hit{-1, 0.0};
    for (int axis = 0; axis < 3; ++axis) {
      // A ray parallel to a pair of surfaces never meets them, and the division below would be by
      // zero.
      if (ray(axis) == 0.0) continue;
      const double bound = ray(axis) > 0 ? room.max()(axis) : room.min()(axis);
      const double along = (bound - origin(axis)) / ray(axis);
      if (along < range) {
        range = along;
        hit = {axis, bound};
      }
    }
    // Ranges must stay within the depth limits: one dropped point would shift the pairing with
    // `surfaceOf`. The upper bound also stops a ray that hit nothing, whose range is still
    // infinite and whose axis is -1.
    ASSERT_GT(range, 0.5) << "ray " << k;
    ASSERT_LT(range, 19.0) << "ray " << k;
    scan.points.push_back(lidarPoint((direction * range).cast<float>(), t));
    if (k % parameters.odometry.lidarStride == 0) surfaceOf.push_back(hit);
  }

  const auto view = trailView(poseAt, now, 8, 0.05);
  const auto [nowPosition, nowOrientation] = poseAt(now);
  const Eigen::Matrix4d worldToTarget =
      util::poseToWorldToCameraMatrix(nowPosition, nowOrientation, Eigen::Matrix4d::Identity());
  tracker::PointCloud cloud;
  std::vector<LidarPoint> work;
  preprocess(scan, worldToTarget, cloud, *view, parameters, work);
  // Equal counts show that only the stride removed points, which the lookups by index below depend
  // on.
  ASSERT_EQ(cloud.points.size(), surfaceOf.size());
  EXPECT_EQ(cloud.center, Eigen::Vector3f::Zero());

  const Eigen::Matrix4d targetToWorld = worldToTarget.inverse();
  // Every point placed at the scan's first pose instead of its own.
  const Eigen::Matrix4d uncompensated = deviceToWorld(scanStart) * lidarToImu;
  double worstCompensated = 0.0;
  double worstUncompensated = 0.0;
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    const Surface& surface = surfaceOf[i];
    const Eigen::Vector3d world =
        (targetToWorld * cloud.points[i].cast<double>().homogeneous()).head<3>();
    worstCompensated = std::max(worstCompensated, std::abs(world(surface.axis) - surface.bound));
    // Output point i came from raw point i times the stride; at stride 4, output 5 is raw point
    // 20.
    const util::LidarPoint& raw = scan.points[i * parameters.odometry.lidarStride];
    const Eigen::Vector3d still =
        (uncompensated * Eigen::Vector4d(raw.x, raw.y, raw.z, 1)).head<3>();
    worstUncompensated =
        std::max(worstUncompensated, std::abs(still(surface.axis) - surface.bound));
  }
  EXPECT_LT(worstCompensated, 0.01);
  // Shows that the device moved enough during the scan for the 1 cm bound above to mean something.
  EXPECT_GT(worstUncompensated, 0.05);
}

// A flat Hesai grid 1 m below the sensor: normals face up towards it, and points with fewer than
// four neighbours (the outer rings and columns) are dropped.
TEST(LidarScanPreprocessing, EstimatesNormalsFromGridNeighbours) {
  LidarKeys parameters = lidarParameters();
  parameters.tracker.pointCloudNormalsEnabled = true;
  util::LidarSample scan;
  scan.kind = kHesai;
  for (int i = 0; i < 64000; ++i) {
    const int ring = i % 32;
    const int column = i / 32;
    scan.points.push_back(
        lidarPoint(Eigen::Vector3f(-2 + 0.002f * column, -0.3f + 0.02f * ring, -1), 0.5));
  }
  const auto view = trailView(Motion().poseAt(), 1.0, 2, 0.5);
  tracker::PointCloud cloud;
  std::vector<LidarPoint> work;
  preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view, parameters, work);
  // Of 32 rings and 500 strided columns, one ring and one column are lost on each side, leaving 30
  // by 498.
  ASSERT_EQ(cloud.points.size(), 30u * 498u);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  for (const Eigen::Vector3f& normal : cloud.normals) {
    ASSERT_TRUE(normal.isApprox(Eigen::Vector3f(0, 0, 1), 1e-4f)) << normal.transpose();
  }

  // Neighbours farther than `pointCloudNormalsMaxNeighbourDistance` do not count.
  parameters.tracker.pointCloudNormalsMaxNeighbourDistance = 0.015f;
  // Strided columns are 8 mm apart and rings 20 mm, so a limit of 15 mm leaves each point at most
  // two neighbours and all are dropped. Reusing the cloud also shows that its earlier points are
  // cleared.
  preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view, parameters, work);
  EXPECT_TRUE(cloud.points.empty());
}

TEST(EstimatePointNormal, NeedsFivePointsAndFacesTheSensor) {
  const Eigen::Vector3f point(0, 0, 2);
  // The point itself counts: these four entries are the point and three neighbours, one short of
  // enough.
  std::vector<Eigen::Vector3f> neighbours = {point, {0.1f, 0, 2}, {-0.1f, 0, 2}, {0, 0.1f, 2}};
  Eigen::Vector3f normal;
  EXPECT_FALSE(estimatePointNormal(point, neighbours, normal));
  neighbours.push_back({0, -0.1f, 2});
  ASSERT_TRUE(estimatePointNormal(point, neighbours, normal));
  // The sensor sits at the origin and the plane at z = 2, so facing the sensor means pointing
  // along -z.
  EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f)) << normal.transpose();
}

TEST(LidarScanPreprocessing, RefusesLidarsItCannotHandle) {
  LidarKeys parameters = lidarParameters();
  const auto view = trailView(Motion().poseAt(), 1.0, 2, 0.5);
  tracker::PointCloud cloud;
  std::vector<LidarPoint> work;
  util::LidarSample scan;
  scan.kind = 3;
  scan.points.push_back(lidarPoint(Eigen::Vector3f(1, 0, 0), 0.5));
  EXPECT_THAT(
      [&] { preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view, parameters, work); },
      testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
          "Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.")));
  // The same scan under a known kind gets past the matrix lookup and reaches the check on normals.
  scan.kind = kLivox;
  parameters.tracker.pointCloudNormalsEnabled = true;
  EXPECT_THAT(
      [&] { preprocess(scan, Eigen::Matrix4d::Identity(), cloud, *view, parameters, work); },
      testing::ThrowsMessage<std::runtime_error>(
          testing::StrEq("Point cloud normal computation only supported for HESAI lidar.")));
}

// A wedge needs start, end and radius; reading a shorter list ran past its end, and a stride of 0
// never advanced.
TEST(CheckLidarParameters, RefusesMalformedWedgesAndAZeroStride) {
  struct Case {
    const char* name;
    std::vector<double> wedge;
    unsigned stride;
    const char* error;  // null: accepted
  };
  // An empty list and a lone 0 both pass as no wedge, while a lone 45 is refused.
  const Case cases[] = {
      {"no wedge", {}, 4, nullptr},
      {"the default", {0}, 4, nullptr},
      {"a full wedge", {350, 10, 5}, 1, nullptr},
      {"one angle", {45}, 4, "lidarWedge has 1 entries [45]; it takes three"},
      {"no radius", {350, 10}, 4, "lidarWedge has 2 entries [350, 10]; it takes three"},
      {"four entries", {1, 2, 3, 4}, 4, "lidarWedge has 4 entries [1, 2, 3, 4]"},
      {"stride 0", {0}, 0, "lidarStride is 0; it must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LidarKeys parameters;
    parameters.odometry.lidarWedge = c.wedge;
    parameters.odometry.lidarStride = c.stride;
    if (!c.error) {
      EXPECT_NO_THROW(checkLidarParameters(parameters.odometry));
      continue;
    }
    try {
      checkLidarParameters(parameters.odometry);
      // Reached only when nothing was thrown; without it, a malformed wedge that is accepted would
      // pass the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace odometry
