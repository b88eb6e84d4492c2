/*
 * Turns the simulator's rendered stereo pairs into key-frame records and puts such records into
 * maps. makeStereoKeyFrames walks the simulator's frames, keeps those far enough apart,
 * triangulates each in a scratch map and copies the result out before the scratch key frame is
 * discarded. addStereoKeyFrame later replays a record into another map, moving points and view
 * directions from camera 0 coordinates to the map's. The scratch map and the maps given to
 * addStereoCameras get their cameras by the same path, from the simulator's calibration, so the
 * camera ids 0 and 1 in a record's observations mean the same in both.
 */
#include "support/stereo_key_frames.hpp"

#include "codegen/parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/map.hpp"
#include "slam/orb_extractor.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_settings.hpp"

#include "support/simulator.hpp"
#include <opencv2/core.hpp>

#include <memory>

namespace sim {

namespace {

// Both vectors are indexed by camera id, 0 then 1, and must stay the same length.
struct StereoRig {
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
};

StereoRig stereoRig(const Simulator& simulator) {
  StereoRig rig;
  // The calibration names the width only.
  const int height = simulator.renderImage(0, 0)->asMat().rows;
  for (int i = 0; i < 2; ++i) {
    const api::CameraCalibration calibration = simulator.cameraCalibration(i);
    rig.imuToCameras.push_back(calibration.imuToCamera);
    rig.cameras.push_back(
        tracker::Camera::build(calibration.modelParameters, calibration.imageWidth, height));
  }
  return rig;
}

void addCameras(const StereoRig& rig, const odometry::Parameters& parameters, slam::Map& map) {
  for (int i = 0; i < 2; ++i) {
    slam::Camera& camera = map.addCamera(i);
    // Camera 0 to IMU, then IMU to camera i: the product takes key-frame coordinates to camera i.
    // For i = 0 it is the identity up to rounding.
    camera.pose = util::RigidPose::fromMatrix(rig.imuToCameras[i] * rig.imuToCameras[0].inverse());
    camera.model = slam::CameraModel::fromTrackerCamera(parameters.slam, rig.cameras[i]);
  }
}

}  // namespace

std::unique_ptr<slam::KeyFramePointTriangulator> makePointTriangulator(
    const tracker::FrameSet& frameSet,
    std::int32_t& nextMapPointId,
    const odometry::Parameters& parameters) {
  return slam::KeyFramePointTriangulator::create(
      frameSet, nextMapPointId, parameters.slam, parameters.slam, parameters);
}

void addStereoCameras(const Simulator& simulator,
                      const odometry::Parameters& parameters,
                      slam::Map& map) {
  addCameras(stereoRig(simulator), parameters, map);
}

std::vector<StereoKeyFrame> makeStereoKeyFrames(const Simulator& simulator,
                                                const odometry::Parameters& parameters,
                                                double spacing,
                                                std::size_t maxCount) {
  const StereoRig rig = stereoRig(simulator);
  tracker_frames::FrameSetSeries series(parameters.tracker, rig.cameras, rig.imuToCameras);
  // Points are made at the identity pose of a scratch key frame: in camera 0 coordinates.
  auto map = slam::Map::create();
  addCameras(rig, parameters, *map);
  const auto focalLength = static_cast<float>(rig.cameras[0]->getFocalLength());
  // Made at the first kept frame, since the extractor needs the image size and the triangulator a
  // frame set, then reused for the later ones.
  std::unique_ptr<slam::OrbExtractor> extractor;
  std::unique_ptr<slam::KeyFramePointTriangulator> triangulator;
  std::int32_t nextId = 1;

  std::vector<StereoKeyFrame> keyFrames;
  for (std::size_t frame = 0; frame < simulator.frameCount() && keyFrames.size() < maxCount;
       ++frame) {
    const util::RigidPose cameraPose =
        util::RigidPose::fromMatrix(sim::worldFromCamera(simulator, frame, 0));
    double distance = 0.0;
    // The first frame is kept at distance 0. After that the step is the straight line from the
    // last kept frame, not the path walked: with a spacing of 0.5 m and frames 0.2, 0.4 and 0.6 m
    // away, the third is kept and adds 0.6 m.
    if (!keyFrames.empty()) {
      const StereoKeyFrame& last = keyFrames.back();
      const double step = (cameraPose.position - last.worldFromCamera.position).norm();
      if (step < spacing) continue;
      distance = last.distance + step;
    }
    // Deep copies, so that the pixels do not depend on the rendered bitmaps living on.
    const cv::Mat images[2] = {simulator.renderImage(frame, 0)->asMat().clone(),
                               simulator.renderImage(frame, 1)->asMat().clone()};
    const auto frameSet = series.withBitmaps({images[0], images[1]});
    if (!extractor) {
      extractor = slam::createOrbExtractor(
          images[0].cols, images[0].rows, parameters.tracker, parameters.slam);
      triangulator = makePointTriangulator(*frameSet, nextId, parameters);
    }
    std::vector<slam::OrbPoint> features;
    extractor->extract(images[0], features);
    // Each kept frame uses id 1 again, which works because the pending key frame is discarded at
    // the end of the pass.
    slam::KeyFrame& scratch = map->beginKeyFrame(1);
    std::vector<slam::OrbPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    triangulator->triangulateTrackedFeatures(*map,
                                             *frameSet,
                                             map->camera(0),
                                             map->camera(1),
                                             features,
                                             focalLength,
                                             nonOverlap,
                                             ids,
                                             scratch);

    // `distance` was computed before this line because emplace_back may reallocate and leave a
    // reference to the previous record dangling.
    StereoKeyFrame& keyFrame = keyFrames.emplace_back();
    keyFrame.frame = frame;
    keyFrame.time = simulator.frameTime(frame);
    keyFrame.worldFromCamera = cameraPose;
    keyFrame.distance = distance;
    for (const std::int32_t id : ids) {
      StereoKeyFrame::Point& point = keyFrame.points.emplace_back();
      point.position = map->mapPoint(id, true).position;
      point.observation = map->observation(1, id);
      // The view directions are still in camera 0 coordinates here, as the scratch pose is the
      // identity. The 32-value records themselves are copied, not pointers into the map.
      for (const slam::MapPointDescriptor descriptor : map->descriptors(id)) {
        point.descriptors.push_back(*descriptor.record32());
      }
    }
    // Comes after the copying, which reads the pending key frame's observations, and before the
    // next pass begins id 1 anew.
    map->discardPendingKeyFrame();
  }
  return keyFrames;
}

// Adds the points under fresh ids, so a wall point found in two records becomes two map points.
// The record itself is not changed and can be added again at another pose.
slam::KeyFrame& addStereoKeyFrame(slam::Map& map,
                                  const StereoKeyFrame& record,
                                  std::int32_t id,
                                  const util::RigidPose& pose,
                                  std::int32_t& nextMapPointId) {
  slam::KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.frameNumber = static_cast<std::int32_t>(record.frame);
  keyFrame.time = record.time;
  keyFrame.pose = pose;
  keyFrame.vioPose = pose;
  // View directions take only the rotation: the translation moves points, not directions.
  const Eigen::Matrix3f rotation = pose.orientation.toRotationMatrix().cast<float>();
  for (const StereoKeyFrame::Point& point : record.points) {
    // The counter is the caller's, so key frames added one after another with the same counter get
    // distinct point ids.
    const std::int32_t pointId = nextMapPointId++;
    map.addMapPoint(pointId).position = pose.orientation * point.position + pose.position;
    // Taken by value: the rotation below must not reach the record, whose directions stay in
    // camera 0 coordinates.
    for (tracker::BinaryDescriptor32 descriptor : point.descriptors) {
      const Eigen::Vector3f direction =
          rotation *
          Eigen::Vector3f(descriptor.values[0], descriptor.values[1], descriptor.values[2]);
      descriptor.values[0] = direction.x();
      descriptor.values[1] = direction.y();
      descriptor.values[2] = direction.z();
      map.addDescriptor32(pointId, descriptor);
    }
    slam::Observation& observation = map.addObservation(id, pointId);
    // The assignment also brings over the id the point had in the scratch map, so the new id has
    // to be set after it.
    observation = point.observation;
    observation.mapPointId = pointId;
  }
  return keyFrame;
}

}  // namespace sim
