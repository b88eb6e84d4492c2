#pragma once

#include "slam/slam.hpp"

#include <memory>

namespace api {
class OutputProcessor;
}

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;
class Map;

// The synchronous SLAM pipeline: owns the SLAM map and every SLAM component and turns each input
// into a result. Made from the first input, whose frame set fixes the camera configuration. No
// lock: built, used and destroyed by one thread at a time.
class SyncSlam {
 public:
  // `parameters` and `outputProcessor` (may be null: then no mapper) must outlive the pipeline;
  // `debugPublisher` may be null. Loads the map at `mapLoadPath`; throws std::runtime_error for
  // SLAM keys the pipeline cannot run with (checkParameters), std::out_of_range when the frame
  // set has no frame to track.
  static std::unique_ptr<SyncSlam> create(const odometry::Parameters& parameters,
                                          const Slam::Input& firstInput,
                                          api::OutputProcessor* outputProcessor,
                                          DebugPublisher* debugPublisher);

  // Throws std::runtime_error naming the key for SLAM settings no pipeline can run with: the
  // next-generation optimizer, a key-frame candidate interval no frame number reaches, a map to
  // load without `fixedMap`, that cannot be read or that has key frames without map points (or
  // map points without key frames), ICP that needs normals the point clouds will not have, dense
  // reconstruction without an output processor, refused AprilTag, ICP, culling and matching
  // values.
  static void checkParameters(const odometry::Parameters& parameters,
                              const api::OutputProcessor* outputProcessor);

  // For a SLAM part that never got an input (a device at rest, a candidate interval never
  // reached) and so never made its pipeline, what the pipeline's end would have given for the map
  // it would have had (the one of `mapLoadPath`, else an empty one): the `printLoopClosureStats`
  // line, the map saved to `mapSavePath`, a final mapper output (without key frames) when
  // `outputProcessor` (may be null) has a mapper callback, the warning that a mesh to save has no
  // depth, and, for an empty map, the empty `mapPosesPath` file. Failures are reported on
  // standard error, as the pipeline's own end does.
  static void finishWithoutInput(const odometry::Parameters& parameters,
                                 api::OutputProcessor* outputProcessor);

  // The final optimisation, the map file, the final mapper output and the pose dump, as the
  // parameters ask; failures are warned about.
  virtual ~SyncSlam() = default;

  // One key-frame candidate: fills `result` (emptied first). False when the input was skipped
  // (one of the first `skipFirstNCandidates`), true otherwise, also when the key frame was
  // dropped. Throws std::invalid_argument for an input without frame set or pose trail; what a
  // component throws leaves here, the pending key frame dropped.
  virtual bool process(const Slam::Input& input, Slam::Result& result) = 0;

  // The pipeline's map, to inspect between steps.
  virtual const Map& map() const = 0;
};

}  // namespace slam
