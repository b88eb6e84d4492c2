/*
 * Places a raw lidar scan in a target frame in two passes, compensating for the sensor's motion
 * during the scan. The first pass reads the scan as a grid of rings and columns, applies the range
 * limits, the wedge mask and the optional plane fit in the lidar frame, and collects the survivors
 * in `work`. They are then sorted by capture time, because the second pass walks the pose trail
 * once, from the oldest pose to the current one, and cannot step back. The parameter check runs
 * before the wedge entries are indexed.
 */
#include "odometry/lidar_scan_preprocessing.hpp"

#include "codegen/odometry_fusion_parameters.hpp"
#include "codegen/parameter_header.hpp"
#include "codegen/tracker_depth_parameters.hpp"
#include "odometry/state_view.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace odometry {

namespace {

// The Hesai PandarXT-32 stores its scan column by column, 32 rings each.
constexpr std::int32_t kHesaiKind = 2;
constexpr int kHesaiRings = 32;
// The grid has 32 · 2000 = 64000 cells. A shorter scan leaves its last cells missing, and points
// stored beyond the last cell are not read.
constexpr std::size_t kHesaiColumns = 2000;

// Points share one interpolated transform per bucket of capture time, evaluated a quarter of a
// millisecond after the bucket's first point.
constexpr double kBucketSeconds = 0.0005;
// Half a bucket, so a point's capture time is at most 0.25 ms from the time its transform is
// evaluated at.
constexpr double kBucketEvaluationOffset = 0.00025;

// Counts the point itself. A neighbour radius of 1 offers four neighbours, so all four must pass,
// and points in the first and last ring are dropped.
constexpr std::size_t kMinNormalPoints = 5;

// A wedge of azimuths, masked within a radius of the sensor (typically the vehicle carrying it).
struct Wedge {
  bool enabled = false;
  // With `cosCentre`, the unit vector of the centre azimuth; isMasked() projects onto it instead
  // of computing an angle per point.
  float sinCentre = 0.0f;
  float cosCentre = 0.0f;
  double halfCos = -1.0;        // cosine of half the opening angle
  double radiusSquared = -1.0;  // square metres
};

bool isDefaultNoWedge(const std::vector<double>& wedge) {
  return wedge.empty() || (wedge.size() == 1 && wedge[0] == 0.0);
}

// Needs entries that passed checkLidarParameters(), as it indexes three of them without a size
// test.
Wedge makeWedge(const std::vector<double>& entries) {
  Wedge wedge;
  if (isDefaultNoWedge(entries)) return wedge;
  const float start = static_cast<float>(entries[0]);
  float end = static_cast<float>(entries[1]);
  // Unwraps a wedge that crosses 0°: start 350 and end 10 become 350 and 370, which gives the
  // centre 360, reduced to 0, and a half angle of 10°.
  if (start > end) end += 360.0f;
  const double centre = std::fmod((start + end) * 0.5, 360.0) * M_PI / 180.0;
  wedge.enabled = true;
  wedge.sinCentre = std::sin(static_cast<float>(centre));
  wedge.cosCentre = std::cos(static_cast<float>(centre));
  wedge.halfCos = std::cos((end - start) * M_PI / 180.0 * 0.5);
  wedge.radiusSquared = entries[2] * entries[2];
  return wedge;
}

// Inside the wedge's radius and within its opening angle around the centre azimuth.
bool isMasked(const Wedge& wedge, const Eigen::Vector3f& p, float squaredRange) {
  if (!wedge.enabled || squaredRange > wedge.radiusSquared) return false;
  Eigen::Vector2f direction = p.head<2>();
  const float length = direction.norm();
  // A point straight above or below the sensor keeps a zero direction, so its projection is 0 and
  // it is masked only by a wedge wider than 180°.
  if (length > 0.0f) direction /= length;
  // A larger cosine means a smaller angle to the centre, and no azimuth wrap-around needs
  // handling.
  return direction.y() * wedge.sinCentre + direction.x() * wedge.cosCentre > wedge.halfCos;
}

std::string listOf(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += util::format("%s%g", i == 0 ? "" : ", ", values[i]);
  }
  return text + "]";
}

// A trail pose of the view: trail index, time, position and orientation.
struct TrailPose {
  int index;
  double time;
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
};

TrailPose readTrailPose(const StateView& view, int index) {
  return {index,
          view.getTrailTime(index),
          view.getTrailPosition(index),
          view.getTrailOrientation(index)};
}

// The scan grid: ring-major reading of the stored points.
class ScanGrid {
 public:
  // Keeps a reference to the scan's points, so the scan must outlive the grid.
  explicit ScanGrid(const util::LidarSample& scan)
      : points_(scan.points),
        rings_(scan.kind == kHesaiKind ? kHesaiRings : 1),
        columns_(scan.kind == kHesaiKind ? kHesaiColumns : scan.points.size()) {}

  int rings() const { return rings_; }
  std::size_t columns() const { return columns_; }

