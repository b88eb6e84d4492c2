#pragma once

#include "tracker/feature.hpp"
#include "tracker/tracker_settings.hpp"

#include <memory>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace tracker {

struct FramePairIndex;
struct FrameSet;
struct TrackerInput;

// The visual tracker's implementation for frame sets whose frames carry their own bitmaps (the
// tracked-camera group). Follows each track's view 0 in time within its camera with pyramidal
// Lucas-Kanade, matches single-view features into the other camera of a stereo pair (checked
// against epipolar curves), and finds new corners with one detector per camera, whose static mask
// leaves out the part of the image that another camera's features reach by stereo matching.
// A std::mt19937 seeded with `rngSeed` shuffles the order of the frame pairs and of the new
// detections, so equal inputs and seeds give equal tracks.
//
// Used by its visual tracker on the odometry thread only; takes no lock. Pyramids are stored in
// the frames, so a frame set must not be processed by two trackers at once.
class OpticalFlowTracker {
 public:
  virtual ~OpticalFlowTracker() = default;

  // Moves every record of `tracks` (index-aligned with `previousTracks`, which is only read for
  // the mono/stereo state) from the previous frame set into `input.frameSet`: view 0 by flow
  // within the camera `cameras[0]`, view 1 by a fresh stereo match. Statuses tell what failed
  // (FLOW, FLOW_RANGE, RANGE outside the pair's overlap, EPIPOLAR). `payload` (may be null)
  // receives predictions and failed epipolar checks. A previous frame set with more frames to
  // track than the new one, or a camera index outside the frame lists, throws std::out_of_range;
  // `predictOpticalFlow` with no callable prediction throws std::bad_function_call.
  virtual void track(const TrackerInput& input,
                     const FrameSet& previous,
                     const std::vector<Feature>& previousTracks,
                     std::vector<Feature>& tracks,
                     api::FrameVisualizationData* payload) = 0;

  // Replaces `newFeatures` with corners of every frame to track (records with id -1, view 0 in the
  // detecting camera, stereo-matched where a pair allows), at least `maskRadius` pixels from the
  // view-0 pixels of the tracked records of `existingTracks` in the same camera, in shuffled
  // order.
  virtual void detect(const TrackerInput& input,
                      const std::vector<Feature>& existingTracks,
                      std::vector<Feature>& newFeatures,
                      int maskRadius,
                      api::FrameVisualizationData* payload) = 0;

  // Builds or completes the pyramids of `frameSet`'s frames to track that have bitmaps, with the
  // derivatives flow will read from them: as the next call's previous frame set, those of the
  // cameras `tracks[i].cameras[0]` too. Other threads may read a frame set's pyramids once the
  // odometry thread hands it on, so call it for every frame set, with the track list the next call
  // starts from, before then.
  virtual void preparePyramids(const FrameSet& frameSet, const std::vector<Feature>& tracks) = 0;

  // One detector per frame to track of `frameSet`, sized to it. `pairs` (the frame stage's list,
  // every ordered pair with the overlap rectangle in `second`'s pixels) must outlive the tracker,
  // and so must `parameters`. An overlap rectangle outside its image makes OpenCV throw
  // cv::Exception.
  static std::unique_ptr<OpticalFlowTracker> create(const FrameSet& frameSet,
                                                    const std::vector<FramePairIndex>* pairs,
                                                    const TrackerSettings& parameters);
};

}  // namespace tracker
