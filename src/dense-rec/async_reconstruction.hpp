#pragma once

#include <memory>

namespace odometry {
struct SlamReconstructionParameters;
}

namespace quillmere {
namespace mapping {
struct KeyFrame;
struct MapperOutput;
}  // namespace mapping
}  // namespace quillmere

namespace denserec {

struct Mesh;
class SyncReconstruction;

// Rebuilds the dense mesh of the whole SLAM map in the background. An update after which a key
// frame was created, moved or removed queues all key frames of the newest map; the "dense
// reconstruction" worker runs the synchronous reconstruction on them outside the lock and
// publishes the result as the latest mesh. Outputs that arrive while a reconstruction runs are not
// queued, so each reconstruction works on the newest complete map; the key frames they list as
// changed make the next update rebuild, whatever that one lists.
// Meshes come from a pool of 100 that hands out only meshes nobody holds, so a published mesh
// never changes; when readers hold all of them, meshes are made outside the pool (one warning).
//
// Threads: the SLAM thread calls every method; the destructor runs on the thread that destroys
// the SLAM core. One mutex guards the queue, the colour-frame store, the latest mesh and the stop
// flag; it is never held while a reconstruction runs.
class AsyncReconstruction {
 public:
  // Stops the worker (a reconstruction already running finishes and is published; queued key
  // frames not yet taken are dropped), then writes the latest mesh to `recMeshSavePath` when that
  // is set and a mesh exists. An error of a reconstruction that was never reported is warned
  // about.
  virtual ~AsyncReconstruction() = default;

  // Queues every key frame of `output`'s map, by ascending id, each with the colour frame stored
  // for it, and forgets stored colour frames of key frames up to the newest one queued. Queues
  // nothing while busy (the output is dropped, its `updatedKeyFrames` noted), once stopping, or
  // when no output since the latest mesh's map listed a changed key frame (that mesh is the
  // map's). Throws the error of a reconstruction that failed since the previous call
  // (std::runtime_error from the texture atlas), queuing nothing then; the next call rebuilds.
  virtual void updateKeyFrames(std::shared_ptr<const quillmere::mapping::MapperOutput> output) = 0;

  // Keeps a private copy of the key frame's colour frame (`rgbFrame`) for texturing, unless one is
  // stored for its id already. A key frame without a colour image is ignored.
  virtual void addKeyFrame(const quillmere::mapping::KeyFrame& keyFrame) = 0;

  // The latest published mesh; null before the first reconstruction finished.
  virtual std::shared_ptr<const Mesh> getMesh() = 0;

  // True from an update that queued key frames until the mesh built from them is published.
  virtual bool isBusy() = 0;

  // Returns once not busy.
  virtual void waitUntilIdle() = 0;

  // Null unless `recEnabled`; otherwise the object with its worker running. `parameters` must
  // outlive the object.
  static std::unique_ptr<AsyncReconstruction> create(
      const odometry::SlamReconstructionParameters& parameters);
  // As above, running `sync` (not null) on the queue instead of the standard reconstruction.
  static std::unique_ptr<AsyncReconstruction> create(
      const odometry::SlamReconstructionParameters& parameters,
      std::unique_ptr<SyncReconstruction> sync);
};

// The SLAM core's use of a mapper output: with `recTexturize` the newest key frame's colour frame
// is stored; a busy reconstruction drops the output, unless it is the final map and
// `recMeshSavePath` is set: then the call waits for the running reconstruction, updates with the
// final map and waits for its mesh, which the destruction saves. Runs on the SLAM thread; throws
// what updateKeyFrames throws.
void handleMapperOutput(AsyncReconstruction& reconstruction,
                        const odometry::SlamReconstructionParameters& parameters,
                        const std::shared_ptr<const quillmere::mapping::MapperOutput>& output);

}  // namespace denserec
