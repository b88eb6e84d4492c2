#pragma once

#include "slam/apriltag_family.hpp"
#include "slam/apriltag_landmarks.hpp"
#include "slam/map.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_frames.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <vector>

// One key frame in the simulator's room with tags placed in front of its camera 0: the stereo
// images, the cameras as the key-frame creator installs them in a map, and key frame 1 pending at
// camera 0's true pose. Family tag36h11, 0.2 m tags.
struct TaggedRoom {
  struct Tag {
    int id = 0;
    Eigen::Matrix4d cameraFromTag = Eigen::Matrix4d::Identity();  // camera 0's frame
  };

  static constexpr float kTagSize = 0.2f;

  TaggedRoom(sim::CameraKind kind, double baseline, const std::vector<Tag>& tags);

  // A tag at (x, y, z) turned by `degrees` about `axis`, in camera 0's frame.
  static Eigen::Matrix4d placed(
      double x, double y, double z, const Eigen::Vector3d& axis, double degrees);
  // Four tags 1 to 3 m in front of camera 0, turned by up to 30 degrees, all fully in view of
  // both cameras.
  static std::vector<Tag> fourTags();

  // Tag descriptions at the tags' true poses.
  std::vector<slam::AprilTagDescription> descriptions() const;
  // Camera `camera` to tag `index`, true.
  Eigen::Matrix4d cameraToTag(int camera, int index) const;
  // Where tag `index`'s corner `corner` appears in camera `camera`'s image; std::runtime_error
  // when the camera cannot project it.
  Eigen::Vector2d cornerPixel(int camera, int index, int corner) const;
  // Both images, or camera 0's alone, as a frame set of the frame-set road.
  std::shared_ptr<tracker::FrameSet> frameSet(bool stereo);

  support::ParameterRecord parameters;
  std::unique_ptr<slam::AprilTagFamily> family = slam::AprilTagFamily::create("tag36h11");
  std::vector<Tag> tags;
  std::vector<Eigen::Matrix4d> worldFromTag;
  std::array<Eigen::Matrix4d, 2> worldFromCamera;  // true camera poses
  std::array<Eigen::Matrix4d, 2> imuToCamera;
  std::array<std::shared_ptr<const tracker::Camera>, 2> cameras;
  std::array<cv::Mat, 2> images;
  std::unique_ptr<sim::Simulator> simulator;  // with the tags
  std::size_t frame = 0;                      // the key frame's
  std::unique_ptr<slam::Map> map = slam::Map::create();

 private:
  std::unique_ptr<tracker_frames::FrameSetSeries> series_;
};

// AprilTagLandmarks::create over the blocks and noise weights of `parameters`.
std::unique_ptr<slam::AprilTagLandmarks> createLandmarks(
    const support::ParameterRecord& parameters,
    std::vector<slam::AprilTagDescription> descriptions);
