#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct SlamReconstructionParameters;
}

namespace quillmere {
class Camera;
namespace mapping {
struct Frame;
}
}  // namespace quillmere

namespace denserec {

class FusedOctree;
struct Mesh;
struct QueuedKeyFrame;
struct VertexInfo;

// Textures the dense mesh from the key frames' colour images: registers each image once in the
// texture atlas, finds for every triangle the key frames that see it whole with a view score, lets
// the mesh topology choose among them, and gives the kept faces atlas coordinates. Faces no image
// sees are coloured from their vertex colours with `recTexVertexColors`, else left out. Images of
// key frames that left the queue, or that the atlas no longer needs, are removed at the end of a
// reconstruction. Key-frame ids are used as 32-bit ints; id 0 never textures anything.
//
// Used by the synchronous reconstruction on its thread, in this order per reconstruction:
// addKeyFrame per queue entry (with seesPoint for its points), hasImages, chooseViews,
// addFaceTexture per face, attachAtlas, finish.
class MeshTexturing {
 public:
  using Triangle = std::array<std::size_t, 3>;

  virtual ~MeshTexturing() = default;

  // Registers the key frame's colour image (once per id) and its world-to-camera transform of the
  // primary camera. Returns the camera that decides which of the key frame's points its image
  // can texture; null when there is none. `colorFrame` may be null or have no image.
  virtual const quillmere::Camera* addKeyFrame(std::int32_t id,
                                               const quillmere::mapping::Frame* colorFrame,
                                               const Eigen::Matrix4f& worldToCamera) = 0;

  // Whether `point` (the camera's coordinates) lands inside the image of `camera`.
  virtual bool seesPoint(const quillmere::Camera& camera, const Eigen::Vector3f& point) const = 0;

  // Whether any image is registered.
  virtual bool hasImages() const = 0;

  // Finds and chooses the views of every triangle of the mesh whose smoothed vertex positions
  // are `positions`, after the octree was built from samples tagged with their source key frames.
  virtual void chooseViews(const FusedOctree& octree,
                           const std::vector<Triangle>& triangles,
                           const std::vector<Eigen::Vector3f>& positions,
                           const std::vector<VertexInfo>& vertices) = 0;

  // For a face about to be written: false when it has no view; otherwise appends its texture
  // coordinates and texture index to `mesh` and draws it into the atlas.
  virtual bool addFaceTexture(std::size_t triangle, Mesh& mesh) = 0;

  // Appends an empty image and the atlas (sharing its pixels) to `mesh`'s textures.
  virtual void attachAtlas(Mesh& mesh) const = 0;

  // Forgets the key frames not in `queue` and the images the atlas can give up.
  virtual void finish(const std::vector<QueuedKeyFrame>& queue) = 0;

  // `parameters` must outlive the object.
  static std::unique_ptr<MeshTexturing> create(
      const odometry::SlamReconstructionParameters& parameters);
};

}  // namespace denserec
