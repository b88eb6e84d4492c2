/*
 * Samples the image of a pixel's viewing ray in a second camera as a polyline and uses it to test
 * stereo matches or to fill visualization lists. Both frame-level functions derive one
 * camera-to-camera transform from the two frames and then build a curve per feature. The check
 * measures the matched pixel's distance to that curve and turns failures into EPIPOLAR statuses,
 * while the collector only records curves. An empty curve is the shared signal that the geometry
 * could not be evaluated, and the check then lets the match stand.
 */
#include "tracker/epipolar_curves.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/stereo_matches.hpp"

#include <Eigen/LU>

#include <algorithm>

namespace tracker {
namespace {

// Depth doubles between samples, so twelve points starting at 0.1 reach 0.1 · 2^11 = 204.8 at
// most.
constexpr int kMaxCurvePoints = 12;
// Sampling nearer than this gains nothing: stereo baselines are centimetres.
constexpr float kMinStartDepth = 0.1f;
// Consecutive samples closer than one pixel (squared) mean the curve has converged.
constexpr float kConvergedSquaredStep = 1.0f;
// Pixel tolerances are given for this image size.
constexpr float kReferenceImageSize = 720.0f;

// Goes from camera A back to the IMU frame and on to camera B; swapping the arguments gives the
// inverse transform.
Eigen::Matrix4d cameraBFromA(const Frame& frameA, const Frame& frameB) {
  return frameB.getImuToCamera() * frameA.getImuToCamera().inverse();
}

float squaredDistance(const cv::Point2f& a, const cv::Point2f& b) {
  const cv::Point2f d = a - b;
  return d.dot(d);
}

}  // namespace

void computeEpipolarCurve(const cv::Point2f& pixel,
                          const Camera& cameraA,
                          const Camera& cameraB,
                          const Eigen::Matrix4d& bFromA,
                          std::vector<cv::Point2f>& curve,
                          float startDepth) {
  curve.clear();
  curve.reserve(kMaxCurvePoints);
  Eigen::Vector3d ray;
  if (!cameraA.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
  float depth = std::max(kMinStartDepth, startDepth);
  for (int i = 0; i < kMaxCurvePoints; ++i) {
    const Eigen::Vector3d point =
        bFromA.topLeftCorner<3, 3>() * (static_cast<double>(depth) * ray) +
        bFromA.topRightCorner<3, 1>();
    Eigen::Vector2d projected;
    // One point that fails to project discards the samples already taken, so callers get either a
    // usable curve or an empty one, never a truncated one.
    if (!cameraB.rayToPixel(point, projected)) {
      curve.clear();
      return;
    }
    curve.emplace_back(static_cast<float>(projected.x()), static_cast<float>(projected.y()));
    depth *= 2.0f;
    // The size test keeps the first sample from being compared with a missing predecessor. The
    // converged point itself stays in the curve.
    if (curve.size() >= 2 &&
        squaredDistance(curve.back(), curve[curve.size() - 2]) < kConvergedSquaredStep) {
      return;
    }
  }
}

bool isNearPolyline(const std::vector<cv::Point2f>& polyline,
                    const cv::Point2f& point,
                    float maxDistance) {
  const float squaredMax = maxDistance * maxDistance;
  for (auto vertex = polyline.rbegin(); vertex != polyline.rend(); ++vertex) {
    if (squaredDistance(point, *vertex) < squaredMax) return true;
  }
  // Visits the segments from the far end: with three vertices i takes 2, then 1. With none or one
  // the condition fails at once, so the unsigned index is never used after wrapping.
  for (std::size_t i = polyline.size(); i-- > 1;) {
    const cv::Point2f& p = polyline[i - 1];
    const cv::Point2f segment = polyline[i] - p;
    const float segmentSquaredLength = segment.dot(segment);
    // Two equal vertices would make the projection below divide by zero.
    if (segmentSquaredLength == 0.0f) continue;
    // The segment ends are covered by the vertex test.
    const float t = (point - p).dot(segment) / segmentSquaredLength;
    // For p = (0, 0), segment (10, 0) and point (4, 3), t is 0.4 and the squared distance 9: near
    // for a maximum of 5, not for 3, as the comparison is strict.
    if (t > 0.0f && t < 1.0f && squaredDistance(point, p + t * segment) < squaredMax) return true;
  }
  return false;
}

void collectEpipolarCurves(const std::vector<cv::Point2f>& pixelsA,
                           const std::vector<cv::Point2f>& pixelsB,
                           const Frame& frameA,
                           const Frame& frameB,
                           const std::vector<Feature::Status>& statuses,
                           api::FrameVisualizationData& record,
                           float startDepth) {
  record.stereoPointsFirst.clear();
  record.stereoPointsSecond.clear();
  record.epipolarCurves.clear();
  const Eigen::Matrix4d bFromA = cameraBFromA(frameA, frameB);
  for (std::size_t i = 0; i < pixelsA.size(); ++i) {
    if (!statuses.empty() && !Feature::isTracked(statuses.at(i))) continue;
    // The entry is added even if its curve ends up empty, which keeps the three lists
    // index-aligned.
    record.epipolarCurves.emplace_back();
    computeEpipolarCurve(pixelsA[i],
                         *frameA.camera,
                         *frameB.camera,
                         bFromA,
                         record.epipolarCurves.back(),
                         startDepth);
    record.stereoPointsFirst.push_back(pixelsA[i]);
    record.stereoPointsSecond.push_back(pixelsB.at(i));
  }
}

void checkStereoEpipolar(const StereoMatches& matches,
                         bool keepStereoStatus,
                         const TrackerSettings& parameters,
                         api::FrameVisualizationData* record) {
  const std::vector<cv::Point2f>& sourcePixels = matches.sourcePixels;
  const std::vector<cv::Point2f>& matchedPixels = matches.matchedPixels;
  std::vector<Feature::Status>& stereoStatuses = matches.stereoStatuses;
  std::vector<Feature::Status>& flowStatuses = matches.flowStatuses;
  const Frame& frameS = matches.source;
  const Frame& frameD = matches.destination;
  const float maxDistance = parameters.frontEnd.maxStereoEpipolarDistance;
  // Written as a negation so that NaN also disables the check.
  if (!(maxDistance > 0.0f)) return;
  // With a 1280 x 960 source frame and a maximum of 3, the tolerance is 960 · 3 / 720 = 4 pixels.
  const float tolerance = static_cast<float>(std::min(frameS.getWidth(), frameS.getHeight())) *
                          maxDistance / kReferenceImageSize;
  const float startDepth = static_cast<float>(parameters.odometry.triangulationMinDist);
  const bool saveFailed = record != nullptr && parameters.video.saveStereoEpipolar ==
                                                   odometry::StereoEpipolarVisualization::FAILED;
  const Eigen::Matrix4d dFromS = cameraBFromA(frameS, frameD);
  std::vector<cv::Point2f> curve;
  for (std::size_t i = 0; i < sourcePixels.size(); ++i) {
    if (!Feature::isTracked(stereoStatuses.at(i)) || !Feature::isTracked(flowStatuses.at(i))) {
      continue;
    }
    computeEpipolarCurve(
        sourcePixels[i], *frameS.camera, *frameD.camera, dFromS, curve, startDepth);
    // Without a curve the match cannot be checked and stands.
    if (curve.empty() || isNearPolyline(curve, matchedPixels.at(i), tolerance)) continue;
    // Failures are appended without clearing the record's lists, so entries from earlier calls
    // remain.
    if (saveFailed) {
      record->stereoPointsFirst.push_back(sourcePixels[i]);
      record->stereoPointsSecond.push_back(matchedPixels[i]);
      record->epipolarCurves.push_back(curve);
    }
    flowStatuses[i] = Feature::Status::EPIPOLAR;
    if (!keepStereoStatus) stereoStatuses[i] = Feature::Status::EPIPOLAR;
  }
}

}  // namespace tracker
