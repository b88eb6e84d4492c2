/*
 * Follows feature records from one frame set to the next, and turns new corners into records, by
 * handing point lists to the images and reading back points and statuses. In `track` the slot-0
 * run comes first, since the slot-1 run by default starts from its results; the mono, epipolar and
 * both-views rules then work on the two status lists before the records are written. `detect`
 * masks the tracked points, takes corners from the slot-0 image and has `finishCorners` match
 * them, in parts when the list may end early. Both entry points share the same scratch lists, so
 * their calls must not overlap.
 */
#include "tracker/image_feature_tracker.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/epipolar_curves.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/prediction_recording.hpp"
#include "tracker/processed_image.hpp"
#include "tracker/stereo_matches.hpp"
#include "tracker/tracker_image.hpp"
#include "tracker/tracker_input.hpp"
#include "util/diagnostics.hpp"

#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cstdint>

namespace tracker {

namespace {

using Status = Feature::Status;

// The fewest new corners matched into the second image at a time: each matching run has a cost of
// its own.
constexpr std::size_t kMinMatchingPart = 16;

// Which image slot a flow run goes into, for the prediction maps of the payload.
enum class Slot { FIRST, SECOND };

// One run of an image's `track` with its prediction. The source age is 1 for a run forward in time
// and 0 for one between the two cameras; the destination is always the current frame set.
struct ImageFlowRun {
  const Image& sourceImage;
  Image& destinationImage;
  const std::vector<cv::Point2f>& sourcePoints;
  // Holds the predicted positions first, when there is a prediction, and the followed points after
  // the run.
  std::vector<cv::Point2f>& destinationPoints;
  std::vector<Status>& statuses;
  const Frame& sourceFrame;
  const Frame& destinationFrame;
  int sourceAge;
  Slot slot;
};

cv::Point2f viewPixel(const Feature& feature, std::size_t view) {
  const std::array<float, 2>& pixel = feature.pixels.at(view);
  return {pixel[0], pixel[1]};
}

class ImageFeatureTrackerImpl final : public ImageFeatureTracker {
 public:
  // The point lists get one entry per camera here and are not resized later, so with a
  // `cameraCount` of 1 the `at(1)` lookups for a second image throw.
  ImageFeatureTrackerImpl(std::size_t cameraCount, const TrackerSettings& parameters)
      : parameters_(parameters),
        tracker_(parameters.frontEnd),
        cameraCount_(cameraCount),
        sourcePoints_(cameraCount),
        destinationPoints_(cameraCount) {}

