/*
 * Serialises a whole map into one binary stream: version, descriptors, map points, cameras, then
 * the key frames one by one. A single walk over the map points first collects pointers and
 * descriptor records that the two following sections share, so the map must stay unchanged until
 * the write ends. Lists are preceded by their length as a 32-bit integer and fields go out as raw
 * bytes, so the order and types of the calls are the file format. Output passes through a block
 * buffer, so a stream failure can surface later than the field that met it.
 */
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "slam/serialization/output_buffer.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace slam {

namespace {

constexpr std::size_t kStoredDescriptorBytes = 32;

// Blocks are copied straight from memory, so padding or another element type would shift all later
// fields; these checks stop the build instead.
static_assert(sizeof(Eigen::Vector3f) == 12, "point lists are written as packed floats");
static_assert(sizeof(PoseUncertainty) == 72, "the uncertainty block is 18 floats");
static_assert(sizeof(Eigen::Matrix4f) == 64, "the prior's transform is 16 floats");

class MapWriter {
 public:
  MapWriter(const Map& map, std::ostream& stream, bool includePointClouds)
      : map_(map),
        out_(stream),
        includePointClouds_(includePointClouds),
        anyPending_(map.pendingKeyFrame() != nullptr) {}

  // Good for one call per object: a second one would append the map points and descriptors to the
  // collected lists again.
  bool write() {
    writeVersion();
    collectMapPoints();
    if (!writeDescriptors() || !writeMapPoints()) return false;
    writeCameras();
    out_.value(count(map_.keyFrameCount()));
    for (const auto& entry : map_.keyFrames()) {
      writeKeyFrame(entry.second);
      // Tested per key frame so that a full disk ends the loop early instead of after the whole
      // map.
      if (!out_.good()) return false;
    }
    // Up to 64 KiB may still sit in the buffer here; without the flush they would be lost and
    // good() would answer too early.
    out_.flush();
    return out_.good();
  }

