#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "tracker/binary_descriptor.hpp"
#include "tracker/point_cloud.hpp"
#include "util/text.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace slam {

namespace {

// The smallest record of each kind: a count above what the bytes left can hold at this size is
// damage, found before anything is reserved or looped over.
constexpr std::size_t kPoseBytes = 16 * sizeof(double);
constexpr std::size_t kUncertaintyBytes = sizeof(PoseUncertainty);
constexpr std::size_t kDescriptorRecordBytes = 4 + 32 + 4 * 4;
constexpr std::size_t kMapPointBytes = 4 + 3 * 8 + 4;
constexpr std::size_t kCameraBytes = 4 + kPoseBytes + 4 + 4;
constexpr std::size_t kKeyFrameBytes = 4 + 8 + 2 * kPoseBytes + 1 + 4 + 4 + 4 + 4 + 3 * 4 + 1;
constexpr std::size_t kObservationBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kKeyPointBytes = 4 + 4 + 4;
constexpr std::size_t kLinkBytes = 4 + 4 + kPoseBytes + kUncertaintyBytes;
constexpr std::size_t kPointBytes = sizeof(Eigen::Vector3f);
constexpr std::size_t kColorBytes = 3;

constexpr std::int32_t kMaxVersionLength = 64;

// Key-frame and map-point ids count up from 1, and a loaded map's new ones continue after its
// largest: the largest must leave room for one more.
bool isRecordId(std::int32_t id) {
  return id > 0 && id < std::numeric_limits<std::int32_t>::max();
}

bool isFinite(const util::RigidPose& pose) {
  return pose.position.allFinite() && pose.orientation.coeffs().allFinite();
}

static_assert(sizeof(Eigen::Vector3f) == 12, "point lists are read as packed floats");

// Reads fields from the file's bytes. The first read past the end marks the reader failed;
// later reads then yield zeros, so callers check `ok` once per record.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : next_(data), end_(data + size) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - next_); }
  void fail() { ok_ = false; }

  // `out` may be null when `size` is 0.
  void bytes(void* out, std::size_t size) {
    if (size == 0) return;
    if (!ok_ || size > left()) {
      ok_ = false;
      std::memset(out, 0, size);
      return;
    }
    std::memcpy(out, next_, size);
    next_ += size;
  }

  template <typename T>
  T value() {
    T value;
    bytes(&value, sizeof(T));
    return value;
  }

  bool flag() { return value<std::uint8_t>() != 0; }