  void track(const TrackerInput& input,
             const std::shared_ptr<FrameSet>& previous,
             const std::vector<Feature>& previousTracks,
             std::vector<Feature>& tracks,
             api::FrameVisualizationData* payload) override {
    const FrameSet& frameSet = *input.frameSet;
    // Refills `frames_`, which `finishCorners` and the flow runs rely on; entry 0 belongs to slot
    // 0 and entry 1 to slot 1.
    frameSet.getFramesToTrack(frames_);
    Image* image0 = frameSet.images[0].get();
    Image* image1 = frameSet.images[1].get();
    const Image* previous0 = previous->images[0].get();
    QUILLMERE_CHECK(image0 != nullptr && previous0 != nullptr);
    const Frame& frame0 = *frames_.at(0);

    // The ids go with the points by index, so both lists are filled in the same pass over the
    // records.
    trackIds_.clear();
    for (std::vector<cv::Point2f>& points : sourcePoints_) points.clear();
    for (const Feature& feature : previousTracks) {
      trackIds_.push_back(feature.id);
      for (std::size_t camera = 0; camera < cameraCount_; ++camera) {
        // Mono records add their view-1 pixel too, whatever it holds: skipping them would shift
        // the later points away from their records.
        sourcePoints_[camera].push_back(viewPixel(feature, camera));
      }
    }
    std::vector<cv::Point2f>& points0 = destinationPoints_.at(0);
    // `frame0` stands for both ends of the run; the source age of 1 is what tells the prediction
    // that the points come from one frame set earlier.
    runImageFlow(input,
                 {*previous0,
                  *image0,
                  sourcePoints_.at(0),
                  points0,
                  firstStatuses_,
                  frame0,
                  frame0,
                  1,
                  Slot::FIRST},
                 payload);

    if (image1 != nullptr) {
      trackIds_.clear();
      for (const Feature& feature : tracks) trackIds_.push_back(feature.id);
      const Frame& frame1 = *frames_.at(1);
      std::vector<cv::Point2f>& points1 = destinationPoints_.at(1);
      const bool independent = tracker_.independentStereoOpticalFlow;
      if (independent) {
        const Image* previous1 = previous->images[1].get();
        QUILLMERE_CHECK(previous1 != nullptr);
        runImageFlow(input,
                     {*previous1,
                      *image1,
                      sourcePoints_.at(1),
                      points1,
                      secondStatuses_,
                      frame1,
                      frame1,
                      1,
                      Slot::SECOND},
                     payload);
      } else {
        // `points0` was filled by the run above, so that run has to come first. Points that it
        // lost are passed on as well, which keeps the indices aligned.
        runImageFlow(
            input,
            {*image0, *image1, points0, points1, secondStatuses_, frame0, frame1, 0, Slot::SECOND},
            payload);
      }
      if (tracker_.monoTracks) {
        const bool promote = tracker_.mixedTracks && tracker_.promoteMonoTracks;
        // Looks at records that were mono before and have now been followed in both views. With
        // promotion both views become TRACKED_PROMOTED; otherwise the second view is marked FLOW,
        // so the match is not taken as a stereo one. For example, with `mixedTracks` on and
        // `promoteMonoTracks` off, {TRACKED, TRACKED} becomes {TRACKED, FLOW}. This comes before
        // the epipolar check and the copying of records, which therefore see the changed statuses.
        for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
          if (!previousTracks[i].isMono() || firstStatuses_[i] != Status::TRACKED ||
              secondStatuses_[i] != Status::TRACKED) {
            continue;
          }
          if (promote) {
            firstStatuses_[i] = Status::TRACKED_PROMOTED;
            secondStatuses_[i] = Status::TRACKED_PROMOTED;
          } else {
            secondStatuses_[i] = Status::FLOW;
          }
        }
      }
      // Only plain pictures have pixels whose stereo matches the epipolar geometry can judge.
      if (!independent && image0->isPlainImage()) {
        // Judges matches made between the two current images; with independent flow the second
        // points were instead followed in time from the previous slot-1 image.
        checkStereoEpipolar({frame0, frame1, points0, points1, firstStatuses_, secondStatuses_},
                            tracker_.monoTracks,
                            parameters_,
                            payload);
      }
      if (payload != nullptr &&
          parameters_.video.saveStereoEpipolar == odometry::StereoEpipolarVisualization::TRACKED) {
        // Comes before the loop below, which overwrites first statuses, so second-view failures
        // have not yet been copied into the statuses passed here.
        collectEpipolarCurves(points0,
                              points1,
                              frame0,
                              frame1,
                              firstStatuses_,
                              *payload,
                              static_cast<float>(parameters_.odometry.triangulationMinDist));
      }
      // Without mono tracks a record needs both views. A second view that failed hands its status
      // to the first, which keeps the reason for the failure and makes the loop below write the
      // record without a camera for view 1.
      if (!tracker_.monoTracks) {
        for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
          if (Feature::isTracked(firstStatuses_[i]) && !Feature::isTracked(secondStatuses_[i])) {
            firstStatuses_[i] = secondStatuses_[i];
          }
        }
      }
    }