  // The valid point of the cell, or null for a missing or invalid one.
  const util::LidarPoint* at(int ring, std::size_t column) const {
    // Rings vary fastest in storage: ring 3 of column 10 is point 3 + 10 · 32 = 323.
    const std::size_t index = static_cast<std::size_t>(ring) + column * rings_;
    if (index >= points_.size() || !points_[index].valid) return nullptr;
    return &points_[index];
  }

 private:
  const std::vector<util::LidarPoint>& points_;
  int rings_;
  std::size_t columns_;
};

Eigen::Vector3f positionOf(const util::LidarPoint& p) {
  return Eigen::Vector3f(p.x, p.y, p.z);
}

}  // namespace

void checkLidarParameters(const OdometryFusionParameters& parameters) {
  const std::vector<double>& wedge = parameters.lidarWedge;
  if (!isDefaultNoWedge(wedge) && wedge.size() != 3) {
    throw std::runtime_error(util::format(
        "lidarWedge has %zu entries %s; it takes three (start azimuth and end azimuth in degrees, "
        "radius in metres), or [0] for no wedge",
        wedge.size(),
        listOf(wedge).c_str()));
  }
  // A stride of 0 would keep the column loop of preprocessLidarScan() from advancing.
  if (parameters.lidarStride < 1) {
    throw std::runtime_error(
        util::format("lidarStride is %u; it must be at least 1", parameters.lidarStride));
  }
}

bool estimatePointNormal(const Eigen::Vector3f& point,
                         const std::vector<Eigen::Vector3f>& neighbours,
                         Eigen::Vector3f& normal) {
  if (neighbours.size() < kMinNormalPoints) return false;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f& q : neighbours) mean += q;
  mean /= static_cast<float>(neighbours.size());
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (const Eigen::Vector3f& q : neighbours) {
    const Eigen::Vector3f d = q - mean;
    scatter.noalias() += d * d.transpose();
  }
  // Singular values come sorted in decreasing order: the last right singular vector is the
  // direction of least spread.
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullV);
  normal = svd.matrixV().col(2);
  // The sensor is at the origin, so `point` is also the viewing direction, and a positive product
  // means the normal faces away. For the point (5, 0, 0), the normal (1, 0, 0) is flipped.
  if (point.dot(normal) > 0.0f) normal = -normal;
  const float squaredNorm = normal.squaredNorm();
  if (squaredNorm > 0.0f) normal /= std::sqrt(squaredNorm);
  return true;
}

