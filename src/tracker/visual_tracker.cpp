#include "tracker/visual_tracker.hpp"

#include "codegen/tracker_camera_parameters.hpp"
#include "codegen/tracker_detector_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_optical_flow_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/feature_grid.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/image_feature_tracker.hpp"
#include "tracker/optical_flow_tracker.hpp"
#include "tracker/outlier_rejector.hpp"
#include "tracker/tracker_image.hpp"
#include "tracker/tracker_input.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace tracker {

namespace {

using Status = Feature::Status;

// The detection-mask radius is relativeMaskRadius · min(width, height) · 1.3^e: e falls by 1 for
// every frame set that ends with fewer than `maxTracks` tracks (detect closer to the existing
// ones) and rises by 0.5 for every full one (spread the new ones out), within ±5.
constexpr double kMaskRadiusBase = 1.3;
constexpr double kMaskExponentLimit = 5.0;
constexpr double kMaskExponentShortStep = -1.0;
constexpr double kMaskExponentFullStep = 0.5;
constexpr int kMinMaskRadius = 2;
// Two tracks crowd each other within a quarter of the mask radius, and always within √2 pixels.
constexpr double kCrowdingRadiusFraction2 = 0.0625;
constexpr double kMinCrowdingDistance2 = 2.0;

struct Rectangle {
  int x0;
  int y0;
  int x1;
  int y1;
};

struct ClosePair {
  double distance2;
  std::size_t j;
  std::size_t k;
};

int trackedViews(const Feature& feature) {
  return (Feature::isTracked(feature.status[0]) ? 1 : 0) +
         (Feature::isTracked(feature.status[1]) ? 1 : 0);
}

void cull(Feature& feature) {
  feature.status[0] = Status::CULLED;
  if (feature.status[1] != Status::NONE) feature.status[1] = Status::CULLED;
}

class VisualTrackerImpl final : public VisualTracker {
 public:
  explicit VisualTrackerImpl(const TrackerSettings& parameters)
      : parameters_(parameters), tracker_(parameters.frontEnd), detector_(parameters.detector) {
    if (detector_.maxTracks < 0) {
      throw std::length_error(
          util::format("maxTracks must be 0 or more, got %d", detector_.maxTracks));
    }
    tracks_.reserve(static_cast<std::size_t>(detector_.maxTracks));
  }

  void process(const TrackerInput& input, std::vector<Feature>& output) override {
    QUILLMERE_CHECK(input.frameSet != nullptr && input.framePairs != nullptr);
    const FrameSet& frameSet = *input.frameSet;
    frameSet.getFramesToTrack(framesToTrack_);
    if (!opticalFlowTracker_ && !imageFeatureTracker_) {
      if (frameSet.hasTrackedFrames()) {
        opticalFlowTracker_ = OpticalFlowTracker::create(frameSet, input.framePairs, parameters_);
      } else if (frameSet.hasPretrackedFrames()) {
        imageFeatureTracker_ = ImageFeatureTracker::create(framesToTrack_.size(), parameters_);
      } else {
        return;
      }
    }
    if (previousFrameSet_) {
      trackFrameSet(input, output);
    }
    // Complete before the frame set is handed on, the first one too, which is only kept.
    if (opticalFlowTracker_) opticalFlowTracker_->preparePyramids(frameSet, tracks_);
    previousFrameSet_ = input.frameSet;
  }

  void removeTrack(int id) override { removedTrackIds_.insert(id); }

  void setDebugVisualizer(odometry::DebugVisualizer* visualizer) override {
    debugVisualizer_ = visualizer;
  }