  // The number of records a count stands for: none for 0 or less; failure when the bytes left
  // cannot hold that many records of `recordBytes` each.
  std::size_t count(std::size_t recordBytes) {
    const std::int32_t n = value<std::int32_t>();
    if (n <= 0) return 0;
    if (static_cast<std::size_t>(n) > left() / recordBytes) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  util::RigidPose pose() {
    std::uint8_t raw[kPoseBytes];
    bytes(raw, sizeof(raw));
    return readPose(raw);
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

std::int32_t shiftedCameraId(std::int32_t id) {
  return id < kLoadedCameraIdOffset ? id + kLoadedCameraIdOffset : id;
}

bool parameterCountFits(std::int32_t type, std::int32_t count) {
  switch (type) {
    case CameraModel::kNone:
      return count == 0;
    case CameraModel::kPinhole:
      return count == 4;
    case CameraModel::kBal:
      return count == 3;
    default:
      return false;
  }
}

class MapReader {
 public:
  MapReader(const std::uint8_t* data, std::size_t size, Map& map) : in_(data, size), map_(map) {}

  // False on a damaged file or another version; `version` receives the file's version whenever
  // it could be read.
  bool read(std::string& version) {
    const std::int32_t length = in_.value<std::int32_t>();
    if (!in_.ok() || length < 1 || length > kMaxVersionLength) return false;
    std::string characters;
    for (std::int32_t i = 0; i < length; ++i) {
      characters += static_cast<char>(in_.value<std::int32_t>() & 0xff);
    }
    if (!in_.ok()) return false;
    version = characters;
    if (version != kMapFileVersion) return false;
    return readDescriptors() && readMapPoints() && readCameras() && readKeyFrames() &&
           linksConnect();
  }

 private:
  bool readDescriptors() {
    const std::size_t n = in_.count(kDescriptorRecordBytes);
    records_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t index = in_.value<std::int32_t>();
      tracker::BinaryDescriptor32& record = records_[i];
      in_.bytes(record.bytes.data(), record.bytes.size());
      in_.bytes(record.values.data(), 3 * sizeof(float));
      record.values[3] = 0.0f;  // not stored
      record.values[4] = in_.value<float>();
      if (!in_.ok()) return false;
      const bool inOrder = positions_.empty() && index == static_cast<std::int64_t>(i) + 1;
      if (!inOrder) {
        if (positions_.empty()) {
          // The records before were numbered in order.
          for (std::size_t j = 0; j < i; ++j)
            positions_.emplace(static_cast<std::int32_t>(j + 1), j);
        }
        if (!positions_.emplace(index, i).second) return false;
      }
    }
    return in_.ok();
  }

  // The record of a descriptor index; null for index 0 and for indices the table lacks.
  const tracker::BinaryDescriptor32* descriptor(std::int32_t index) const {
    if (positions_.empty()) {
      return index >= 1 && static_cast<std::size_t>(index) <= records_.size() ? &records_[index - 1]
                                                                              : nullptr;
    }
    const auto found = positions_.find(index);
    return index != 0 && found != positions_.end() ? &records_[found->second] : nullptr;
  }

  bool readMapPoints() {
    const std::size_t n = in_.count(kMapPointBytes);
    mapPointIds_.reserve(n);
    // Map points added before the first descriptor lack a 32-byte list when the map held 64-byte
    // descriptors before; they get one once the size is 32.
    std::vector<std::int32_t> beforeFirstDescriptor;
    bool described = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t id = in_.value<std::int32_t>();
      if (!in_.ok() || !isRecordId(id) || !mapPointIds_.insert(id).second) return false;
      MapPoint& mapPoint = map_.addMapPoint(id);
      in_.bytes(mapPoint.position.data(), 3 * sizeof(double));
      if (!mapPoint.position.allFinite()) return false;
      const std::size_t k = in_.count(sizeof(std::int32_t));
      for (std::size_t j = 0; j < k; ++j) {
        const tracker::BinaryDescriptor32* record = descriptor(in_.value<std::int32_t>());
        if (!in_.ok() || record == nullptr) return false;
        map_.addDescriptor32(id, *record);
        described = true;
      }
      if (!in_.ok()) return false;
      if (!described) beforeFirstDescriptor.push_back(id);
    }
    if (described) {
      for (const std::int32_t id : beforeFirstDescriptor) map_.clearDescriptors(id);
    }
    records_ = {};
    positions_ = {};
    return in_.ok();
  }

  bool readCameras() {
    const std::size_t n = in_.count(kCameraBytes);
    std::vector<double> parameters;
    for (std::size_t i = 0; i < n; ++i) {
      // Camera ids are frame-set indices; a negative one would move again at each load.
      const std::int32_t savedId = in_.value<std::int32_t>();
      const util::RigidPose pose = in_.pose();
      const std::int32_t type = in_.value<std::int32_t>();
      const std::int32_t count = in_.value<std::int32_t>();
      const std::int32_t id = shiftedCameraId(savedId);
      if (!in_.ok() || savedId < 0 || !isFinite(pose) || !parameterCountFits(type, count)) {
        return false;
      }
      parameters.resize(count);
      in_.bytes(parameters.data(), count * sizeof(double));
      if (!in_.ok()) return false;
      for (const double parameter : parameters) {
        if (!std::isfinite(parameter)) return false;
      }
      Camera& camera = map_.addCamera(id);
      camera.pose = pose;
      camera.model = CameraModel::create(type, parameters.data(), count);
    }
    return in_.ok();
  }

  bool readKeyFrames() {
    const std::size_t n = in_.count(kKeyFrameBytes);
    for (std::size_t i = 0; i < n; ++i) {
      if (!readKeyFrame()) return false;
    }
    return in_.ok();
  }

  bool readKeyFrame() {
    const std::int32_t id = in_.value<std::int32_t>();
    if (!in_.ok() || !isRecordId(id) || map_.findKeyFrame(id, false) != nullptr) return false;
    KeyFrame& keyFrame = map_.addKeyFrame(id);
    keyFrame.time = in_.value<double>();
    keyFrame.pose = in_.pose();
    keyFrame.vioPose = in_.pose();
    keyFrame.vioPrior = in_.flag();
    if (!std::isfinite(keyFrame.time) || !isFinite(keyFrame.pose) || !isFinite(keyFrame.vioPose)) {
      return false;
    }

    // A predecessor is older, so it has a smaller id and the writer stores it first; a file
    // that breaks this would not load again once saved.
    const std::int32_t previousId = in_.value<std::int32_t>();
    if (!in_.ok()) return false;
    if (previousId != 0) {
      if (previousId >= id || map_.findKeyFrame(previousId, false) == nullptr) return false;
      map_.setPreviousKeyFrame(id, previousId);
    }
    if (in_.value<std::int32_t>() == 1) {
      const util::RigidPose relativePose = in_.pose();
      PoseUncertainty uncertainty;
      in_.bytes(uncertainty.data(), kUncertaintyBytes);
      if (!in_.ok() || previousId == 0) return false;
      makeVioConstraint(map_.addVioConstraint(previousId, id), relativePose, uncertainty);
    }
    return readObservations(id) && readLinks() && readPointCloud(keyFrame) &&
           readPrior(keyFrame.absolutePosePrior);
  }

  bool readObservations(std::int32_t keyFrameId) {
    const std::size_t n = in_.count(kObservationBytes);
    std::vector<KeyPoint> keyPoints;
    for (std::size_t i = 0; i < n; ++i) {
      const float depth = in_.value<float>();
      const bool stereoDepth = in_.flag();
      const std::int32_t mapPointId = in_.value<std::int32_t>();
      keyPoints.resize(in_.count(kKeyPointBytes));
      for (KeyPoint& keyPoint : keyPoints) {
        keyPoint.cameraId = shiftedCameraId(in_.value<std::int32_t>());
        keyPoint.x = in_.value<float>();
        keyPoint.y = in_.value<float>();
        if (!map_.hasCamera(keyPoint.cameraId)) return false;
      }
      if (!in_.ok()) return false;
      // An observation of map point 0 stands for none.
      if (mapPointId == 0) continue;
      // Whatever uses an observation reads its first key point.
      if (keyPoints.empty() || !mapPointIds_.contains(mapPointId) ||
          map_.hasObservation(keyFrameId, mapPointId)) {
        return false;
      }
      Observation& observation = map_.addObservation(keyFrameId, mapPointId);
      observation.depth = depth;
      observation.stereoDepth = stereoDepth;
      observation.keyPoints = keyPoints;
    }
    return in_.ok();
  }

  bool readLinks() {
    const std::size_t n = in_.count(kLinkBytes);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t a = in_.value<std::int32_t>();
      const std::int32_t b = in_.value<std::int32_t>();
      const util::RigidPose relativePose = in_.pose();
      PoseUncertainty uncertainty;
      in_.bytes(uncertainty.data(), kUncertaintyBytes);
      if (!in_.ok() || a == b) return false;
      KeyFrameLink& link = map_.addKeyFrameLink(a, b);
      link.relativePose = relativePose;
      link.uncertainty = uncertainty;
      link.weight = 1.0;
      links_.emplace_back(a, b);
    }
    return in_.ok();
  }

