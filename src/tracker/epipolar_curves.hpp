#pragma once

#include "tracker/feature.hpp"
#include "tracker/tracker_settings.hpp"

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include <vector>

namespace api {
struct FrameVisualizationData;
}

// A feature of camera A can only match a position of camera B on the image in B of the feature's
// viewing ray. With distorted models that image is a curve, sampled here as a polyline of the ray's
// points at depths doubling from a start depth. The transform between the cameras is always
// G(B)·G(A)⁻¹ from the frames' IMU-to-camera matrices.
namespace tracker {

class Camera;
struct Frame;
struct StereoMatches;

// Replaces `curve` with the pixels in camera B of the points of `pixel`'s ray (camera A) at depths
// max(0.1, startDepth), doubled at each step: at most 12 points, ending early at the first point
// less than one pixel from the one before (the image of the point at infinity is near). `bFromA`
// maps camera-A coordinates into camera-B coordinates. The curve is empty when camera A cannot
// unproject the pixel or camera B cannot project one of the points.
void computeEpipolarCurve(const cv::Point2f& pixel,
                          const Camera& cameraA,
                          const Camera& cameraB,
                          const Eigen::Matrix4d& bFromA,
                          std::vector<cv::Point2f>& curve,
                          float startDepth);

// Whether `point` lies strictly nearer than `maxDistance` to a vertex of `polyline`, or to the
// interior of one of its segments. False for an empty polyline.
bool isNearPolyline(const std::vector<cv::Point2f>& polyline,
                    const cv::Point2f& point,
                    float maxDistance);

// Replaces the stereo-epipolar lists of `record` with one entry per index of `pixelsA`: the pixel,
// its counterpart `pixelsB[i]` (std::out_of_range when missing) and the curve from frame A's camera
// into frame B's. With non-empty `statuses`, indices whose status is not tracked are skipped.
void collectEpipolarCurves(const std::vector<cv::Point2f>& pixelsA,
                           const std::vector<cv::Point2f>& pixelsB,
                           const Frame& frameA,
                           const Frame& frameB,
                           const std::vector<Feature::Status>& statuses,
                           api::FrameVisualizationData& record,
                           float startDepth);

// Checks the stereo matches whose two statuses are both tracked. A match fails when its curve,
// started at `triangulationMinDist`, is not empty and the matched point is not within
// `maxStereoEpipolarDistance` pixels of it (given at a 720-pixel reference and scaled by
// min(width, height) of the source frame / 720). A failed match gets EPIPOLAR as flow status and,
// unless `keepStereoStatus`, as stereo status too; with `saveStereoEpipolar` FAILED and a
// `record`, it is also appended to the record's epipolar lists. Does nothing when
// `maxStereoEpipolarDistance` is not positive. The lists must be index-aligned
// (std::out_of_range otherwise).
void checkStereoEpipolar(const StereoMatches& matches,
                         bool keepStereoStatus,
                         const TrackerSettings& parameters,
                         api::FrameVisualizationData* record);

}  // namespace tracker
