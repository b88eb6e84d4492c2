/*
 * Builds a map with known truth, from key frames on a ring that look outwards at points on the
 * walls of a square room, and measures how far the map's estimate is from that truth. Builder
 * first fills the map with true poses and points and with noisy observations of them, then moves
 * the estimate away, then sets depths and, if asked, odometry constraints. Its random draws come
 * from one generator seeded by the settings, so adding or reordering draws changes the map that a
 * seed gives. The RMS functions compare the map's present state with the stored truth, so they can
 * be called before and after an optimisation.
 */
#include "support/synthetic_map.hpp"

#include "slam/camera_model.hpp"
#include "tracker/binary_descriptor.hpp"

#include "support/random.hpp"
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <vector>

namespace synthetic {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Points closer than this to a camera's image plane are not seen.
constexpr double kMinDepth = 0.1;

// Three independent normal draws, normalised, favour no direction on the sphere.
Eigen::Vector3d randomDirection(support::Random& random) {
  const Eigen::Vector3d v(random.normal(), random.normal(), random.normal());
  return v.normalized();
}

// The vector's direction is the axis and its length the angle in radians. A zero vector has no
// axis, and dividing by its length would give NaN, hence the early return.
Eigen::Quaterniond turn(const Eigen::Vector3d& rotationVector) {
  const double angle = rotationVector.norm();
  if (angle == 0.0) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotationVector / angle));
}

// Key frame `index` (from 0) on the ring, looking outwards with its y axis down.
util::RigidPose ringPose(const MapSettings& settings, int index) {
  // With 4 key frames and one turn, index 1 stands at 90° and index 3 at 270°: the ring stops one
  // step short of the first pose instead of repeating it.
  const double angle = 2.0 * kPi * settings.ringTurns * index / settings.keyFrameCount;
  const Eigen::Vector3d forward(std::cos(angle), std::sin(angle), 0.0);
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  Eigen::Matrix3d cameraToWorld;
  // The columns are the camera's x, y and z axes in the world. Down × forward completes a
  // right-handed frame: at angle 0, forward is (1, 0, 0) and x is (0, -1, 0), to the camera's
  // right.
  cameraToWorld << down.cross(forward), down, forward;
  return util::RigidPose::fromPositionAndOrientation(
      Eigen::Vector3d(settings.ringRadius * forward.x(),
                      settings.ringRadius * forward.y(),
                      settings.cameraHeight),
      Eigen::Quaterniond(cameraToWorld));
}

Eigen::Vector3d wallPoint(const MapSettings& settings, support::Random& random) {
  const double half = settings.roomHalfWidth;
  // Truncation picks the wall: a draw of 0.6 gives 2.4, so wall 2, at y = +half.
  const int wall = static_cast<int>(random.uniform() * 4.0);
  const double along = random.uniform(-half, half);
  const double height = random.uniform(0.0, settings.roomHeight);
  switch (wall) {
    case 0:
      return {half, along, height};
    case 1:
      return {-half, along, height};
    case 2:
      return {along, half, height};
    default:
      return {along, -half, height};
  }
}

// Keeps a reference to the settings, which must outlive it, and moves its result out, so one
// Builder makes one map.
class Builder {
 public:
  explicit Builder(const MapSettings& settings) : settings_(settings), random_(settings.seed) {}

