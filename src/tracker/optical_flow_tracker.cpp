#include "tracker/optical_flow_tracker.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/epipolar_curves.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/image_conversion.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/prediction_recording.hpp"
#include "tracker/seeded_shuffle.hpp"
#include "tracker/stereo_matches.hpp"
#include "tracker/tracker_input.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>

namespace tracker {

namespace {

using Status = Feature::Status;

// What a flow run stores in the payload's prediction maps.
enum class Recording {
  NONE,      // stereo matching of new detections
  TEMPORAL,  // under the source camera, with `saveOpticalFlow` PREDICT
  STEREO,    // under the destination camera, with `saveOpticalFlow` PREDICT_STEREO
};

// One Lucas-Kanade run between two frames over the tracker's scratch lists. The ages are those the
// prediction function expects: (1, 0) forward in time within a camera, (0, 0) between cameras.
struct FlowRun {
  const Frame& source;
  const Frame& destination;
  // The pyramid flow searches in: the destination frame's own, or its stereo-matching copy.
  const ImagePyramid& destinationPyramid;
  int sourceAge;
  int destinationAge;
  Recording recording;
  api::FrameVisualizationData* payload;
};

// The pyramid stereo matching searches from a source frame's picture into a destination frame's:
// that of the destination picture brought to the source's brightness, or the destination frame's
// own when the two are equally bright. The two pictures are held, so that neither can come back
// from its pool under the same address.
struct MatchedPyramid {
  std::shared_ptr<const util::Bitmap> source;
  std::shared_ptr<const util::Bitmap> destination;
  cv::Mat image;
  std::shared_ptr<ImagePyramid> pyramid;
};

cv::Point2f viewPixel(const Feature& feature, int view) {
  return {feature.pixels[view][0], feature.pixels[view][1]};
}

void setViewPixel(Feature& feature, int view, const cv::Point2f& pixel) {
  feature.pixels[view] = {pixel.x, pixel.y};
}

bool isFrame(std::int32_t camera, std::size_t frame) {
  return camera >= 0 && static_cast<std::size_t>(camera) == frame;
}

class OpticalFlowTrackerImpl final : public OpticalFlowTracker {
 public:
  OpticalFlowTrackerImpl(const FrameSet& frameSet,
                         const std::vector<FramePairIndex>* pairs,
                         const TrackerSettings& parameters)
      : parameters_(parameters),
        tracker_(parameters.frontEnd),
        rng_(static_cast<std::mt19937::result_type>(parameters.odometry.rngSeed)),
        pairs_(pairs),
        flow_(PyramidalOpticalFlow::create(parameters.opticalFlow)),
        pyramidBuilder_(ImagePyramidBuilder::create(parameters.opticalFlow)),
        matchedPyramidBuilder_(ImagePyramidBuilder::create(parameters.opticalFlow)) {
    pairOrder_.resize(pairs_->size());
    matchedPyramids_.resize(pairs_->size());
    std::iota(pairOrder_.begin(), pairOrder_.end(), std::size_t{0});

    frameSet.getFramesToTrack(currentFrames_);
    std::vector<cv::Mat> masks;
    for (const Frame* frame : currentFrames_) {
      masks.emplace_back(frame->getHeight(), frame->getWidth(), CV_8UC1, cv::Scalar(1));
    }
    // Features in the part of `second`'s image that `first` also sees reach `second` by stereo
    // matching from `first`; detecting them again in `second` would duplicate them.
    for (const FramePairIndex& pair : *pairs_) {
      if (pair.second < pair.first) continue;
      const int x = static_cast<int>(pair.x0);
      const int y = static_cast<int>(pair.y0);
      const int w = static_cast<int>(pair.x1 - pair.x0);
      const int h = static_cast<int>(pair.y1 - pair.y0);
      if (w <= 0 || h <= 0) continue;
      masks.at(pair.second)(cv::Rect(x, y, w, h)).setTo(0);
    }
    // Flow reads derivatives only in the pyramids it starts from: those of the cameras stereo
    // matching starts from, and of the previous frames of cameras with tracks.
    derivatives_.assign(currentFrames_.size(), PyramidDerivatives::NONE);
    for (const FramePairIndex& pair : *pairs_) {
      if (pair.second <= pair.first && pair.second < derivatives_.size()) {
        derivatives_[pair.second] = PyramidDerivatives::ALL;
      }
    }
    for (std::size_t n = 0; n < currentFrames_.size(); ++n) {
      const Frame& frame = *currentFrames_[n];
      detectors_.push_back(FeatureDetector::create(
          frame.getWidth(), frame.getHeight(), parameters_.detector, &masks[n], n));
    }
  }