 private:
  void trackFrameSet(const TrackerInput& input, std::vector<Feature>& output) {
    const FrameSet& frameSet = *input.frameSet;
    // Read before any state changes, so that a frame set without frames leaves the tracker as it
    // was.
    const Frame& firstFrame = *framesToTrack_.at(0);
    const int width = firstFrame.getWidth();
    const int height = firstFrame.getHeight();
    if (!outlierRejector_) outlierRejector_ = OutlierRejector::create(parameters_.ransac);
    if (parameters_.video.computeTrackStatistics && !featureGrid_) {
      featureGrid_ = FeatureGrid::create(width, height);
    }

    const int maskRadius = updateMaskRadius(width, height);

    if (!removedTrackIds_.empty()) {
      tracks_.erase(std::remove_if(tracks_.begin(),
                                   tracks_.end(),
                                   [this](const Feature& feature) {
                                     return removedTrackIds_.count(feature.id) > 0;
                                   }),
                    tracks_.end());
      removedTrackIds_.clear();
    }
    previousTracks_ = tracks_;
    for (Feature& feature : tracks_) feature.frameIndex = frameSet.frameIndex;

    api::FrameVisualizationData* payload = frameSet.visualization.get();
    if (payload != nullptr) {
      payload->flowPredictions.resize(framesToTrack_.size());
      for (auto& predictions : payload->flowPredictions) predictions.clear();
    }

    if (opticalFlowTracker_) {
      opticalFlowTracker_->track(input, *previousFrameSet_, previousTracks_, tracks_, payload);
    } else {
      imageFeatureTracker_->track(input, previousFrameSet_, previousTracks_, tracks_, payload);
    }
    checkRegion(tracks_);
    applyRectangularMasks(tracks_, width, height);

    previousFrameSet_->getFramesToTrack(previousFrames_);
    outlierRejector_->process(previousTracks_,
                              tracks_,
                              previousFrames_,
                              framesToTrack_,
                              *input.framePairs,
                              input.posePrior);
    if (payload != nullptr &&
        parameters_.video.saveOpticalFlow != odometry::OpticalFlowVisualization::NONE) {
      payload->flowStarts = previousTracks_;
      payload->flowEnds = tracks_;
    }
    const bool analyze = debugVisualizer_ != nullptr && parameters_.video.analyzeTracker;
    if (analyze) debugVisualizer_->addTrackerFeatures(tracks_);

    // Pre-tracked images report each feature once by id; two of them close together are two
    // distinct features, not a duplicate.
    const Image* image0 = frameSet.images[0].get();
    if (image0 == nullptr || !image0->isPretracked()) cullCrowdedTracks(maskRadius);
    if (tracker_.monoTracks && framesToTrack_.size() > 1) applyMonoQuota();
    removeEndedTracks(frameSet.time);

    output.clear();
    const auto trailLength = static_cast<std::uint64_t>(parameters_.odometry.cameraTrailLength);
    for (Feature& feature : tracks_) {
      feature.age = std::min<std::uint64_t>(feature.age + 1, trailLength);
      output.push_back(feature);
    }

    // Detection is masked around the track list this call started from: the tracks' pixels in the
    // previous frame set, tracks that ended in this call included.
    if (opticalFlowTracker_) {
      opticalFlowTracker_->detect(input, previousTracks_, newFeatures_, maskRadius, payload);
    } else {
      imageFeatureTracker_->detect(
          input, previousTracks_, newFeatures_, maskRadius, wantedDetections(analyze), payload);
    }
    checkRegion(newFeatures_);
    applyRectangularMasks(newFeatures_, width, height);
    acceptNewTracks(frameSet);
    if (analyze) {
      for (Feature& feature : newFeatures_) feature.frameIndex = frameSet.frameIndex;
      debugVisualizer_->addTrackerFeatures(newFeatures_);
    }
    if (payload != nullptr && featureGrid_) {
      payload->trackStatistics = featureGrid_->computeStatistics(frameSet.time);
    }
  }

  // Updates the exponent from the track count the previous call left and returns the radius.
  int updateMaskRadius(int width, int height) {
    const bool full = static_cast<std::int64_t>(tracks_.size()) >= detector_.maxTracks;
    maskExponent_ += full ? kMaskExponentFullStep : kMaskExponentShortStep;
    maskExponent_ = std::clamp(maskExponent_, -kMaskExponentLimit, kMaskExponentLimit);
    const double radius = static_cast<double>(std::min(width, height)) *
                          std::pow(kMaskRadiusBase, maskExponent_) * detector_.relativeMaskRadius;
    return std::max(kMinMaskRadius, static_cast<int>(std::round(radius)));
  }