  SyntheticMap build() {
    result_.map = slam::Map::create();
    // Pinhole key points are in pixels; the other model's are normalised image coordinates, where
    // one unit spans a focal length. At a focal length of 500, one pixel is then 0.002 units.
    result_.pixelsPerKeyPointUnit =
        settings_.cameraModel == slam::CameraModel::kPinhole ? 1.0 : settings_.focalLength;
    addCameras();
    for (int i = 0; i < settings_.keyFrameCount; ++i) {
      result_.trueKeyFramePoses[i + 1] = ringPose(settings_, i);
    }
    // All points are drawn before any noise, and nothing before this draws, so a seed gives the
    // same wall points whatever the poses and noise settings are.
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < settings_.pointCount; ++i) points.push_back(wallPoint(settings_, random_));
    // The order matters from here: observations need their key frames, they must be made before
    // the estimate is perturbed, and the depths without stereo are read from the perturbed
    // estimate.
    addKeyFrames();
    for (int i = 0; i < settings_.pointCount; ++i) addPoint(i + 1, points[i]);
    perturb();
    setDepths();
    if (settings_.vioConstraints) addVioConstraints();
    // A member is not moved on return by itself, so the move is spelled out.
    return std::move(result_);
  }

 private:
  void addCameras() {
    const int cameraCount = settings_.twoCameras ? 2 : 1;
    const double f = settings_.focalLength;
    const std::array<double, 4> pinhole = {
        f, f, 0.5 * settings_.imageWidth, 0.5 * settings_.imageHeight};
    for (int id = 0; id < cameraCount; ++id) {
      slam::Camera& camera = result_.map->addCamera(id);
      // This pose takes key-frame coordinates to the camera's, so the minus sign puts camera 1 at
      // +baseline on the x axis: with a baseline of 0.1, a point at x = 0 has x = -0.1 in camera
      // 1.
      camera.pose.position = Eigen::Vector3d(-settings_.baseline * id, 0.0, 0.0);
      camera.model = settings_.cameraModel == slam::CameraModel::kPinhole
                         ? slam::CameraModel::create(slam::CameraModel::kPinhole, pinhole.data(), 4)
                         : slam::CameraModel::create(slam::CameraModel::kNone, nullptr, 0);
    }
  }

  void addKeyFrames() {
    for (const auto& [id, pose] : result_.trueKeyFramePoses) {
      slam::KeyFrame& keyFrame = result_.map->addKeyFrame(id);
      keyFrame.id = id;
      keyFrame.frameNumber = id;
      keyFrame.time = 0.1 * id;
      keyFrame.pose = pose;
      // perturb() changes only `pose`, so the odometry pose stays the true one.
      keyFrame.vioPose = pose;
      keyFrame.vioPrior = settings_.vioPrior;
    }
  }

  // Where camera `cameraId` of key frame `keyFrameId` sees `point`, in key-point coordinates
  // without noise; false when it does not see it.
  bool project(std::int32_t keyFrameId,
               std::int32_t cameraId,
               const Eigen::Vector3d& point,
               Eigen::Vector2f& keyPoint) const {
    const util::RigidPose worldToCamera = util::RigidPose::compose(
        result_.map->camera(cameraId).pose, result_.trueKeyFramePoses.at(keyFrameId).inverse());
    const Eigen::Vector3d inCamera = worldToCamera.orientation * point + worldToCamera.position;
    // The near limit is on depth along the optical axis, the far limit on straight-line distance.
    // The near check also keeps the division below away from zero.
    if (inCamera.z() < kMinDepth || inCamera.norm() > settings_.maxDistance) return false;
    const Eigen::Vector2d normalized = inCamera.head<2>() / inCamera.z();
    const Eigen::Vector2d pixel = settings_.focalLength * normalized;
    // Tested in pixels from the image centre for either camera model, so both see the same field:
    // a focal length of 500 and a width of 640 allow |x/z| up to 0.64.
    if (std::abs(pixel.x()) > 0.5 * settings_.imageWidth ||
        std::abs(pixel.y()) > 0.5 * settings_.imageHeight) {
      return false;
    }
    Eigen::Vector2d modelCoordinates;
    result_.map->camera(cameraId).model->project(normalized, modelCoordinates, nullptr, nullptr);
    keyPoint = modelCoordinates.cast<float>();
    return true;
  }

  slam::KeyPoint noisyKeyPoint(std::int32_t cameraId, const Eigen::Vector2f& exact) {
    const double scale = settings_.pixelNoise / result_.pixelsPerKeyPointUnit;
    return {cameraId,
            static_cast<float>(exact.x() + scale * random_.normal()),
            static_cast<float>(exact.y() + scale * random_.normal())};
  }

  // The map point is created at the first key frame whose camera 0 sees it. A point that none sees
  // never enters the map or the truth, so point ids can have gaps and the map may hold fewer than
  // `pointCount` points.
  void addPoint(std::int32_t id, const Eigen::Vector3d& position) {
    for (const auto& [keyFrameId, pose] : result_.trueKeyFramePoses) {
      Eigen::Vector2f first;
      if (!project(keyFrameId, 0, position, first)) continue;
      if (!result_.map->hasMapPoint(id, false)) {
        result_.map->addMapPoint(id).position = position;
        result_.truePoints[id] = position;
      }
      // One draw decides the kind of observation. With fractions 0.3 and 0.4, a draw of 0.2 gives
      // stereo depth, 0.5 two cameras and 0.9 a single key point.
      const double kind = random_.uniform();
      const bool stereoDepth = kind < settings_.stereoDepthFraction;
      const bool twoCamera = !stereoDepth && settings_.twoCameras &&
                             kind < settings_.stereoDepthFraction + settings_.twoCameraFraction;
      slam::Observation& observation = result_.map->addObservation(keyFrameId, id);
      observation.stereoDepth = stereoDepth;
      observation.keyPoints.push_back(noisyKeyPoint(0, first));
      Eigen::Vector2f second;
      // When camera 1 does not see the point, the observation simply stays with camera 0's key
      // point.
      if (twoCamera && project(keyFrameId, 1, position, second)) {
        observation.keyPoints.push_back(noisyKeyPoint(1, second));
      }
      // An outlier moves camera 0's key point only, in a random direction on top of its noise. The
      // pair is recorded so that reprojectionRmsPixels can leave the whole observation out.
      if (random_.uniform() < settings_.outlierFraction) {
        const double angle = random_.uniform(0.0, 2.0 * kPi);
        const double distance =
            random_.uniform(settings_.outlierMinPixels, settings_.outlierMaxPixels) /
            result_.pixelsPerKeyPointUnit;
        observation.keyPoints[0].x += static_cast<float>(distance * std::cos(angle));
        observation.keyPoints[0].y += static_cast<float>(distance * std::sin(angle));
        result_.outliers.emplace(keyFrameId, id);
      }
    }
  }

  void perturb() {
    const double rotationError = settings_.keyFrameRotationErrorDegrees * kPi / 180.0;
    for (auto& [id, keyFrame] : result_.map->keyFrames()) {
      // The first key frame keeps its true pose and so ties the estimate to the frame of the
      // truth.
      if (id == result_.trueKeyFramePoses.begin()->first) continue;
      // The error has a fixed length and a random direction. With 10 key frames and an error of
      // 0.05 m, nine are off by 0.05 m, and keyFramePositionRms starts at 0.05·√0.9, about 0.047
      // m.
      keyFrame.pose.position += settings_.keyFramePositionError * randomDirection(random_);
      // Multiplied from the left, the error turns the key frame about world axes and leaves its
      // position alone.
      keyFrame.pose.orientation =
          turn(rotationError * randomDirection(random_)) * keyFrame.pose.orientation;
    }
    for (auto& [id, point] : result_.map->mapPoints()) {
      point.position += settings_.pointError * randomDirection(random_);
    }
  }

  // Stereo depths are measured (their noise that of a disparity with the key points' noise);
  // the others are what the initial estimate implies.
  void setDepths() {
    // Disparity is focal length times baseline over depth, so its noise carries over to inverse
    // depth divided by both. One pixel at a focal length of 500 and a baseline of 0.1 m gives 0.02
    // per metre, about 0.5 m at a depth of 5 m. Without a baseline the stereo depths are exact.
    const double inverseDepthSigma =
        settings_.baseline > 0.0 ? settings_.pixelNoise / settings_.focalLength / settings_.baseline
                                 : 0.0;
    for (const auto& [keyFrameId, keyFrame] : result_.map->keyFrames()) {
      for (slam::Observation& observation : result_.map->keyFrameObservations(keyFrameId)) {
        const std::int32_t pointId = observation.mapPointId;
        if (observation.stereoDepth) {
          // Depth here is the distance from the camera centre to the point, not the z coordinate,
          // and is taken between the true positions.
          const double trueDepth =
              (result_.truePoints.at(pointId) - result_.trueKeyFramePoses.at(keyFrameId).position)
                  .norm();
          const double inverseDepth = 1.0 / trueDepth + inverseDepthSigma * random_.normal();
          observation.depth = static_cast<float>(1.0 / inverseDepth);
        } else {
          // The perturbed point and pose are used on purpose of consistency: this depth agrees
          // with the estimate, not with the truth.
          const Eigen::Vector3d& point = result_.map->mapPoint(pointId, false).position;
          observation.depth = static_cast<float>((point - keyFrame.pose.position).norm());
        }
      }
    }
  }

  void addVioConstraints() {
    slam::PoseUncertainty uncertainty = slam::PoseUncertainty::Zero();
    const float orientationVariance =
        static_cast<float>(settings_.vioOrientationSigma * settings_.vioOrientationSigma);
    const float positionVariance =
        static_cast<float>(settings_.vioPositionSigma * settings_.vioPositionSigma);
    // 0, 4 and 8 are the diagonal of a 3×3 block stored as nine values. The first nine hold the
    // orientation's variances, the next nine the position's; everything off the diagonals stays
    // zero.
    for (const int diagonal : {0, 4, 8}) {
      uncertainty[diagonal] = orientationVariance;
      uncertainty[9 + diagonal] = positionVariance;
    }
    const util::RigidPose* previousPose = nullptr;
    std::int32_t previousId = 0;
    for (const auto& [id, pose] : result_.trueKeyFramePoses) {
      if (previousPose != nullptr) {
        // Takes the previous key frame's coordinates to this one's. It starts from the true poses,
        // and the noise added below is drawn per axis.
        util::RigidPose relative = util::RigidPose::compose(pose.inverse(), *previousPose);
        relative.position += settings_.vioPositionSigma *
                             Eigen::Vector3d(random_.normal(), random_.normal(), random_.normal());
        relative.orientation =
            relative.orientation *
            turn(settings_.vioOrientationSigma *
                 Eigen::Vector3d(random_.normal(), random_.normal(), random_.normal()));
        slam::makeVioConstraint(
            result_.map->addVioConstraint(previousId, id), relative, uncertainty);
        result_.map->setPreviousKeyFrame(id, previousId);
      }
      // Points into trueKeyFramePoses, which must not change during the loop.
      previousPose = &pose;
      previousId = id;
    }
  }

  const MapSettings& settings_;
  support::Random random_;
  SyntheticMap result_;
};

