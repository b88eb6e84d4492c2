/*
 * Pairs the binary descriptors of two frames in one pass: a predictor places the query keypoints
 * in the target frame, a grid lookup gives candidates near each prediction, and tests and
 * penalties turn each remaining pair into a cost. The costs collect in the selector, which makes
 * the one-to-one choice only after the last query, so an early query cannot take a target from a
 * cheaper later one. The selector is shared between passes, so each pass empties it first.
 */
#include "tracker/descriptor_matching.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/bucketed_feature_grid.hpp"
#include "tracker/epipolar_curves.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/match_selector.hpp"
#include "tracker/prediction_recording.hpp"
#include "util/bit_count.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

// Pixel tolerances are given for this image size.
constexpr float kReferenceImageSize = 720.0f;

// XOR leaves a set bit where the two descriptors differ, so the summed counts divided by the width
// give a value from 0 to 1: 64 differing bits of 256 give 0.25.
template <std::size_t Bits>
float normalizedHammingDistance(const DescriptorKeypoint<Bits>& a,
                                const DescriptorKeypoint<Bits>& b) {
  int differing = 0;
  for (std::size_t i = 0; i < a.descriptor.size(); ++i) {
    differing += util::popcount64(a.descriptor[i] ^ b.descriptor[i]);
  }
  constexpr float kPerBit = 1.0f / static_cast<float>(Bits);
  return static_cast<float>(differing) * kPerBit;
}

// The larger scale over the smaller one.
float scaleRatio(float queryScale, float targetScale) {
  // The result is at least 1 and the same in either order: scales 2 and 3 give 1.5 both ways.
  return targetScale >= queryScale ? targetScale / queryScale : queryScale / targetScale;
}

}  // namespace

bool passesEpipolarCheck(const std::vector<cv::Point2f>& curve,
                         float tolerance,
                         const TrackerSettings& parameters,
                         api::FrameVisualizationData* visualization,
                         const cv::Point2f& queryPixel,
                         const cv::Point2f& targetPixel) {
  if (curve.empty() || isNearPolyline(curve, targetPixel, tolerance)) return true;
  if (visualization != nullptr &&
      parameters.video.saveStereoEpipolar == odometry::StereoEpipolarVisualization::FAILED) {
    visualization->stereoPointsFirst.push_back(queryPixel);
    visualization->stereoPointsSecond.push_back(targetPixel);
    visualization->epipolarCurves.push_back(curve);
  }
  return false;
}

