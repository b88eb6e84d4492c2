// Track bookkeeping. A stereo point is u = (a, b, w) = (X/Z, Y/Z, 1/Z) in the first camera, with
// g(u) = (a/w, b/w, 1/w) the Cartesian point (g is its own inverse). The depth error scale k
// stretches the point's covariance along the first camera's unit ray v:
//   C_P = G(u) C G(u)ᵀ,  s = vᵀ C_P v,  C_P' = C_P + (k² − 1) s v vᵀ,  C' = G(P) C_P' G(P)ᵀ,
// so the standard deviation along the ray becomes k times as large and the others stay.
#include "odometry/state_index_tracks.hpp"

#include "codegen/odometry_triangulation_parameters.hpp"
#include "odometry/ekf_state_index.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/pixel_to_normalized.hpp"
#include "util/pose_math.hpp"
#include "util/two_view_triangulation.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace odometry {

namespace {

// Converts the track's pixel in camera slot `slot`; false when the camera model cannot.
bool recordCamera(const tracker::Feature& track,
                  int slot,
                  const tracker::Frame& frame,
                  EkfStateIndex::CameraObservation& observation) {
  const Eigen::Vector2d pixel(track.pixels[slot][0], track.pixels[slot][1]);
  observation.pixel = pixel;
  Eigen::Vector2d normalized;
  if (!tracker::pixelToNormalized(*frame.camera, pixel, normalized)) return false;
  observation.normalized = normalized;
  observation.uncorrectedNormalized = normalized;
  observation.readoutFraction = frame.getRollingShutter().rollingShutterLeftToRight
                                    ? pixel.x() / static_cast<double>(frame.getWidth())
                                    : pixel.y() / static_cast<double>(frame.getHeight());
  return true;
}

bool triangulateStereoPoint(EkfStateIndex::TrackObservation& entry,
                            const Eigen::Matrix4d& firstFromSecond) {
  return util::triangulateTwoView(entry.camera[0].normalized,
                                  entry.camera[1].normalized,
                                  firstFromSecond,
                                  entry.inverseDepthPoint,
                                  &entry.pointCovariance,
                                  &entry.pointJacobian);
}

// T₁ T₂⁻¹ of the two cameras' IMU-to-camera transforms: second-camera to first-camera coordinates.
Eigen::Matrix4d firstFromSecond(const std::vector<tracker::Frame*>& frames,
                                const EkfStateIndex::TrackObservation& entry) {
  const tracker::Frame& first = *frames.at(static_cast<std::size_t>(entry.cameraIndex[0]));
  const tracker::Frame& second = *frames.at(static_cast<std::size_t>(entry.cameraIndex[1]));
  return first.getImuToCamera() * second.getImuToCamera().inverse();
}

double stereoDistance(const Eigen::Vector3d& inverseDepthPoint) {
  const double w = inverseDepthPoint.z();
  return Eigen::Vector3d(inverseDepthPoint.x() / w, inverseDepthPoint.y() / w, 1.0 / w).norm();
}

// The inverse-depth point at `depth` metres along the first camera's ray.
Eigen::Vector3d pointAtDepth(const EkfStateIndex::TrackObservation& entry, double depth) {
  const Eigen::Vector2d& n = entry.camera[0].normalized;
  // A depth that is not positive cannot place the point; the stereo point's own distance can.
  if (!(depth > 0.0)) depth = stereoDistance(entry.inverseDepthPoint);
  const double rayZ = 1.0 / Eigen::Vector3d(n.x(), n.y(), 1.0).norm();
  return Eigen::Vector3d(n.x(), n.y(), 1.0 / (depth * rayZ));
}

void scaleDepthError(EkfStateIndex::TrackObservation& entry, float scale) {
  const Eigen::Vector2d& n = entry.camera[0].normalized;
  const Eigen::Vector3d ray = Eigen::Vector3d(n.x(), n.y(), 1.0).normalized();
  Eigen::Matrix3d toCartesian;
  const Eigen::Vector3d point = util::inverseDepthTransform(entry.inverseDepthPoint, toCartesian);
  Eigen::Matrix3d cartesian = toCartesian * entry.pointCovariance * toCartesian.transpose();
  const float alongRay = static_cast<float>(ray.dot(cartesian * ray));
  const double k = scale;
  cartesian += (k * k - 1.0) * static_cast<double>(alongRay) * ray * ray.transpose();
  Eigen::Matrix3d toInverseDepth;
  util::inverseDepthTransform(point, toInverseDepth);
  entry.pointCovariance = toInverseDepth * cartesian * toInverseDepth.transpose();
}

// The stereo point from the observations as moved to their pose's time (by the frame's offset from
// its IMU sample and, with rolling-shutter compensation, to mid-frame); without a valid
// re-triangulation the entry stays as it was. A global-shutter second camera beside a
// rolling-shutter first one saw the point at the frame time: its observation is replaced by where
// the moved point projects at `depth`. `rollingShutter`: the first camera's lines were moved to
// mid-frame.
void retriangulateMoved(EkfStateIndex::TrackObservation& entry,
                        const std::vector<tracker::Frame*>& frames,
                        double depth,
                        bool rollingShutter) {
  const tracker::Frame& second = *frames.at(static_cast<std::size_t>(entry.cameraIndex[1]));
  // A partner without a velocity (it came or went between the two newest poses) stays where it
  // was read, and with it the point, lest a disparity mixed from two times place it wrong.
  if (!rollingShutter && !entry.bothSlotsMoved()) return;
  const EkfStateIndex::TrackObservation before = entry;
  const Eigen::Matrix4d cameraPair = firstFromSecond(frames, entry);
  if (rollingShutter && second.getRollingShutter().shutterRollTimeSeconds <= 0.0) {
    entry.inverseDepthPoint = pointAtDepth(entry, depth);
    Eigen::Matrix3d unused;
    const Eigen::Vector3d firstPoint = util::inverseDepthTransform(entry.inverseDepthPoint, unused);
    const Eigen::Vector3d secondPoint = (cameraPair.inverse() * firstPoint.homogeneous()).head<3>();
    entry.camera[1].normalized = secondPoint.head<2>() / secondPoint.z();
  }
  if (!triangulateStereoPoint(entry, cameraPair)) entry = before;
}

}  // namespace