  // Views outside the detection region, or (with `fisheyeCamera`) where the camera model has no
  // ray, end their track: both statuses become RANGE.
  void checkRegion(std::vector<Feature>& features) const {
    const double part = detector_.partOfImageToDetectFeatures;
    const bool fisheye = parameters_.camera.fisheyeCamera;
    const bool partial = part < 1.0;
    if (!fisheye && !partial) return;
    const double margin = (1.0 - part) * 0.5;
    for (Feature& feature : features) {
      for (std::size_t view = 0; view < 2; ++view) {
        const std::int32_t camera = feature.cameras[view];
        if (camera == -1 || !Feature::isTracked(feature.status[view])) continue;
        const Frame& frame = *framesToTrack_.at(static_cast<std::size_t>(camera));
        const double x = feature.pixels[view][0];
        const double y = feature.pixels[view][1];
        bool fails = false;
        if (fisheye) {
          Eigen::Vector3d ray;
          fails = !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray);
        }
        if (!fails && partial) {
          const double w = frame.getWidth();
          const double h = frame.getHeight();
          fails = !(w * margin <= x && x < w - w * margin && h * margin <= y && y < h - h * margin);
        }
        if (fails) {
          feature.status = {Status::RANGE, Status::RANGE};
          break;
        }
      }
    }
  }

  // Views of the first frame to track inside a `rectangularMasks` rectangle end their track.
  void applyRectangularMasks(std::vector<Feature>& features, int width, int height) {
    if (!rectanglesBuilt_) {
      const std::vector<double>& values = detector_.rectangularMasks;
      for (std::size_t i = 0; i + 4 <= values.size(); i += 4) {
        rectangles_.push_back({static_cast<int>(values[i] * width),
                               static_cast<int>(values[i + 1] * height),
                               static_cast<int>(values[i + 2] * width),
                               static_cast<int>(values[i + 3] * height)});
      }
      rectanglesBuilt_ = true;
    }
    for (const Rectangle& rectangle : rectangles_) {
      for (Feature& feature : features) {
        for (std::size_t view = 0; view < 2; ++view) {
          if (feature.cameras[view] != 0) continue;
          const int x = static_cast<int>(feature.pixels[view][0]);
          const int y = static_cast<int>(feature.pixels[view][1]);
          if (rectangle.x0 <= x && x <= rectangle.x1 && rectangle.y0 <= y && y <= rectangle.y1) {
            feature.status = {Status::MASKED, Status::MASKED};
          }
        }
      }
    }
  }

