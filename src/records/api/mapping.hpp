#pragma once

#include "api/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The SLAM map as the mapper callback receives it after every SLAM step. Consumers get shared
// pointers to const records and may read them from any thread, for as long as they keep them.
//
// Coordinates: world coordinates are the SLAM map's. A frame's pose is its camera's pose in
// world coordinates (camera to world) at the key frame's time. A key frame's point cloud is in
// its primary camera's coordinates; the primary frame's pose takes it to the world. A mesh is in
// world coordinates.
//
// Records do not change after they are handed out, with two exceptions: SLAM moves the poses of
// key frames it optimises (FramePose), and the point cloud's getRGB24Data and the frame set's two
// operations fill caches of their own. Both are safe against readers on other threads.

namespace quillmere {
namespace mapping {

// The pose of one camera of one key frame, shared by every frame record that shows that camera
// at that moment. The mapper rewrites it on the SLAM thread when the key frame moves, also after
// the frames were handed out; a read returns a whole pose as it stood at one moment.
class FramePose {
 public:
  explicit FramePose(const CameraPose& cameraPose)
      : camera_(cameraPose.camera), pose_(cameraPose.pose) {}

  // The camera never changes; the pose is read under the lock.
  CameraPose get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {pose_, camera_};
  }
  const std::shared_ptr<const Camera>& camera() const { return camera_; }

  void set(const Pose& pose) {
    std::lock_guard<std::mutex> lock(mutex_);
    pose_ = pose;
  }

 private:
  const std::shared_ptr<const Camera> camera_;
  mutable std::mutex mutex_;
  Pose pose_;  // guarded by mutex_
};

// One camera frame of a key frame.
struct Frame {
  Frame(std::shared_ptr<const FramePose> pose,
        std::shared_ptr<const Bitmap> image,
        double depthScale)
      : image(std::move(image)), depthScale(depthScale), pose_(std::move(pose)) {}

  // Where the camera was and its intrinsics; follows later moves of the key frame. Any thread.
  CameraPose cameraPose() const { return pose_->get(); }
  const std::shared_ptr<const Camera>& camera() const { return pose_->camera(); }
  // The pose record this frame shares with the other records of the same camera and moment.
  const std::shared_ptr<const FramePose>& sharedPose() const { return pose_; }

  // The image; null when there is none. A key frame's frames carry their images in the first
  // output that holds the key frame; later outputs hold image-less records of the same frames
  // (same poses), so a consumer that needs an image later keeps its own reference to it.
  std::shared_ptr<const Bitmap> image;
  // Depth image: metres per pixel unit (depth = value × depthScale). Every other frame: -1.0.
  double depthScale = -1.0;

 private:
  std::shared_ptr<const FramePose> pose_;
};

// The camera frames of the moment a key frame was made; a frame the moment did not have is null.
class FrameSet {
 public:
  virtual ~FrameSet() = default;

  // The depth image seen from `target`'s camera: a GRAY16 image of the target's size in the
  // depth image's units, 0 where no depth lands; where several depth pixels land on one target
  // pixel the nearest wins. When `depthFrame` already shows the view of the target's camera it
  // is returned itself. Throws std::invalid_argument "getAlignedDepthFrame called with null
  // target" for a null target or one without image, "getAlignedDepthFrame called with null depth
  // frame" when this set has no depth image (also after its first delivery). Any thread.
  virtual std::shared_ptr<const Frame> getAlignedDepthFrame(
      const std::shared_ptr<const Frame>& target) const = 0;

  // The frame reprojected to a pinhole camera without distortion, with equal focal lengths and
  // the principal point at the image centre, of the same size and colour format; pixels that
  // fall outside the distorted image are 0. A frame whose camera already is such a camera is
  // returned itself. Throws std::invalid_argument "getUndistortedFrame called with null
  // distortedFrame" for a null frame or one without image. Any thread.
  virtual std::shared_ptr<const Frame> getUndistortedFrame(
      const std::shared_ptr<const Frame>& distortedFrame) const = 0;

  std::shared_ptr<const Frame> primaryFrame;    // the first tracked camera; always set
  std::shared_ptr<const Frame> secondaryFrame;  // the second tracked camera
  // The primary camera's input image as the session received it (in colour when the session
  // passes colour images through), with the primary camera's model and pose.
  std::shared_ptr<const Frame> rgbFrame;
  std::shared_ptr<const Frame> depthFrame;
};

// Points of one key frame, in its primary camera's coordinates, with optional normals and
// colours. The data accessors read the engine's arrays in place.
class PointCloud {
 public:
  virtual ~PointCloud() = default;

  virtual std::size_t size() const = 0;
  virtual bool empty() const = 0;
  // One normal per point.
  virtual bool hasNormals() const = 0;
  virtual bool hasColors() const = 0;
  // Index errors throw std::out_of_range.
  virtual Vector3f getPosition(std::size_t index) const = 0;
  virtual Vector3f getNormal(std::size_t index) const = 0;
  // Red, green, blue; (0, 0, 0) for every index of a cloud without colours.
  virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
  // size() × 3 floats (x, y, z per point); null when the cloud is empty.
  virtual const float* getPositionData() const = 0;
  // size() × 3 floats; null without normals.
  virtual const float* getNormalData() const = 0;
  // size() × 3 bytes (red, green, blue per point), built on the first call; null without colours.
  virtual const std::uint8_t* getRGB24Data() const = 0;
};

// A triangle mesh in world coordinates with optional normals: N vertices, M normals, L faces.
class Mesh {
 public:
  // The corners of one face and the unit face normal at each corner (zero vectors for a
  // degenerate face, or for a mesh without normals).
  struct Triangle {
    std::array<Vector3f, 3> positions;
    std::array<Vector3f, 3> normals;
  };

  virtual ~Mesh() = default;

  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual std::size_t vertexCount() const = 0;
  virtual std::size_t normalCount() const = 0;
  virtual std::size_t faceCount() const = 0;
  // Throws std::out_of_range for a face index at or beyond faceCount().
  virtual Triangle getTriangle(std::size_t index) const = 0;
  // N × 3 floats; null when the mesh is empty.
  virtual const float* getPositionData() const = 0;
  // M × 3 floats; null without normals.
  virtual const float* getNormalData() const = 0;
  // L × 3 vertex indices (0-based); null when the mesh is empty.
  virtual const std::uint32_t* getFaceVertices() const = 0;
  // L × 3 indices into the normals; null without normals (or without one entry per face).
  virtual const std::uint32_t* getFaceNormals() const = 0;
  // Writes the mesh as Wavefront OBJ (with its material file and textures beside it); an empty
  // mesh writes nothing.
  virtual void saveObj(const std::string& path) const = 0;
};

struct KeyFrame {
  std::int64_t id = 0;  // unique within the session
  std::shared_ptr<const FrameSet> frameSet;
  std::shared_ptr<const PointCloud> pointCloud;  // null when the key frame has none
};

struct Map {
  // Every key frame of the map when the output was made, by ascending id.
  std::map<std::int64_t, std::shared_ptr<const KeyFrame>> keyFrames;
};

struct MapperOutput {
  std::shared_ptr<const Map> map;
  // Key frames created, moved or removed since the previous output, ascending, each once; a
  // removed key frame is not in `map`.
  std::vector<std::int64_t> updatedKeyFrames;
  std::shared_ptr<const Mesh> mesh;  // the latest dense reconstruction; null before the first
  bool finalMap = false;             // true in the last output of a session only
};

}  // namespace mapping
}  // namespace quillmere