 private:
  // Lengths are signed 32-bit in the file: 2147483647 passes, while 2147483648 fails the check
  // rather than turning into a negative length.
  static std::int32_t count(std::size_t n) {
    QUILLMERE_CHECK(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(n);
  }

  void pose(const util::RigidPose& pose) {
    const Eigen::Matrix4d matrix = pose.toMatrix();  // column-major, as the file stores it
    out_.bytes(matrix.data(), sizeof(double) * 16);
  }

  void writeVersion() {
    const std::string version = kMapFileVersion;
    out_.value(count(version.size()));
    // Each character takes four bytes, so a version of five characters occupies 4 + 5 * 4 = 24
    // bytes with its length.
    for (const char c : version) out_.value(static_cast<std::int32_t>(c));
  }

  // One walk over the map points notes what both sections need: each map point with its number of
  // descriptors, and the descriptor records, which stay valid while the map is not changed. Each
  // map point holds its own records, so numbering them by identity in order of appearance gives
  // 1, 2, 3, ... in this order.
  void collectMapPoints() {
    mapPoints_.reserve(map_.mapPointCount());
    if (anyPending_) mapPointIds_.reserve(map_.mapPointCount());
    for (const auto& entry : map_.mapPoints()) {
      // The size before appending gives this map point's share: with 5 records collected so far
      // and 3 added, the count is 8 - 5 = 3.
      const std::size_t first = descriptors_.size();
      for (const MapPointDescriptor descriptor : map_.descriptors(entry.first)) {
        descriptors_.push_back(descriptor);
      }
      // Keeps a pointer into the map's table, not a copy, so it is valid only while the map is
      // left alone.
      mapPoints_.push_back({&entry.second, count(descriptors_.size() - first)});
      if (anyPending_) mapPointIds_.insert(entry.first);
    }
  }

  bool writeDescriptors() {
    out_.value(count(descriptors_.size()));
    std::int32_t index = 0;
    for (const MapPointDescriptor& descriptor : descriptors_) {
      // Incremented before writing, so the first record is number 1; writeMapPoints counts the
      // same way and must stay in step.
      out_.value(++index);
      out_.bytes(descriptor.data(), kStoredDescriptorBytes);
      const Eigen::Vector3f direction = descriptor.viewDirection();
      out_.bytes(direction.data(), sizeof(float) * 3);
      out_.value(descriptor.logScale());
    }
    return out_.good();
  }

  bool writeMapPoints() {
    out_.value(count(mapPoints_.size()));
    // Runs on across map points: descriptor counts of 2, 0 and 3 give the indices 1 2, none, and 3
    // 4 5, matching the numbers from writeDescriptors.
    std::int32_t index = 0;
    for (const auto& [mapPoint, descriptorCount] : mapPoints_) {
      out_.value(mapPoint->id);
      out_.bytes(mapPoint->position.data(), sizeof(double) * 3);
      out_.value(descriptorCount);
      for (std::int32_t k = 0; k < descriptorCount; ++k) out_.value(++index);
    }
    return out_.good();
  }

  void writeCameras() {
    const std::vector<std::int32_t> ids = map_.cameraIds();
    out_.value(count(ids.size()));
    for (const std::int32_t id : ids) {
      // Only warns, the camera is still written. With an offset of 1000, ids 500 to 999 would warn
      // and ids from 1000 on would not.
      if (id >= kLoadedCameraIdOffset / 2 && id < kLoadedCameraIdOffset) {
        util::warn("Large camera ID detected. This is likely break in map load\n");
      }
      const Camera& camera = map_.camera(id);
      QUILLMERE_CHECK(camera.model != nullptr);
      out_.value(id);
      pose(camera.pose);
      // Serves as both the stored length and the size of the copy, so the model must hold exactly
      // this many doubles.
      const std::int32_t parameterCount = camera.model->parameterCount();
      out_.value(camera.model->type());
      out_.value(parameterCount);
      out_.bytes(camera.model->parameters(), sizeof(double) * parameterCount);
    }
  }

  void writeKeyFrame(const KeyFrame& keyFrame) {
    out_.value(keyFrame.id);
    out_.value(keyFrame.time);
    pose(keyFrame.pose);
    pose(keyFrame.vioPose);
    out_.value(static_cast<std::uint8_t>(keyFrame.vioPrior));
    // 0 means no previous key frame and also skips the constraint lookup, so the format relies on
    // a real predecessor having another id.
    const std::int32_t previousId = keyFrame.previous != nullptr ? keyFrame.previous->id : 0;
    out_.value(previousId);
    const VioConstraint* constraint =
        previousId != 0 ? map_.findVioConstraint(previousId, keyFrame.id) : nullptr;
    // This flag takes four bytes, unlike the one-byte flags around it.
    out_.value(std::int32_t{constraint != nullptr});
    if (constraint != nullptr) {
      pose(constraintPose(*constraint));
      const PoseUncertainty uncertainty = constraintUncertainty(*constraint);
      out_.bytes(uncertainty.data(), sizeof(uncertainty));
    }
    writeObservations(keyFrame.id);
    writeLinks(keyFrame.id);
    // A null cloud still writes its three zero counts, so the layout is the same with and without
    // point clouds.
    writePointCloud(includePointClouds_ ? keyFrame.pointCloud.get() : nullptr);
    writePrior(keyFrame.absolutePosePrior);
  }

  void writeObservations(std::int32_t keyFrameId) {
    const IdList& observed = map_.observedMapPointIds(keyFrameId);
    // The length precedes the entries, so the saved ones are counted first. Both loops must use
    // the same test: 5 observed ids with 2 pending ones give a length of 3.
    std::size_t stored = 0;
    for (const std::int32_t mapPointId : observed) {
      if (isSaved(mapPointId)) ++stored;
    }
    out_.value(count(stored));
    for (const std::int32_t mapPointId : observed) {
      if (!isSaved(mapPointId)) continue;
      const Observation& observation = map_.observation(keyFrameId, mapPointId);
      out_.value(observation.depth);
      out_.value(static_cast<std::uint8_t>(observation.stereoDepth));
      out_.value(mapPointId);
      out_.value(count(observation.keyPoints.size()));
      for (const KeyPoint& keyPoint : observation.keyPoints) {
        out_.value(keyPoint.cameraId);
        out_.value(keyPoint.x);
        out_.value(keyPoint.y);
      }
    }
  }

  // Committed map points are saved; pending ones, which exist only while a key frame is pending,
  // are not, and a key frame observes no others.
  bool isSaved(std::int32_t mapPointId) const {
    // The set is filled only while a key frame is pending; without the flag every id would look
    // unsaved.
    if (!anyPending_ || mapPointIds_.contains(mapPointId)) return true;
    QUILLMERE_CHECK(map_.hasMapPoint(mapPointId, true));
    return false;
  }

  void writeLinks(std::int32_t keyFrameId) {
    const auto links = map_.keyFrameLinks(keyFrameId);
    out_.value(count(static_cast<std::size_t>(std::distance(links.begin(), links.end()))));
    for (const auto& entry : links) {
      const KeyFrameLink& link = entry.second;
      out_.value(link.keyFrameA);
      out_.value(link.keyFrameB);
      pose(constraintPose(link));
      const PoseUncertainty uncertainty = constraintUncertainty(link);
      out_.bytes(uncertainty.data(), sizeof(uncertainty));
    }
  }

  void writePointCloud(const tracker::PointCloud* cloud) {
    const std::size_t n = cloud != nullptr ? cloud->points.size() : 0;
    out_.value(count(n));
    // Covers a null cloud as well as an empty one, before the pointer is used; the two zeros are
    // the normal and colour counts.
    if (n == 0) {
      out_.value(std::int32_t{0});
      out_.value(std::int32_t{0});
      return;
    }
    out_.bytes(cloud->points.data(), sizeof(Eigen::Vector3f) * n);

    const bool hasNormals = !cloud->normals.empty();
    QUILLMERE_CHECK(!hasNormals || cloud->normals.size() == n);
    out_.value(hasNormals ? count(n) : 0);
    if (hasNormals) out_.bytes(cloud->normals.data(), sizeof(Eigen::Vector3f) * n);

    const util::ColorList& colors = cloud->colors;
    const bool hasColors = !colors.isEmpty();
    QUILLMERE_CHECK(!hasColors || colors.count() == n);
    out_.value(hasColors ? count(n) : 0);
    if (!hasColors) return;
    if (colors.channels == 3) {
      out_.bytes(colors.bytes.data(), 3 * n);
    } else {
      // One grey byte per point becomes three equal ones, 200 giving 200, 200, 200, so the file
      // holds 3 * n colour bytes in either case.
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t grey = colors.bytes[i];
        const std::array<std::uint8_t, 3> rgb = {grey, grey, grey};
        out_.bytes(rgb.data(), 3);
      }
    }
  }