  // Of two tracks of one camera closer than the crowding distance, the one with fewer tracked
  // views goes, else the younger, else the later one; closest pairs first.
  void cullCrowdedTracks(int maskRadius) {
    const int radius2 = maskRadius * maskRadius;
    const double maxDistance2 =
        std::max(kMinCrowdingDistance2, static_cast<double>(radius2) * kCrowdingRadiusFraction2);
    // Pairs are looked for among the tracks sorted by x, each only as far along as the x gap
    // alone stays within the crowding distance.
    byColumn_.clear();
    for (std::size_t j = 0; j < tracks_.size(); ++j) {
      const Feature& track = tracks_[j];
      // A pixel that is not a number is never close to another.
      if (Feature::isTracked(track.status[0]) && !std::isnan(track.pixels[0][0])) {
        byColumn_.push_back(j);
      }
    }
    std::sort(byColumn_.begin(), byColumn_.end(), [this](std::size_t a, std::size_t b) {
      return tracks_[a].pixels[0][0] < tracks_[b].pixels[0][0];
    });
    closePairs_.clear();
    for (std::size_t first = 0; first < byColumn_.size(); ++first) {
      const float x = tracks_[byColumn_[first]].pixels[0][0];
      for (std::size_t second = first + 1; second < byColumn_.size(); ++second) {
        const double gap = tracks_[byColumn_[second]].pixels[0][0] - x;
        if (gap * gap > maxDistance2) break;
        const std::size_t j = std::min(byColumn_[first], byColumn_[second]);
        const std::size_t k = std::max(byColumn_[first], byColumn_[second]);
        const Feature& a = tracks_[j];
        const Feature& b = tracks_[k];
        if (a.cameras[0] != b.cameras[0]) continue;
        if (a.cameras[1] >= 0 && b.cameras[1] >= 0 && a.cameras[1] != b.cameras[1]) continue;
        const double dx = a.pixels[0][0] - b.pixels[0][0];
        const double dy = a.pixels[0][1] - b.pixels[0][1];
        const double distance2 = dx * dx + dy * dy;
        // Pairs farther apart are never culled; leaving them out keeps the sort small.
        if (distance2 <= maxDistance2) closePairs_.push_back({distance2, j, k});
      }
    }
    // Equal distances in the order of the track list.
    std::sort(closePairs_.begin(), closePairs_.end(), [](const ClosePair& a, const ClosePair& b) {
      return a.distance2 < b.distance2 ||
             (a.distance2 == b.distance2 && (a.j < b.j || (a.j == b.j && a.k < b.k)));
    });
    for (const ClosePair& pair : closePairs_) {
      Feature& a = tracks_[pair.j];
      Feature& b = tracks_[pair.k];
      if (a.status[0] == Status::CULLED || b.status[0] == Status::CULLED) continue;
      const int viewsA = trackedViews(a);
      const int viewsB = trackedViews(b);
      if (viewsB > viewsA) {
        cull(a);
      } else if (viewsA > viewsB) {
        cull(b);
      } else if (a.age < b.age) {
        cull(a);
      } else {
        cull(b);
      }
    }
  }