  void preparePyramids(const FrameSet& frameSet, const std::vector<Feature>& tracks) override {
    frameSet.getFramesToTrack(currentFrames_);
    for (std::size_t n = 0; n < currentFrames_.size(); ++n) {
      Frame& frame = *currentFrames_[n];
      if (!frame.bitmap) continue;
      const bool followed = std::any_of(tracks.begin(), tracks.end(), [n](const Feature& track) {
        return isFrame(track.cameras[0], n);
      });
      ensurePyramid(frame, followed ? PyramidDerivatives::ALL : derivatives_.at(n));
    }
  }

  void track(const TrackerInput& input,
             const FrameSet& previous,
             const std::vector<Feature>& previousTracks,
             std::vector<Feature>& tracks,
             api::FrameVisualizationData* payload) override {
    previous.getFramesToTrack(previousFrames_);
    input.frameSet->getFramesToTrack(currentFrames_);
    if (payload != nullptr) {
      payload->flowPredictions.resize(previousFrames_.size());
      payload->detectionMasks.resize(previousFrames_.size());
    }
    for (std::size_t n = 0; n < previousFrames_.size(); ++n) {
      Frame& previousFrame = *previousFrames_[n];
      Frame& currentFrame = *currentFrames_.at(n);
      ensurePyramid(currentFrame, n);
      clearRun();
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!isFrame(tracks[i].cameras[0], n)) continue;
        addCandidate(tracks[i], i);
      }
      // Nothing to add after preparePyramids with this track list.
      ensurePyramid(previousFrame, indices_.empty() ? derivatives_.at(n) : PyramidDerivatives::ALL);
      runFlow(input,
              {previousFrame,
               currentFrame,
               *currentFrame.imagePyramid,
               1,
               0,
               Recording::TEMPORAL,
               payload});
      for (std::size_t k = 0; k < indices_.size(); ++k) {
        Feature& feature = tracks[indices_[k]];
        feature.status = {flowStatuses_[k], Status::NONE};
        setViewPixel(feature, 0, destinationPoints_[k]);
        // `cameras[1]` stays: a stereo track is only matched again into the camera it had.
        feature.pixels[1] = {-1.0f, -1.0f};
      }
    }
    stereoPass(input, currentFrames_, &previousTracks, tracks, payload);
  }

  void detect(const TrackerInput& input,
              const std::vector<Feature>& existingTracks,
              std::vector<Feature>& newFeatures,
              int maskRadius,
              api::FrameVisualizationData* payload) override {
    newFeatures.clear();
    input.frameSet->getFramesToTrack(currentFrames_);
    for (std::size_t n = 0; n < currentFrames_.size(); ++n) {
      existingPoints_.clear();
      for (const Feature& feature : existingTracks) {
        if (isFrame(feature.cameras[0], n) && Feature::isTracked(feature.status[0])) {
          existingPoints_.push_back(viewPixel(feature, 0));
        }
      }
      detectors_.at(n)->detect(
          *currentFrames_[n]->bitmap, corners_, existingPoints_, maskRadius, payload);
      for (const cv::Point2f& corner : corners_) {
        Feature feature;
        feature.cameras = {static_cast<std::int32_t>(n), -1};
        feature.status = {Status::TRACKED, Status::NONE};
        setViewPixel(feature, 0, corner);
        newFeatures.push_back(feature);
      }
    }
    stereoPass(input, currentFrames_, nullptr, newFeatures, nullptr);
    seededShuffle(newFeatures, rng_);
  }

 private:
  // The frame (at `index` in the frames to track) gets a pyramid with the derivatives stereo
  // matching reads from it.
  void ensurePyramid(Frame& frame, std::size_t index) {
    ensurePyramid(frame, derivatives_.at(index));
  }

