#pragma once

#include "codegen/parameter_enumerations.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/tracker_settings.hpp"

#include <absl/container/btree_map.h>
#include <opencv2/core/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace api {
struct FrameVisualizationData;
}

// Matching of keypoints with binary descriptors between two frames: forward in time within one
// camera (temporal) or between two cameras of one frame set (stereo). Each query keypoint that
// belongs to a track is predicted into the target frame; the target keypoints of the grid cells
// around the prediction are scored by normalised Hamming distance plus penalties for the distance
// from the prediction and for a differing scale; stereo pairs must also lie near the epipolar
// curve; a greedy one-to-one choice by increasing cost gives the matches.
namespace tracker {

class BucketedFeatures;
class MatchSelector;
struct Frame;

// One keypoint of one frame with a descriptor of `Bits` bits (256 or 512).
template <std::size_t Bits>
struct DescriptorKeypoint {
  static_assert(Bits == 256 || Bits == 512, "descriptors have 256 or 512 bits");
  static constexpr std::size_t kBytes = Bits / 8;

  // The descriptor bytes in memory order, read as 64-bit words.
  std::array<std::uint64_t, Bits / 64> descriptor;
  float x;  // pixels
  float y;
  // The track the keypoint belongs to; -1 while none.
  std::int32_t trackId;
  // Not positive when the input gave none (always for 256-bit descriptors).
  float scale;
  // False inside the overlap of a lower-numbered camera: such a keypoint joins a track only as a
  // stereo view.
  bool usable;
};

// One accepted pair: positions in the query and the target list.
struct DescriptorMatch {
  std::size_t queryIndex;
  std::size_t targetIndex;
  float cost;
};

// The arguments of one matching pass. Every referenced object belongs to the caller and outlives
// the call.
template <std::size_t Bits>
struct DescriptorMatchRequest {
  const std::vector<DescriptorKeypoint<Bits>>& query;
  const std::vector<DescriptorKeypoint<Bits>>& target;
  // Index over `target`'s pixels in `targetFrame`'s image, filed by position in `target`.
  const BucketedFeatures& targetBuckets;
  const Frame& queryFrame;
  const Frame& targetFrame;
  // Frame sets back from the current one: (1, 0) for temporal, (0, 0) for stereo matching.
  int queryAge;
  int targetAge;
  // The live tracks by id.
  const absl::btree_map<std::int32_t, Feature>& tracks;
  const PredictionFunction& predictor;
  MatchSelector& selector;
  const TrackerSettings& parameters;
  // PREDICT for temporal, PREDICT_STEREO for stereo matching: the `saveOpticalFlow` value under
  // which this pass records its predictions.
  odometry::OpticalFlowVisualization visualizationMode;
  // May be null.
  api::FrameVisualizationData* visualization;
};

// Buffers that every matching pass reuses, so that steady-state matching allocates nothing.
// Their contents mean nothing between calls.
struct DescriptorMatchScratch {
  std::vector<cv::Point2f> queryPixels;
  std::vector<std::int32_t> queryTrackIds;
  std::vector<cv::Point2f> predicted;
  std::vector<std::size_t> candidates;
  std::vector<cv::Point2f> epipolarCurve;
};

// Replaces `matches` with a one-to-one set of query-target pairs ordered by increasing cost.
//
// The pass is stereo when the frames' camera indices differ and the ages are equal, temporal
// otherwise. A query keypoint takes part when it belongs to a live track, is `usable` (temporal
// only), its track has no stereo view in another camera (stereo only), and its prediction lies
// in the target frame's image. Its candidates are the target keypoints near the prediction that
// have no track yet (stereo only), whose distance (differing bits / `Bits`) is at most
// `maxDescriptorDistance` and, in a stereo pass with `maxStereoEpipolarDistance` > 0, that lie
// near the query's epipolar curve. The cost adds `descriptor2dDistanceWeight` times the pixel
// distance from the prediction (at a 720-pixel reference size) and `descriptorScaleRatioWeight`
// times (larger scale / smaller scale − 1) when both scales are positive. Equal costs keep the
// order of query and then candidate position.
//
// The predictor is always called, also for empty lists. Exceptions propagate: an empty predictor
// throws std::bad_function_call, one that returns fewer points than queries std::out_of_range.
template <std::size_t Bits>
void matchDescriptors(const DescriptorMatchRequest<Bits>& request,
                      std::vector<DescriptorMatch>& matches,
                      DescriptorMatchScratch& scratch);

extern template void matchDescriptors<256>(const DescriptorMatchRequest<256>&,
                                           std::vector<DescriptorMatch>&,
                                           DescriptorMatchScratch&);
extern template void matchDescriptors<512>(const DescriptorMatchRequest<512>&,
                                           std::vector<DescriptorMatch>&,
                                           DescriptorMatchScratch&);

// Whether `targetPixel` lies within `tolerance` pixels of `curve`, the epipolar curve of
// `queryPixel`; an empty curve (none could be computed) passes. A failure is recorded in
// `visualization`'s epipolar lists when it is given and `saveStereoEpipolar` is FAILED.
bool passesEpipolarCheck(const std::vector<cv::Point2f>& curve,
                         float tolerance,
                         const TrackerSettings& parameters,
                         api::FrameVisualizationData* visualization,
                         const cv::Point2f& queryPixel,
                         const cv::Point2f& targetPixel);

}  // namespace tracker