  // Keeps at most `monoTracksMaxRatio` · `maxTracks` mono tracks, the oldest.
  void applyMonoQuota() {
    monoCandidates_.clear();
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      if (tracks_[i].isMono()) monoCandidates_.emplace_back(tracks_[i].age, i);
    }
    std::stable_sort(monoCandidates_.begin(),
                     monoCandidates_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const int quota = std::max(
        0, static_cast<int>(static_cast<float>(detector_.maxTracks) * tracker_.monoTracksMaxRatio));
    const std::size_t keep = static_cast<std::size_t>(quota);
    if (monoCandidates_.size() <= keep) return;
    const std::size_t excess = monoCandidates_.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
      tracks_[monoCandidates_[i].second].status = {Status::CULLED, Status::CULLED};
    }
  }

  // Erases the tracks whose view 0 is not tracked, keeping the order of the rest. The feature grid
  // counts them as lost unless they were culled, which says nothing about where tracking fails.
  void removeEndedTracks(double time) {
    if (featureGrid_) {
      for (const Feature& feature : tracks_) {
        if (!Feature::isTracked(feature.status[0]) && feature.status[0] != Status::CULLED) {
          featureGrid_->trackLost(feature, time);
        }
      }
    }
    tracks_.erase(std::remove_if(tracks_.begin(),
                                 tracks_.end(),
                                 [](const Feature& feature) {
                                   return !Feature::isTracked(feature.status[0]);
                                 }),
                  tracks_.end());
  }

  // The new tracks acceptNewTracks can take, which is all detection need deliver, unless the
  // region check or the rectangular masks may still drop some of them, or every detection is
  // shown.
  std::size_t wantedDetections(bool analyze) const {
    const bool checked = detector_.partOfImageToDetectFeatures < 1.0 ||
                         parameters_.camera.fisheyeCamera || !rectangles_.empty();
    if (analyze || checked) return std::numeric_limits<std::size_t>::max();
    const std::size_t budget = static_cast<std::size_t>(std::max(0, detector_.maxTracks));
    return budget - std::min(budget, tracks_.size());
  }

  // Appends new detections up to `maxTracks` tracks: with `monoTracks`, stereo ones before mono
  // ones; without, any whose view 0 is tracked (there are no mono ones then).
  void acceptNewTracks(const FrameSet& frameSet) {
    const std::int64_t budget =
        static_cast<std::int64_t>(detector_.maxTracks) - static_cast<std::int64_t>(tracks_.size());
    std::int64_t accepted = 0;
    const auto acceptWhere = [&](auto qualifies) {
      for (Feature& feature : newFeatures_) {
        if (accepted >= budget) return;
        if (!qualifies(feature)) continue;
        feature.id = nextTrackId_++;
        feature.frameIndex = frameSet.frameIndex;
        if (featureGrid_) featureGrid_->addTrack(feature, frameSet.time);
        tracks_.push_back(feature);
        ++accepted;
      }
    };
    if (tracker_.monoTracks) {
      acceptWhere([](const Feature& feature) { return feature.isStereo(); });
      acceptWhere([](const Feature& feature) { return feature.isMono(); });
    } else {
      acceptWhere([](const Feature& feature) { return Feature::isTracked(feature.status[0]); });
    }
  }

  const TrackerSettings parameters_;
  const odometry::TrackerFrontEndParameters& tracker_;
  const odometry::TrackerDetectorParameters& detector_;
  odometry::DebugVisualizer* debugVisualizer_ = nullptr;
  // At most one of the two, made by the first call that can choose.
  std::unique_ptr<OpticalFlowTracker> opticalFlowTracker_;
  std::unique_ptr<ImageFeatureTracker> imageFeatureTracker_;
  std::unique_ptr<OutlierRejector> outlierRejector_;
  std::unique_ptr<FeatureGrid> featureGrid_;
  std::shared_ptr<FrameSet> previousFrameSet_;

  std::vector<Feature> tracks_;
  // `tracks_` as the current call found it, index-aligned with it until ended tracks go.
  std::vector<Feature> previousTracks_;
  std::int32_t nextTrackId_ = 1;
  std::set<int> removedTrackIds_;
  double maskExponent_ = 0.0;
  bool rectanglesBuilt_ = false;
  std::vector<Rectangle> rectangles_;

  // Scratch, emptied and refilled by every call.
  std::vector<Feature> newFeatures_;
  std::vector<Frame*> framesToTrack_;
  std::vector<Frame*> previousFrames_;
  std::vector<std::size_t> byColumn_;  // tracked tracks by their pixel's x
  std::vector<ClosePair> closePairs_;
  std::vector<std::pair<std::uint64_t, std::size_t>> monoCandidates_;
};

}  // namespace

void VisualTracker::checkParameters(const TrackerSettings& parameters) {
  const odometry::TrackerDetectorParameters& detector = parameters.detector;
  const odometry::TrackerOpticalFlowParameters& opticalFlow = parameters.opticalFlow;
  // Without tracks nothing is ever tracked, and the session would give no output.
  if (detector.maxTracks < 1) {
    throw std::runtime_error(
        util::format("maxTracks is %d; it must be at least 1", detector.maxTracks));
  }
  // The optical flow needs a window of at least 3 x 3 pixels.
  if (opticalFlow.pyrLKWindowSize < 3) {
    throw std::runtime_error(
        util::format("pyrLKWindowSize is %d; it must be at least 3", opticalFlow.pyrLKWindowSize));
  }
  if (opticalFlow.subPixWindowSize < 1) {
    throw std::runtime_error(util::format("subPixWindowSize is %d; it must be at least 1",
                                          opticalFlow.subPixWindowSize));
  }
  // FAST compares grey-level differences with it.
  if (detector.fastThreshold < 0 || detector.fastThreshold > 255) {
    throw std::runtime_error(
        util::format("fastThreshold is %d; it must be 0 to 255", detector.fastThreshold));
  }
  if (detector.featureDetector != "FAST" && detector.featureDetector != "GFTT") {
    throw std::runtime_error(util::format("featureDetector is `%s`; use FAST or GFTT",
                                          detector.featureDetector.c_str()));
  }
}

std::unique_ptr<VisualTracker> VisualTracker::create(const TrackerSettings& parameters) {
  return std::make_unique<VisualTrackerImpl>(parameters);
}

}  // namespace tracker