  void ensurePyramid(Frame& frame, PyramidDerivatives derivatives) {
    if (!frame.imagePyramid) {
      frame.imagePyramid = pyramidBuilder_->build(*frame.bitmap, derivatives);
    } else {
      frame.imagePyramid->addDerivatives(derivatives);
    }
  }

  // Two sensors of one model differ by several percent in gain and by a few grey levels in
  // black level, and Lucas-Kanade takes brightness differences for motion: at 0.85 times the
  // source camera's gain a third of the stereo matches landed over a pixel off. Stereo matching
  // then searches a copy of the destination picture brought to the source's brightness, made
  // once per frame set and pair; the frames' own pyramids, which flow in time reads, stay.
  const ImagePyramid& matchedPyramid(std::size_t pairIndex,
                                     const Frame& source,
                                     Frame& destination,
                                     std::size_t destinationIndex) {
    MatchedPyramid& matched = matchedPyramids_.at(pairIndex);
    if (matched.source != source.bitmap || matched.destination != destination.bitmap) {
      // Release the old pyramid first: its level 0 may share the pixels about to be replaced.
      matched.pyramid.reset();
      if (matchDifferingIntensities(
              source.bitmap->asMat(), destination.bitmap->asMat(), matched.image)) {
        matched.pyramid = matchedPyramidBuilder_->build(matched.image, PyramidDerivatives::NONE);
      } else {
        ensurePyramid(destination, destinationIndex);
        matched.pyramid = destination.imagePyramid;
      }
      matched.source = source.bitmap;
      matched.destination = destination.bitmap;
    }
    return *matched.pyramid;
  }

  void clearRun() {
    trackIds_.clear();
    indices_.clear();
    sourcePoints_.clear();
  }

  void addCandidate(const Feature& feature, std::size_t index) {
    trackIds_.push_back(feature.id);
    indices_.push_back(index);
    sourcePoints_.push_back(viewPixel(feature, 0));
  }

  // Fills `destinationPoints_` and `flowStatuses_` with one entry per source point.
  void runFlow(const TrackerInput& input, const FlowRun& run) {
    const bool predict = tracker_.predictOpticalFlow;
    if (predict) {
      if (input.predict == nullptr) {
        throw std::bad_function_call();
      }
      (*input.predict)(sourcePoints_,
                       trackIds_,
                       run.source,
                       run.destination,
                       run.sourceAge,
                       run.destinationAge,
                       destinationPoints_);
      recordPredictions(run);
    }
    flow_->track(*run.source.imagePyramid,
                 run.destinationPyramid,
                 sourcePoints_,
                 destinationPoints_,
                 flowStatuses_,
                 predict,
                 -1);
  }

  void recordPredictions(const FlowRun& run) {
    if (run.payload == nullptr) return;
    const odometry::OpticalFlowVisualization mode = parameters_.video.saveOpticalFlow;
    std::size_t camera = 0;
    if (run.recording == Recording::TEMPORAL &&
        mode == odometry::OpticalFlowVisualization::PREDICT) {
      camera = run.source.getCameraIndex();
    } else if (run.recording == Recording::STEREO &&
               mode == odometry::OpticalFlowVisualization::PREDICT_STEREO) {
      camera = run.destination.getCameraIndex();
    } else {
      return;
    }
    recordPredictedPoints(*run.payload, camera, trackIds_, destinationPoints_);
  }