    // View 0's pixel is written even for a lost record, whose status tells that it is lost.
    // `tracks` must have a record for each status, or `at` throws.
    for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
      Feature& feature = tracks.at(i);
      feature.cameras = {0, -1};
      feature.status = {firstStatuses_[i], Status::NONE};
      feature.pixels[0] = {points0[i].x, points0[i].y};
      // When view 0 is lost, view 1 gets camera -1 and status NONE, while its pixel keeps its old
      // value. When view 0 is tracked, a failed view 1 still gets its camera, pixel and failure
      // status.
      if (image1 != nullptr && Feature::isTracked(feature.status[0])) {
        const cv::Point2f& pixel1 = destinationPoints_[1][i];
        feature.cameras[1] = 1;
        feature.status[1] = secondStatuses_[i];
        feature.pixels[1] = {pixel1.x, pixel1.y};
      }
    }
  }

  void detect(const TrackerInput& input,
              const std::vector<Feature>& existingTracks,
              std::vector<Feature>& newFeatures,
              int maskRadius,
              std::size_t wanted,
              api::FrameVisualizationData* payload) override {
    const FrameSet& frameSet = *input.frameSet;
    frameSet.getFramesToTrack(frames_);
    Image* image0 = frameSet.images[0].get();
    Image* image1 = frameSet.images[1].get();
    QUILLMERE_CHECK(image0 != nullptr);

    newFeatures.clear();
    existingPoints_.clear();
    for (const Feature& feature : existingTracks) {
      // Lost records do not mask their surroundings, so a new corner may appear where one of them
      // was.
      if (Feature::isTracked(feature.status[0])) existingPoints_.push_back(viewPixel(feature, 0));
    }
    if (payload != nullptr) payload->detectionMasks.resize(cameraCount_);
    // `finishCorners` reads its corners from this same list rather than from an argument, so they
    // must be put here.
    std::vector<cv::Point2f>& corners = destinationPoints_.at(0);
    // Processed images refine corners one by one, and their stereo matches are found point by
    // point: those steps need only run on the corners up to where the caller's choice is settled.
    // The payload's diagnostics cover every corner.
    auto* processed0 = dynamic_cast<ProcessedImage*>(image0);
    const bool inParts = payload == nullptr && processed0 != nullptr &&
                         (image1 == nullptr || dynamic_cast<ProcessedImage*>(image1) != nullptr);
    if (!inParts) {
      // The whole list is handled in one call, so `wanted` has no influence on this path.
      image0->detect(existingPoints_, maskRadius, corners, payload);
      newFeatures.resize(corners.size());
      finishCorners(image0, image1, 0, corners.size(), newFeatures, payload);
      return;
    }
    // These corners are still unrefined; each part is refined in the loop, just before it is
    // matched.
    processed0->detectUnrefined(existingPoints_, maskRadius, corners, payload);
    newFeatures.resize(corners.size());
    std::size_t done = 0;
    std::size_t stereo = 0;
    while (done < corners.size()) {
      // Without a second image every record is a mono one, taken in order; with one, matches
      // fail now and then, so ask for some more than are still missing.
      const std::size_t missing = wanted - std::min(wanted, stereo);
      // The `min` above keeps the unsigned subtraction from wrapping once `stereo` exceeds
      // `wanted`. A `wanted` of 0 ends the loop at once and leaves `newFeatures` empty.
      if (missing == 0 || (image1 == nullptr && done >= wanted)) break;
      const std::size_t remaining = corners.size() - done;
      std::size_t part = remaining;
      // With 100 corners, `wanted` 40 and a second image, the first part is 40 + 20 = 60. If 30 of
      // those turn out stereo, 10 are missing and 40 corners remain, so the next part is max(15,
      // 16) = 16. Without a second image the first part is 40 and the loop then ends. A part has
      // at least one corner, so the loop moves on.
      if (missing < remaining) {
        part = image1 == nullptr
                   ? missing
                   : std::min(remaining, std::max(missing + missing / 2, kMinMatchingPart));
      }
      const std::size_t end = done + part;
      // Refinement must precede `finishCorners`, which copies the corner positions into the
      // records and matches from them.
      processed0->refineCorners(corners, done, end);
      finishCorners(image0, image1, done, end, newFeatures, nullptr);
      for (std::size_t i = done; i < end; ++i) {
        if (newFeatures[i].isStereo()) ++stereo;
      }
      done = end;
    }
    // Drops the records past the last finished part: they were only allocated, and their corners
    // were never refined or matched.
    newFeatures.resize(done);
  }

 private:
  // Makes records [begin, end) of `newFeatures` from those of the slot-0 image's `corners`
  // (destination list 0), each matched into the slot-1 image when there is one.
  void finishCorners(Image* image0,
                     Image* image1,
                     std::size_t begin,
                     std::size_t end,
                     std::vector<Feature>& newFeatures,
                     api::FrameVisualizationData* payload) {
    const std::vector<cv::Point2f>& allCorners = destinationPoints_.at(0);
    for (std::size_t i = begin; i < end; ++i) {
      Feature& feature = newFeatures[i];
      // Clears the whole record first, so fields not set here have their default values.
      feature = Feature();
      feature.pixels[0] = {allCorners[i].x, allCorners[i].y};
      feature.cameras = {0, -1};
      feature.status = {Status::TRACKED, Status::NONE};
    }
    if (image1 == nullptr) return;
    // The image follows a complete list of points, so the part is copied out. From here on, index
    // k in the corners, matches and statuses belongs to record `begin + k`.
    partCorners_.assign(allCorners.begin() + begin, allCorners.begin() + end);
    const std::vector<cv::Point2f>& corners = partCorners_;
    firstStatuses_.assign(corners.size(), Status::TRACKED);
    const Frame& frame0 = *frames_.at(0);
    const Frame& frame1 = *frames_.at(1);
    std::vector<cv::Point2f>& matches = destinationPoints_.at(1);
    // New corners have no track, so nothing predicts them.
    image1->track(*image0, corners, matches, secondStatuses_, false, -1);
    if (image0->isPlainImage()) {
      checkStereoEpipolar({frame0, frame1, corners, matches, firstStatuses_, secondStatuses_},
                          tracker_.monoTracks,
                          parameters_,
                          payload);
    }
    for (std::size_t k = 0; k < corners.size(); ++k) {
      newFeatures[begin + k].pixels[1] = {matches[k].x, matches[k].y};
      // Without mono tracks a corner that found no match must not count as tracked in view 0
      // either. With mono tracks it keeps its first status and remains usable from one camera.
      if (!tracker_.monoTracks && !Feature::isTracked(secondStatuses_[k])) {
        firstStatuses_[k] = Status::FLOW;
      }
    }
    if (payload != nullptr &&
        parameters_.video.saveStereoEpipolar == odometry::StereoEpipolarVisualization::DETECTED) {
      // Goes by the second view's statuses, unlike the call in `track`, which passes the first
      // view's.
      collectEpipolarCurves(corners,
                            matches,
                            frame0,
                            frame1,
                            secondStatuses_,
                            *payload,
                            static_cast<float>(parameters_.odometry.triangulationMinDist));
    }
    // Runs last because the steps above may still change the statuses. View 1 gets its camera and
    // status only where view 0 is tracked; elsewhere they stay -1 and NONE.
    for (std::size_t k = 0; k < corners.size(); ++k) {
      Feature& feature = newFeatures[begin + k];
      feature.status = {firstStatuses_[k], Status::NONE};
      if (Feature::isTracked(feature.status[0])) {
        feature.cameras[1] = 1;
        feature.status[1] = secondStatuses_[k];
      }
    }
  }

  // Predicts (unless switched off, without a prediction, or into a pre-tracked image, which finds
  // its points by id) and then lets the destination image follow the source points.
  void runImageFlow(const TrackerInput& input,
                    const ImageFlowRun& run,
                    api::FrameVisualizationData* payload) {
    // Both the pointer and the function it points to may be empty; in either case the image
    // searches without a prediction.
    const bool predict = tracker_.predictOpticalFlow && input.predict != nullptr &&
                         static_cast<bool>(*input.predict) && !run.destinationImage.isPretracked();
    if (predict) {
      (*input.predict)(run.sourcePoints,
                       trackIds_,
                       run.sourceFrame,
                       run.destinationFrame,
                       run.sourceAge,
                       0,
                       run.destinationPoints);
      // Has to happen before the image's `track`, which replaces the predictions in the same list
      // with the points it found.
      if (payload != nullptr) recordPredictions(run, *payload);
    }
    run.destinationImage.track(
        run.sourceImage, run.sourcePoints, run.destinationPoints, run.statuses, predict, -1);
  }

  // The mode selects at most one of the two runs: PREDICT records the slot-0 run and
  // PREDICT_STEREO the slot-1 run, also when that one goes forward in time. Other modes record
  // nothing.
  void recordPredictions(const ImageFlowRun& run, api::FrameVisualizationData& payload) const {
    const odometry::OpticalFlowVisualization mode = parameters_.video.saveOpticalFlow;
    std::size_t camera = 0;
    if (run.slot == Slot::FIRST && mode == odometry::OpticalFlowVisualization::PREDICT) {
      camera = run.sourceFrame.getCameraIndex();
    } else if (run.slot == Slot::SECOND &&
               mode == odometry::OpticalFlowVisualization::PREDICT_STEREO) {
      camera = run.destinationFrame.getCameraIndex();
    } else {
      return;
    }
    recordPredictedPoints(payload, camera, trackIds_, run.destinationPoints);
  }

  const TrackerSettings parameters_;
  // Bound to the constructor's argument and not to the copy above, which is why the caller's
  // settings must outlive the tracker.
  const odometry::TrackerFrontEndParameters& tracker_;
  const std::size_t cameraCount_;

  // Scratch, refilled by every call: index i of each list belongs to record i.
  std::vector<Frame*> frames_;
  // Ids for the run at hand: `track` fills it from the previous records for slot 0 and again from
  // `tracks` for slot 1.
  std::vector<std::int32_t> trackIds_;
  std::vector<Status> firstStatuses_;
  std::vector<Status> secondStatuses_;
  // One list per camera.
  std::vector<std::vector<cv::Point2f>> sourcePoints_;
  // In `track` these are the new positions; in `detect` list 0 holds all corners and list 1 the
  // matches of the latest part only.
  std::vector<std::vector<cv::Point2f>> destinationPoints_;
  std::vector<cv::Point2f> existingPoints_;
  // The corners one call of finishCorners matches.
  std::vector<cv::Point2f> partCorners_;
};

}  // namespace

std::unique_ptr<ImageFeatureTracker> ImageFeatureTracker::create(
    std::size_t cameraCount, const TrackerSettings& parameters) {
  return std::make_unique<ImageFeatureTrackerImpl>(cameraCount, parameters);
}

}  // namespace tracker