template <std::size_t Bits>
void matchDescriptors(const DescriptorMatchRequest<Bits>& request,
                      std::vector<DescriptorMatch>& matches,
                      DescriptorMatchScratch& scratch) {
  const odometry::TrackerFrontEndParameters& parameters = request.parameters.frontEnd;
  matches.clear();
  // Candidates left from an earlier pass hold positions in other keypoint lists and would be
  // chosen along with this pass's.
  request.selector.clear();

  const Frame& queryFrame = request.queryFrame;
  const Frame& targetFrame = request.targetFrame;
  const float queryWidth = static_cast<float>(queryFrame.getWidth());
  const float queryHeight = static_cast<float>(queryFrame.getHeight());
  // A short side of 1440 gives 2, so an offset of 10 pixels counts as 5 reference pixels.
  const float pixelScale = std::min(queryWidth, queryHeight) / kReferenceImageSize;
  // The same scaling the other way: a setting of 3 becomes 6 pixels for a short side of 1440.
  const float epipolarTolerance = std::min(queryWidth, queryHeight) *
                                  parameters.maxStereoEpipolarDistance / kReferenceImageSize;
  // Predictions are pixels of the target frame, whose grid covers its own image only.
  const float targetWidth = static_cast<float>(targetFrame.getWidth());
  const float targetHeight = static_cast<float>(targetFrame.getHeight());

  const std::size_t targetCamera = targetFrame.getCameraIndex();
  const bool stereo =
      queryFrame.getCameraIndex() != targetCamera && request.queryAge == request.targetAge;
  const bool checkEpipolar = stereo && parameters.maxStereoEpipolarDistance > 0.0f;
  Eigen::Matrix4d targetFromQuery = Eigen::Matrix4d::Identity();
  if (checkEpipolar) {
    // The inverse leads from the query camera back to the IMU frame, and the product on into the
    // target camera.
    targetFromQuery = targetFrame.getImuToCamera() * queryFrame.getImuToCamera().inverse();
  }

  scratch.queryPixels.clear();
  scratch.queryTrackIds.clear();
  // No keypoint is left out here, not even one without a track, because predictions are looked up
  // by query position below.
  for (const DescriptorKeypoint<Bits>& keypoint : request.query) {
    scratch.queryPixels.emplace_back(keypoint.x, keypoint.y);
    scratch.queryTrackIds.push_back(keypoint.trackId);
  }
  request.predictor(scratch.queryPixels,
                    scratch.queryTrackIds,
                    queryFrame,
                    targetFrame,
                    request.queryAge,
                    request.targetAge,
                    scratch.predicted);

  if (request.visualization != nullptr &&
      request.parameters.video.saveOpticalFlow == request.visualizationMode) {
    const std::size_t camera =
        request.parameters.video.saveOpticalFlow == odometry::OpticalFlowVisualization::PREDICT
            ? queryFrame.getCameraIndex()
            : targetCamera;
    recordPredictedPoints(*request.visualization, camera, scratch.queryTrackIds, scratch.predicted);
  }

  const float startDepth = static_cast<float>(request.parameters.odometry.triangulationMinDist);
  const float distanceWeight = parameters.descriptor2dDistanceWeight;
  const float scaleWeight = parameters.descriptorScaleRatioWeight;
  for (std::size_t n = 0; n < request.query.size(); ++n) {
    const DescriptorKeypoint<Bits>& query = request.query[n];
    if (!stereo && !query.usable) continue;
    // Also drops keypoints without a track, since -1 is not the id of a live track.
    const auto track = request.tracks.find(query.trackId);
    if (track == request.tracks.end()) continue;
    // A track keeps the stereo partner camera it got first.
    const std::int32_t partner = track->second.cameras[1];
    if (stereo && partner != -1 && static_cast<std::size_t>(partner) != targetCamera) continue;
    const cv::Point2f predicted = scratch.predicted.at(n);
    // Written so that a NaN prediction fails too.
    if (!(predicted.x >= 0.0f && predicted.y >= 0.0f && predicted.x < targetWidth &&
          predicted.y < targetHeight)) {
      continue;
    }
    const cv::Point2f queryPixel(query.x, query.y);
    // Computed once per query, after the cheaper tests, and shared by all its candidates.
    if (checkEpipolar) {
      computeEpipolarCurve(queryPixel,
                           *queryFrame.camera,
                           *targetFrame.camera,
                           targetFromQuery,
                           scratch.epipolarCurve,
                           startDepth);
    }
    request.targetBuckets.findNearby(scratch.candidates, predicted.x, predicted.y);
    for (const std::size_t c : scratch.candidates) {
      const DescriptorKeypoint<Bits>& target = request.target[c];
      // A target that already carries a track keeps it; a second id would overwrite the first.
      if (stereo && target.trackId >= 0) continue;
      const float distance = normalizedHammingDistance(query, target);
      // The limit applies to the bare descriptor distance, before the penalties, which therefore
      // affect only the ranking. It also comes before the epipolar test, so pairs with unlike
      // descriptors are not recorded as epipolar failures.
      if (distance > parameters.maxDescriptorDistance) continue;
      const cv::Point2f targetPixel(target.x, target.y);
      if (checkEpipolar && !passesEpipolarCheck(scratch.epipolarCurve,
                                                epipolarTolerance,
                                                request.parameters,
                                                request.visualization,
                                                queryPixel,
                                                targetPixel)) {
        continue;
      }
      float cost = distance;
      // With pixelScale 2, an offset of (6, 8) pixels becomes (3, 4), a length of 5; a weight of
      // 0.01 then adds 0.05.
      if (distanceWeight > 0.0f) {
        const float dx = (predicted.x - target.x) / pixelScale;
        const float dy = (predicted.y - target.y) / pixelScale;
        cost += distanceWeight * std::sqrt(dy * dy + dx * dx);
      }
      // Equal scales add nothing; 2 against 3 with a weight of 0.1 adds 0.05. The tests for
      // positive scales also keep the ratio from dividing by zero.
      if (scaleWeight > 0.0f && target.scale > 0.0f && query.scale > 0.0f) {
        const float ratio = scaleRatio(query.scale, target.scale);
        cost = static_cast<float>(static_cast<double>(cost) +
                                  static_cast<double>(scaleWeight) * (ratio - 1.0));
      }
      request.selector.add({static_cast<std::int32_t>(n), static_cast<std::int32_t>(c), -1, cost});
    }
  }

  for (const MatchCandidate& kept : request.selector.selectOneToOne()) {
    matches.push_back({static_cast<std::size_t>(kept.queryIndex),
                       static_cast<std::size_t>(kept.candidateIndex),
                       kept.distance});
  }
}

// The template body is visible only in this source file, so a new descriptor width needs its own
// instantiation here and an extern declaration in the header.
template void matchDescriptors<256>(const DescriptorMatchRequest<256>&,
                                    std::vector<DescriptorMatch>&,
                                    DescriptorMatchScratch&);
template void matchDescriptors<512>(const DescriptorMatchRequest<512>&,
                                    std::vector<DescriptorMatch>&,
                                    DescriptorMatchScratch&);

}  // namespace tracker