// The angle lies between 0 and 180°, and q and −q count as the same rotation.
double rotationDegrees(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b) * 180.0 / kPi;
}

}  // namespace

SyntheticMap makeSyntheticMap(const MapSettings& settings) {
  return Builder(settings).build();
}

// Leaves the new key frame pending, with the next id after the highest; the map must already hold
// a key frame. Its truth is recorded too, because the RMS functions look up the true pose of each
// key frame they visit.
slam::KeyFrame& beginKeyFrameLike(SyntheticMap& map, std::int32_t like, int pointCount) {
  slam::Map& m = *map.map;
  const std::int32_t id = m.keyFramesReversed().begin()->first + 1;
  map.trueKeyFramePoses[id] = map.trueKeyFramePoses.at(like);
  slam::KeyFrame& keyFrame = m.beginKeyFrame(id);
  // The true pose of `like`, not its perturbed estimate.
  keyFrame.pose = map.trueKeyFramePoses.at(like);
  keyFrame.vioPose = keyFrame.pose;
  m.setPreviousKeyFrame(id, like);
  const slam::IdList seen = m.observedMapPointIds(like);
  int count = 0;
  for (const std::int32_t pointId : seen) {
    if (count == pointCount) break;
    // Points with fewer than two observers are passed over without counting, so the key frame can
    // end up with fewer than `pointCount` observations.
    if (m.observerCount(pointId) < 2) continue;
    m.addObservation(id, pointId) = m.observation(like, pointId);
    // Builder gives its points no descriptors, so a default one is added where there is none.
    if (!m.hasDescriptors(pointId)) m.addDescriptor32(pointId, tracker::BinaryDescriptor32());
    ++count;
  }
  return keyFrame;
}