  // Links may name key frames stored later in the file.
  bool linksConnect() const {
    for (const auto& [a, b] : links_) {
      if (map_.findKeyFrame(a, false) == nullptr || map_.findKeyFrame(b, false) == nullptr) {
        return false;
      }
    }
    return true;
  }

  bool readPointCloud(KeyFrame& keyFrame) {
    const std::size_t n = in_.count(kPointBytes);
    std::shared_ptr<tracker::PointCloud> cloud;
    if (n > 0) {
      cloud = std::make_shared<tracker::PointCloud>();
      cloud->points.resize(n);
      in_.bytes(cloud->points.data(), n * kPointBytes);
    }
    const std::size_t normals = in_.count(kPointBytes);
    if (normals > 0) {
      if (normals != n) return false;
      cloud->normals.resize(n);
      in_.bytes(cloud->normals.data(), n * kPointBytes);
    }
    const std::size_t colors = in_.count(kColorBytes);
    if (colors > 0) {
      if (colors != n) return false;
      cloud->colors.channels = 3;
      cloud->colors.bytes.resize(n * kColorBytes);
      in_.bytes(cloud->colors.bytes.data(), n * kColorBytes);
    }
    if (!in_.ok()) return false;
    if (cloud != nullptr) {
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (const Eigen::Vector3f& point : cloud->points) sum += point;
      cloud->center = sum / static_cast<float>(n);
      keyFrame.pointCloud = std::move(cloud);
    }
    return true;
  }

