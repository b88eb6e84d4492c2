#pragma once

#include <opencv2/core/types.hpp>

#include <array>

namespace cv {
class Mat;
}

namespace odometry {
struct TrackerStereoParameters;
struct TrackerVideoParameters;
}  // namespace odometry

namespace api {

struct FrameVisualizationData;
struct InternalSettings;

// The colours of the first 20 stereo matches, in order.
extern const std::array<cv::Scalar, 20> videoColorTable;

// Draws over `target`, a copy of `record.image`, what `settings` ask for: the processed image's
// diagnostic pictures (modes 3, 4, 6, 7) or, in mode 2, the overlays the flags choose. Positions
// of camera c are in the pixels of its region `record.cameraRegions[c]`. A camera, overlay point
// or flow entry that a member refers to but the record lacks throws std::out_of_range, leaving
// what was drawn so far.
void drawVideoOverlays(cv::Mat& target,
                       const FrameVisualizationData& record,
                       const InternalSettings& settings,
                       const odometry::TrackerVideoParameters& parameters,
                       const odometry::TrackerStereoParameters& stereo);

// The overlay lines and points and the frame's tracked features (green, magenta when seen in both
// cameras, greyer the younger the track), with links from features to their overlay points.
// `target` is the whole picture or the first camera's region.
void drawTrackOverlay(cv::Mat& target, const FrameVisualizationData& record);

}  // namespace api
