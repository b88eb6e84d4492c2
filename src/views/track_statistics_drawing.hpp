#pragma once

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

namespace cv {
class Mat;
}

namespace tracker {
struct TrackStatistics;
}

namespace api {

struct VisualUpdateTrack;

// Replaces `target` by a single-channel float image in [0, 1]: four heat maps stacked top to
// bottom (where tracks that ended were born and lost, over the last 15 seconds and over the
// whole run), each normalised by its own largest cell, scaled up from the grid by a fifth of the
// cell size with nearest-neighbour resizing, with separator lines and labels.
void drawTrackStatistics(cv::Mat& target, const tracker::TrackStatistics& statistics);

// Draws one visual-update track on the image of one of its cameras (`secondCamera`: the track's
// second camera): its observed pixels, and the pixels predicted from its point, coloured by what
// the visual update did with it.
void drawVisualUpdateTrack(cv::Mat& cameraImage, const VisualUpdateTrack& track, bool secondCamera);

// Draws the pixel list `points` (x, y pairs; (0, 0) means none) as a polyline through its points
// with a circle at each, the first one larger. Where `other` is given and holds (0, 0) at a
// point's index, that point and the segment ending in it take `otherColor`.
void drawTrackTrail(cv::Mat& image,
                    const Eigen::VectorXd& points,
                    const cv::Scalar& color,
                    const Eigen::VectorXd* other = nullptr,
                    const cv::Scalar* otherColor = nullptr);

}  // namespace api