void updateStateIndexTracks(EkfStateIndex& stateIndex,
                            std::vector<tracker::Feature>& tracks,
                            Output& output,
                            std::vector<std::size_t>& recorded,
                            const std::vector<tracker::Frame*>& frames,
                            const OdometryTriangulationParameters& parameters,
                            api::FrameVisualizationData* visualization) {
  const auto& p = parameters;
  output.focalLength = static_cast<float>(frames.at(0)->camera->getFocalLength());
  recorded.clear();
  auto& current = stateIndex.poses.at(0).observations;

  for (std::size_t i = 0; i < tracks.size(); ++i) {
    tracker::Feature& track = tracks[i];
    EkfStateIndex::TrackObservation local;
    local.cameraIndex[0] = track.cameras[0];
    if (tracker::Feature::isTracked(track.status[1])) local.cameraIndex[1] = track.cameras[1];
    if (local.cameraIndex[0] < 0) continue;
    bool converted = true;
    for (int slot = 0; slot < 2 && converted; ++slot) {
      if (local.cameraIndex[slot] < 0) continue;
      const tracker::Frame& frame = *frames.at(static_cast<std::size_t>(local.cameraIndex[slot]));
      converted = recordCamera(track, slot, frame, local.camera[slot]);
    }
    if (!converted) continue;

    if (p.useIndependentStereoTriangulation && local.cameraIndex[1] >= 0) {
      if (!triangulateStereoPoint(local, firstFromSecond(frames, local))) continue;
      if (track.depth < 0.0f) {
        track.depth = static_cast<float>(stereoDistance(local.inverseDepthPoint));
      }
      local.stereo = true;
    }

    // A track id listed twice keeps the entry of its first listing.
    current.try_emplace(track.id, local);
    const double readoutTime = frames.at(static_cast<std::size_t>(local.cameraIndex[0]))
                                   ->getRollingShutter()
                                   .shutterRollTimeSeconds;
    stateIndex.estimateTrackVelocity(track.id, readoutTime);

    EkfStateIndex::TrackObservation entry = current.at(track.id);
    if (p.useIndependentStereoTriangulation && entry.cameraIndex[0] >= 0 &&
        entry.cameraIndex[1] >= 0) {
      const double depth = track.depth;
      if (p.monoDepthTriangulation) {
        entry.cameraIndex[1] = -1;
        entry.inverseDepthPoint = pointAtDepth(entry, depth);
      } else {
        retriangulateMoved(
            entry, frames, depth, p.useRollingShutterCompensation && readoutTime > 0.0);
      }
      if (p.depthErrorScale != 1.0f) scaleDepthError(entry, p.depthErrorScale);
    }
    recorded.push_back(i);
    current.at(track.id) = entry;
  }

  stateIndex.removeLostTracks();
  if (visualization != nullptr) stateIndex.currentTrackIds(visualization->currentTrackIds);
}

}  // namespace odometry