void preprocessLidarScan(const util::LidarSample& scan,
                         const Eigen::Matrix4d& worldToTarget,
                         tracker::PointCloud& out,
                         const StateView& view,
                         const OdometryFusionParameters& odometry,
                         const TrackerDepthParameters& tracker,
                         const ParameterHeader& header,
                         std::vector<LidarPoint>& work) {
  checkLidarParameters(odometry);
  const bool withNormals = tracker.pointCloudNormalsEnabled;
  if (withNormals && scan.kind != kHesaiKind) {
    throw std::runtime_error("Point cloud normal computation only supported for HESAI lidar.");
  }
  const Wedge wedge = makeWedge(odometry.lidarWedge);
  out.points.clear();
  out.normals.clear();
  out.colors.clear();
  // The target frame's origin is where the cloud is seen from.
  out.center.setZero();

  const auto calibration = std::find_if(
      header.lidars.begin(), header.lidars.end(), [&scan](const ParameterHeader::Lidar& lidar) {
        return lidar.kind == scan.kind;
      });
  if (calibration == header.lidars.end()) {
    throw std::runtime_error(util::format(
        "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", scan.kind));
  }
  const Eigen::Matrix4d lidarToImu = calibration->imuToLidar.inverse();

  const float minDepth = tracker.stereoPointCloudMinDepth;
  const float maxDepth = tracker.stereoPointCloudMaxDepth;
  const float minSquared = minDepth * minDepth;
  const float maxSquared = maxDepth * maxDepth;
  const std::size_t stride = odometry.lidarStride;
  const int radius = tracker.pointCloudNormalsNeighbourRadius;
  const float maxNeighbourDistance = tracker.pointCloudNormalsMaxNeighbourDistance;
  const float maxNeighbourSquared = maxNeighbourDistance * maxNeighbourDistance;

  const ScanGrid grid(scan);
  work.clear();
  std::vector<Eigen::Vector3f> neighbours;
  for (int ring = 0; ring < grid.rings(); ++ring) {
    for (std::size_t column = 0; column < grid.columns(); column += stride) {
      const util::LidarPoint* point = grid.at(ring, column);
      if (!point) continue;
      const Eigen::Vector3f position = positionOf(*point);
      const float squaredRange = position.squaredNorm();
      // A limit of 0 or less is switched off.
      if (maxDepth > 0.0f && squaredRange > maxSquared) continue;
      if (minDepth > 0.0f && squaredRange < minSquared) continue;
      if (isMasked(wedge, position, squaredRange)) continue;
      LidarPoint kept;
      kept.position = position;
      kept.time = point->time;
      kept.intensity = point->intensity;
      if (withNormals) {
        neighbours.clear();
        neighbours.push_back(position);
        for (int di = -radius; di <= radius; ++di) {
          for (int dj = -radius; dj <= radius; ++dj) {
            // Keeps a disc of grid steps: with radius 2, the offset (1, 1) passes with 2 ≤ 4 and
            // (2, 1) fails with 5 > 4.
            if ((di == 0 && dj == 0) || di * di + dj * dj > radius * radius) continue;
            const int neighbourRing = ring + di;
            // Neighbours are a whole stride apart, so they lie on the thinned columns. Columns do
            // not wrap round: the first has no neighbour before it.
            const long long neighbourColumn =
                static_cast<long long>(column) + static_cast<long long>(dj) * stride;
            if (neighbourRing < 0 || neighbourRing >= grid.rings() || neighbourColumn < 0 ||
                neighbourColumn >= static_cast<long long>(grid.columns())) {
              continue;
            }
            // Only validity is tested here, so points beyond the depth limits or inside the wedge
            // still support a normal.
            const util::LidarPoint* neighbour =
                grid.at(neighbourRing, static_cast<std::size_t>(neighbourColumn));
            if (!neighbour) continue;
            const Eigen::Vector3f q = positionOf(*neighbour);
            if ((q - position).squaredNorm() < maxNeighbourSquared) neighbours.push_back(q);
          }
        }
        if (!estimatePointNormal(position, neighbours, kept.normal)) continue;
      }
      work.push_back(kept);
    }
  }
  std::sort(work.begin(), work.end(), [](const LidarPoint& a, const LidarPoint& b) {
    return a.time < b.time;
  });

  const int trailLength = view.getTrailLength();
  if (trailLength < 1) {
    if (!work.empty()) util::warn("Lidar scan dropped: no pose trail to place it on\n");
    return;
  }
  // The bracketing pair (older, newer); trail index -1 is the current pose.
  TrailPose older = readTrailPose(view, trailLength - 1);
  // With a single trail entry this is index -1, the current pose, so one entry is enough for a
  // bracket.
  TrailPose newer = readTrailPose(view, trailLength - 2);
  // Makes the first point open a bucket, which sets `evaluationTime` before it is used.
  double bucketStart = -std::numeric_limits<double>::infinity();
  double evaluationTime = 0.0;
  Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
  out.points.reserve(work.size());
  for (const LidarPoint& point : work) {
    // Buckets start at a point, not on a fixed raster: after a start at 0, a point at 0.4 ms
    // shares the transform and one at 0.6 ms opens the next bucket.
    if (point.time > bucketStart + kBucketSeconds) {
      bucketStart = point.time;
      evaluationTime = point.time + kBucketEvaluationOffset;
      if (older.time > evaluationTime) continue;
      while (evaluationTime > newer.time) {
        // The evaluation time decides, so a bucket that starts less than 0.25 ms before the
        // current pose also ends the scan.
        if (newer.index == -1) {
          util::warn("Lidar times past current pose time\n");
          return;
        }
        older = newer;
        newer = readTrailPose(view, older.index - 1);
      }
      // Equal pose times (the current pose right after it entered the trail) take the older.
      const double f =
          newer.time > older.time ? (evaluationTime - older.time) / (newer.time - older.time) : 0.0;
      // The checks above leave the evaluation time between the two poses, so `f` stays in [0, 1]:
      // poses at 1.00 s and 1.01 s with evaluation at 1.0025 s give 0.25.
      const Eigen::Vector4d orientation =
          util::wxyzFromQuaternion(util::quaternionFromWxyz(older.orientation)
                                       .slerp(f, util::quaternionFromWxyz(newer.orientation)));
      const Eigen::Vector3d position = older.position + (newer.position - older.position) * f;
      // Read right to left: lidar to IMU, to world, to target. The product is formed in double and
      // rounded to float only at the end, so large world coordinates cancel first.
      transform =
          (worldToTarget * util::poseToMatrix(position, orientation) * lidarToImu).cast<float>();
    } else if (older.time > evaluationTime) {
      // The rest of a bucket that was skipped as older than the trail; no transform was computed
      // for it.
      continue;
    }
    // Points, normals and colours are appended together, so an index means the same point in each
    // list that is filled.
    out.points.push_back((transform * point.position.homogeneous()).head<3>());
    // Directions take the rotation block only, without the translation.
    if (withNormals) out.normals.push_back(transform.topLeftCorner<3, 3>() * point.normal);
    if (odometry.lidarColorsEnabled) {
      // Drops the fraction and keeps the low eight bits: 200.7 becomes 200, and 300 becomes 44.
      out.colors.addGray(static_cast<std::uint8_t>(static_cast<int>(point.intensity) & 0xff));
    }
  }
}

}  // namespace odometry
