#pragma once

#include "tracker/tracker_settings.hpp"

#include <memory>

namespace odometry {
struct SlamMapParameters;
}

namespace quillmere {
class Frontend;
}

namespace tracker {
struct FrameSet;
struct InputFrameSet;
}  // namespace tracker

namespace api {

class CameraSet;
class FrameCameras;
class SessionVisualization;
struct FrameInput;

// The roads of the session's frame inputs: each turns one input into a frame set with its
// tracker images made, its frames' cameras and sizes set and the frame-set configuration fitted,
// ready for the odometry, with its frame visualization record when the session's video view asks
// for one. The roads keep the image makers, which they create on first use, and the pooled copies
// of the images they must keep.
//
// Frame-input thread only. Errors of the image makers propagate; a caller's image that cannot
// be read throws std::runtime_error.
class FrameRoads {
 public:
  virtual ~FrameRoads() = default;

  // A frame input that checkFrameInput accepted and whose road suits `useStereo`.
  virtual std::shared_ptr<tracker::FrameSet> make(const FrameInput& frame) = 0;
  // The caller's frames, without depth frames: every image becomes a pooled grey copy, so the
  // result refers to none of the caller's pixels.
  virtual std::shared_ptr<tracker::FrameSet> makeFromInputFrames(
      const tracker::InputFrameSet& frames) = 0;
  // A frame set the replay prepared: its grey bitmaps are shared, others become grey copies.
  virtual std::shared_ptr<tracker::FrameSet> makeFromFrameSet(const tracker::FrameSet& input) = 0;

  // Releases the image copies and the image processor; images made earlier stay valid. The roads
  // are not used afterwards.
  virtual void release() = 0;
};

// The record `tracker` refers to, `slam`, `cameraSet`, `frameCameras` and `visualization` must
// outlive the roads; `frontend` (may be null) goes to the front-end image maker at the first frame
// that needs it.
std::unique_ptr<FrameRoads> createFrameRoads(const tracker::TrackerSettings& tracker,
                                             const odometry::SlamMapParameters& slam,
                                             const CameraSet& cameraSet,
                                             FrameCameras& frameCameras,
                                             SessionVisualization& visualization,
                                             std::unique_ptr<quillmere::Frontend> frontend);

}  // namespace api