  bool readPrior(AbsolutePosePrior& prior) {
    prior.present = in_.flag();
    if (!prior.present) return in_.ok();
    prior.time = in_.value<double>();
    in_.bytes(prior.position.data(), 3 * sizeof(double));
    in_.bytes(prior.positionCovariance.data(), 9 * sizeof(double));
    prior.hasOrientation = in_.flag();
    double xyzw[4];
    in_.bytes(xyzw, sizeof(xyzw));
    prior.orientation = Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
    in_.bytes(prior.orientationCovariance.data(), 9 * sizeof(double));
    in_.bytes(prior.transform.data(), 16 * sizeof(float));
    return in_.ok();
  }

  ByteReader in_;
  Map& map_;
  // The file's descriptor records in file order, while the map points are read. The writer numbers
  // them 1, 2, 3, ... in this order, so an index is found by position, which loads a large map a
  // fifth faster than looking every index up; other numberings are looked up.
  std::vector<tracker::BinaryDescriptor32> records_;
  absl::flat_hash_map<std::int32_t, std::size_t> positions_;  // empty while numbered in order
  // The map points read so far: a set beside the map's ordered table, whose lookups took a
  // quarter of the time of loading a large map.
  absl::flat_hash_set<std::int32_t> mapPointIds_;
  std::vector<std::pair<std::int32_t, std::int32_t>> links_;
};

}  // namespace

util::RigidPose readPose(const std::uint8_t* bytes) {
  Eigen::Matrix4d matrix;
  std::memcpy(matrix.data(), bytes, kPoseBytes);
  return util::RigidPose::fromMatrix(matrix);
}

bool readBinaryMap(const std::uint8_t* data,
                   std::size_t size,
                   const std::string& source,
                   Map& map,
                   std::string& error) {
  map.clear();
  std::string version;
  if (MapReader(data, size, map).read(version)) return true;
  map.clear();
  if (!version.empty() && version != kMapFileVersion) {
    error = util::format("Binary map version (%s) must be the same as the SDK version (%s)",
                         version.c_str(),
                         kMapFileVersion);
  } else {
    error = util::format("failed to read map from %s", source.c_str());
  }
  return false;
}

void readBinaryMap(Map& map, const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file.is_open()) {
    map.clear();
    throw std::runtime_error(util::format("failed to open %s for reading", path.c_str()));
  }
  // Read in one piece: through a string stream, a large map took twice as long.
  std::string bytes(std::max<std::streamoff>(file.tellg(), 0), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(std::max<std::streamsize>(file.gcount(), 0));
  std::string error;
  if (!readBinaryMap(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path, map, error)) {
    throw std::runtime_error(error);
  }
}

}  // namespace slam
