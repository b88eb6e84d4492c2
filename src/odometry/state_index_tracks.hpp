#pragma once

#include <cstddef>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

namespace tracker {
struct Feature;
struct Frame;
}  // namespace tracker

namespace odometry {

class EkfStateIndex;
struct Output;
struct OdometryTriangulationParameters;

// Records one frame's tracks at the newest pose (pose 0) of the state index: per camera of a track
// its pixel, normalized coordinates and rolling-shutter readout fraction, the image velocity from
// the two newest poses, and for a track seen by two cameras (with
// `useIndependentStereoTriangulation`) a stereo point in inverse depth in the first camera with
// its derivative and covariance. Then drops tracks that are no longer reported from the older
// poses.
//
// A track whose pixel a camera model cannot convert, or whose first stereo triangulation fails,
// gets no entry this frame (and so loses its older ones). A stereo track of unknown depth (its
// tracker::Feature `depth` field, the track's depth in metres, negative when unknown) gets the
// stereo point's distance written back into `tracks`. With rolling-shutter compensation the stereo
// point is re-triangulated from the observations moved to mid-frame; if that fails the first
// triangulation's values stay. With `monoDepthTriangulation` a stereo track keeps only its first
// camera and a point at its depth on that camera's ray (the stereo point's own distance when the
// depth is not positive).
//
// Writes the first camera's focal length into `output.focalLength`; fills `recorded` with the
// indices into `tracks` of the tracks that got an entry, in list order; refills the current track
// ids of `visualization` when one is given. Preconditions: `frames` is not empty, the index holds
// its newest pose, every track's first camera is in `frames` (std::out_of_range otherwise).
// Back-end thread only.
void updateStateIndexTracks(EkfStateIndex& stateIndex,
                            std::vector<tracker::Feature>& tracks,
                            Output& output,
                            std::vector<std::size_t>& recorded,
                            const std::vector<tracker::Frame*>& frames,
                            const OdometryTriangulationParameters& parameters,
                            api::FrameVisualizationData* visualization);

}  // namespace odometry