  // Matches the single-view records of `features` from one camera of each pair into the other.
  // `reference` (index-aligned with `features`, or null for new detections) tells which tracks
  // were mono before.
  void stereoPass(const TrackerInput& input,
                  const std::vector<Frame*>& frames,
                  const std::vector<Feature>* reference,
                  std::vector<Feature>& features,
                  api::FrameVisualizationData* payload) {
    seededShuffle(pairOrder_, rng_);
    const bool hasReference = reference != nullptr && !reference->empty();
    const Status promoted = tracker_.mixedTracks && tracker_.promoteMonoTracks
                                ? Status::TRACKED_PROMOTED
                                : Status::FLOW;
    for (std::size_t pairIndex : pairOrder_) {
      const FramePairIndex& pair = pairs_->at(pairIndex);
      if (pair.second > pair.first) continue;
      Frame& source = *frames.at(pair.second);
      Frame& destination = *frames.at(pair.first);
      ensurePyramid(source, pair.second);
      const ImagePyramid& destinationPyramid =
          matchedPyramid(pairIndex, source, destination, pair.first);

      clearRun();
      for (std::size_t i = 0; i < features.size(); ++i) {
        const Feature& feature = features[i];
        if (isFrame(feature.cameras[0], pair.second) && Feature::isTracked(feature.status[0]) &&
            !Feature::isTracked(feature.status[1]) &&
            (feature.cameras[1] == -1 || isFrame(feature.cameras[1], pair.first))) {
          addCandidate(feature, i);
        }
      }
      runFlow(input,
              {source,
               destination,
               destinationPyramid,
               0,
               0,
               hasReference ? Recording::STEREO : Recording::NONE,
               payload});
      const std::size_t count = indices_.size();
      for (std::size_t k = 0; k < count; ++k) {
        const cv::Point2f& p = sourcePoints_[k];
        if (!(pair.x0 <= p.x && p.x < pair.x1 && pair.y0 <= p.y && p.y < pair.y1)) {
          flowStatuses_[k] = Status::RANGE;
        }
      }
      stereoStatuses_.assign(count, Status::TRACKED);
      // The view-0 status survives a failed check: the track goes on as a mono one.
      checkStereoEpipolar(
          {source, destination, sourcePoints_, destinationPoints_, stereoStatuses_, flowStatuses_},
          true,
          parameters_,
          payload);
      if (hasReference) {
        for (std::size_t k = 0; k < count; ++k) {
          if (flowStatuses_[k] == Status::TRACKED && (*reference)[indices_[k]].isMono()) {
            flowStatuses_[k] = promoted;
          }
        }
      }
      if (!tracker_.monoTracks) {
        for (std::size_t k = 0; k < count; ++k) {
          if (!Feature::isTracked(flowStatuses_[k])) stereoStatuses_[k] = flowStatuses_[k];
        }
      }
      const std::int32_t first = static_cast<std::int32_t>(pair.first);
      for (std::size_t k = 0; k < count; ++k) {
        Feature& feature = features[indices_[k]];
        feature.status = {stereoStatuses_[k], flowStatuses_[k]};
        feature.cameras[1] = first;
        setViewPixel(feature, 1, destinationPoints_[k]);
      }
    }
  }

  const TrackerSettings parameters_;
  const odometry::TrackerFrontEndParameters& tracker_;
  std::mt19937 rng_;
  // The frame stage's list; it outlives the tracker.
  const std::vector<FramePairIndex>* pairs_;
  // Carried over from call to call, reshuffled at every stereo pass.
  std::vector<std::size_t> pairOrder_;
  // Per pair, index-aligned with `pairs_`: tracking and detecting in one frame set share it.
  std::vector<MatchedPyramid> matchedPyramids_;
  std::vector<std::unique_ptr<FeatureDetector>> detectors_;
  // Per frame to track: what stereo matching needs of its pyramids.
  std::vector<PyramidDerivatives> derivatives_;
  std::unique_ptr<PyramidalOpticalFlow> flow_;
  std::unique_ptr<ImagePyramidBuilder> pyramidBuilder_;
  // Of the stereo-matching copies, which flow only searches in.
  std::unique_ptr<ImagePyramidBuilder> matchedPyramidBuilder_;

  // Scratch, emptied and refilled by every call. A flow run reads the track ids and source points
  // of its candidates (at `indices_` in the feature list) and writes destinations and statuses.
  std::vector<Frame*> previousFrames_;
  std::vector<Frame*> currentFrames_;
  std::vector<std::int32_t> trackIds_;
  std::vector<std::size_t> indices_;
  std::vector<cv::Point2f> sourcePoints_;
  std::vector<cv::Point2f> destinationPoints_;
  std::vector<Status> flowStatuses_;
  std::vector<Status> stereoStatuses_;
  std::vector<cv::Point2f> existingPoints_;
  std::vector<cv::Point2f> corners_;
};

}  // namespace

std::unique_ptr<OpticalFlowTracker> OpticalFlowTracker::create(
    const FrameSet& frameSet,
    const std::vector<FramePairIndex>* pairs,
    const TrackerSettings& parameters) {
  QUILLMERE_CHECK(pairs != nullptr);
  return std::make_unique<OpticalFlowTrackerImpl>(frameSet, pairs, parameters);
}

}  // namespace tracker
