#pragma once

#include "api/mapping.hpp"

#include <memory>
#include <vector>

namespace odometry {
struct SlamReconstructionParameters;
}

namespace denserec {

struct Mesh;

// One key frame of a reconstruction's queue.
struct QueuedKeyFrame {
  quillmere::mapping::KeyFrame keyFrame;
  // The colour frame the reconstruction copied when the key frame was new; null: the frame
  // set's own `rgbFrame` is used.
  std::shared_ptr<const quillmere::mapping::Frame> colorFrame;
};

// Rebuilds the whole dense mesh from a queue of key frames: their point clouds become world
// samples, fused into an adaptive octree of truncated signed distances whose zero level is meshed,
// smoothed onto the fitted planes and coloured; with `recTexturize` the mesh is also textured from
// the key frames' colour images. Nothing of the fused model survives a call; what does is the
// random generator (with `recRandomTsdf`), the registered texture images and the last sample cube.
//
// Used by one thread at a time (the "dense reconstruction" worker).
class SyncReconstruction {
 public:
  virtual ~SyncReconstruction() = default;

  // Replaces `mesh` with the mesh of `queue` (world coordinates). An empty queue gives an empty
  // mesh. Entries need a frame set with a primary frame (others are skipped with a warning); an
  // entry without a point cloud only registers its image. Texturing without any colour image
  // warns and gives an empty mesh. What the texture atlas refuses (an image format or size the
  // configuration cannot take) is thrown as std::runtime_error, `mesh` then unspecified.
  virtual void process(const std::vector<QueuedKeyFrame>& queue, Mesh& mesh) = 0;

  // `parameters` must outlive the object.
  static std::unique_ptr<SyncReconstruction> create(
      const odometry::SlamReconstructionParameters& parameters);
};

}  // namespace denserec