  void writePrior(const AbsolutePosePrior& prior) {
    out_.value(static_cast<std::uint8_t>(prior.present));
    if (!prior.present) return;
    out_.value(prior.time);
    out_.bytes(prior.position.data(), sizeof(double) * 3);
    out_.bytes(prior.positionCovariance.data(), sizeof(double) * 9);
    // Orientation and its covariance follow even when this flag is false, which keeps a present
    // prior at a fixed size.
    out_.value(static_cast<std::uint8_t>(prior.hasOrientation));
    // Spelled out to fix the file's order as x, y, z, w, whatever order the quaternion type uses.
    const Eigen::Vector4d xyzw(
        prior.orientation.x(), prior.orientation.y(), prior.orientation.z(), prior.orientation.w());
    out_.bytes(xyzw.data(), sizeof(double) * 4);
    out_.bytes(prior.orientationCovariance.data(), sizeof(double) * 9);
    out_.bytes(prior.transform.data(), sizeof(float) * 16);
  }

  const Map& map_;
  OutputBuffer out_;
  const bool includePointClouds_;
  // Map points in ascending id with their descriptor counts, and their descriptors in order:
  // walking the map's tables once instead of per section saved a third of the time.
  std::vector<std::pair<const MapPoint*, std::int32_t>> mapPoints_;
  std::vector<MapPointDescriptor> descriptors_;
  const bool anyPending_;
  // While a key frame is pending, the committed map points: a set beside the map's ordered table,
  // whose lookups took a fifth of the time of saving a large map.
  absl::flat_hash_set<std::int32_t> mapPointIds_;
};

}  // namespace

// After an early failure the bytes still buffered are dropped, as the buffer does not flush on
// destruction, and the stream is left with a partial map.
bool writeBinaryMap(const Map& map, std::ostream& stream, bool includePointClouds) {
  return MapWriter(map, stream, includePointClouds).write();
}

}  // namespace slam
