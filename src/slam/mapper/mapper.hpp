#pragma once

#include <functional>
#include <memory>

namespace api {
class OutputProcessor;
}

namespace denserec {
struct Mesh;
}

namespace quillmere {
namespace mapping {
struct MapperOutput;
}
}  // namespace quillmere

namespace tracker {
struct FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

// Turns the SLAM map into the public mapping records after every SLAM step and hands them out:
// first to the SLAM core's own consumer (`callback`, synchronously), then, when the session has a
// mapper callback, to the output processor, whose delivery thread calls it.
//
// Every key frame the SLAM step commits is recorded once, with its point cloud and the camera
// frames of the input that made it: the primary camera's image and, when the moment had them,
// the second tracked camera's, the colour image and a GRAY or GRAY16 depth image. The images are
// copied once, so that consumers keeping outputs never hold the engine's pooled buffers. Later
// pose changes and removals in the SLAM map are followed. A key frame's frames carry their images
// in the first output that holds the key frame; once that output has been delivered (or dropped
// by the output processor), later outputs hold image-less records of the same frames, whose
// poses still follow the map.
//
// Threads: every operation runs on the thread of the SLAM step; the final updateKeyFramePoses,
// produceOutput(true) and waitForCompletion on the thread that destroys the SLAM core. Handed-out
// records are never written again, except the poses of moved key frames (mapping::FramePose,
// under its own lock). The completion of a delivered output runs on the delivery thread and only
// reports to the mapper under a small lock.
class Mapper {
 public:
  using Callback = std::function<void(std::shared_ptr<const quillmere::mapping::MapperOutput>)>;

  // `outputProcessor` must outlive the mapper and still be running when the final output is
  // produced. `callback` may be empty. `firstFrameSet` is the first SLAM input's: it places the
  // second tracked camera in the primary camera's coordinates.
  static std::unique_ptr<Mapper> create(api::OutputProcessor& outputProcessor,
                                        Callback callback,
                                        const tracker::FrameSet& firstFrameSet);

  virtual ~Mapper() = default;

  // Records a key frame just committed, with the frame set of the input that made it, replacing a
  // record with the same id. The frame set must have at least one frame to track.
  virtual void addKeyFrame(const KeyFrame& keyFrame, const tracker::FrameSet& frameSet) = 0;

  // Compares the recorded key frames with `map`'s: a recorded key frame whose pose differs in any
  // coefficient (a NaN always does) gets the new pose, also in frames already handed out; one
  // that has left the map is dropped. Both count as updated in the next output. Key frames of the
  // map that were never recorded (a map loaded at start-up) stay out of the outputs.
  virtual void updateKeyFramePoses(const Map& map) = 0;

  // Later outputs carry `mesh`; null keeps the previous one. The mesh must not change any more.
  virtual void setMesh(std::shared_ptr<const denserec::Mesh> mesh) = 0;

  // Builds one output of the whole map, with the ids of the key frames created, moved or removed
  // since the previous output, and hands it out. `finalMap` marks the last output of a session.
  // What `callback` throws leaves here, the output then undelivered.
  virtual void produceOutput(bool finalMap) = 0;

  // Returns once the output made with `finalMap` has been delivered, or dropped by the output
  // processor (discarded, refused without a mapper callback, or still queued at its shutdown).
  virtual void waitForCompletion() = 0;
};

}  // namespace slam