// The unperturbed first key frame counts as well and pulls the mean down.
double keyFramePositionRms(const SyntheticMap& map) {
  double sum = 0.0;
  int count = 0;
  for (const auto& [id, keyFrame] : map.map->keyFrames()) {
    sum += (keyFrame.pose.position - map.trueKeyFramePoses.at(id).position).squaredNorm();
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / count);
}

double keyFrameRotationRmsDegrees(const SyntheticMap& map) {
  double sum = 0.0;
  int count = 0;
  for (const auto& [id, keyFrame] : map.map->keyFrames()) {
    const double error =
        rotationDegrees(keyFrame.pose.orientation, map.trueKeyFramePoses.at(id).orientation);
    sum += error * error;
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / count);
}

double pointPositionRms(const SyntheticMap& map) {
  double sum = 0.0;
  int count = 0;
  for (const auto& [id, point] : map.map->mapPoints()) {
    sum += (point.position - map.truePoints.at(id)).squaredNorm();
    ++count;
  }
  return count == 0 ? 0.0 : std::sqrt(sum / count);
}

// Projects the estimated points through the estimated poses. The mean is per coordinate, not per
// key point: a single error of (3, 4) pixels gives √(25/2), about 3.5, not 5. This makes the
// result comparable with `pixelNoise`, which is also per coordinate.
double reprojectionRmsPixels(const SyntheticMap& map) {
  const slam::Map& m = *map.map;
  double sum = 0.0;
  int count = 0;
  for (const auto& [keyFrameId, keyFrame] : m.keyFrames()) {
    const util::RigidPose worldToKeyFrame = keyFrame.pose.inverse();
    for (const slam::Observation& observation : m.keyFrameObservations(keyFrameId)) {
      if (map.outliers.count({keyFrameId, observation.mapPointId}) != 0) continue;
      const Eigen::Vector3d& point = m.mapPoint(observation.mapPointId, false).position;
      for (const slam::KeyPoint& keyPoint : observation.keyPoints) {
        const slam::Camera& camera = m.camera(keyPoint.cameraId);
        const util::RigidPose worldToCamera =
            util::RigidPose::compose(camera.pose, worldToKeyFrame);
        const Eigen::Vector3d inCamera = worldToCamera.orientation * point + worldToCamera.position;
        Eigen::Vector2d projected;
        camera.model->project(inCamera.head<2>() / inCamera.z(), projected, nullptr, nullptr);
        // Scaled to pixels, so that both camera models give the same unit.
        const Eigen::Vector2d error =
            (projected - Eigen::Vector2d(keyPoint.x, keyPoint.y)) * map.pixelsPerKeyPointUnit;
        sum += error.squaredNorm();
        count += 2;
      }
    }
  }
  return count == 0 ? 0.0 : std::sqrt(sum / count);
}

}  // namespace synthetic
