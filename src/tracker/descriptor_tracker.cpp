/*
 * Follows binary-descriptor keypoints over successive frame sets and reports them as tracks. Each
 * call swaps the keypoint lists, builds new ones, continues the previous lists' tracks into them,
 * adds second views from overlapping cameras, rejects outliers, applies the track limit and
 * reports. The track id stored in a keypoint links the lists to the track map, and the swap
 * carries it into the next call; removing a keypoint therefore stops its track from continuing.
 * The order of the steps matters, since temporal matching needs the overlap marks and stereo
 * matching needs the ids that temporal matching hands out.
 */
#include "tracker/descriptor_tracker.hpp"

#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/bucketed_feature_grid.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "tracker/descriptor_matching.hpp"
#include "tracker/epipolar_curves.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/match_selector.hpp"
#include "tracker/outlier_rejector.hpp"
#include "tracker/seeded_shuffle.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace tracker {
namespace {

using Status = Feature::Status;

// Where the two descriptor widths differ: the frame's input list and what its records hold.
template <std::size_t Bits>
struct DescriptorKind;

template <>
struct DescriptorKind<256> {
  using Input = Descriptor256;
  static const std::vector<Input>& inputs(const Frame& frame) { return frame.descriptors256; }
  // 256-bit inputs carry no scale.
  static float scale(const Input&) { return -1.0f; }
  static std::vector<FeatureDescriptors32>& outputs(TrackerOutput& output) {
    return output.descriptors32;
  }
};

template <>
struct DescriptorKind<512> {
  using Input = Descriptor512;
  static const std::vector<Input>& inputs(const Frame& frame) { return frame.descriptors512; }
  static float scale(const Input& input) { return input.scale; }
  static std::vector<FeatureDescriptors64>& outputs(TrackerOutput& output) {
    return output.descriptors64;
  }
};

// One entry of the track limit: older tracks are kept first.
struct LimitEntry {
  // Starts at 1 when a track opens and grows by one with each temporal match.
  std::uint64_t age;
  std::int32_t id;
};

template <std::size_t Bits>
class DescriptorTrackerImpl final : public DescriptorTracker {
  using Kind = DescriptorKind<Bits>;
  using Keypoint = DescriptorKeypoint<Bits>;
  using Record = BinaryDescriptor<Keypoint::kBytes>;
  using Keypoints = std::vector<std::vector<Keypoint>>;

 public:
  // Keeps a reference to the frame pairs, so the caller's vector must outlive the tracker and keep
  // its length, since pairOrder_ is sized here only. The parameters are copied.
  DescriptorTrackerImpl(const std::vector<FramePairIndex>& framePairs,
                        const TrackerSettings& parameters)
      : parameters_(parameters),
        selector_(MatchSelector::create()),
        framePairs_(framePairs),
        random_(static_cast<std::mt19937::result_type>(parameters.odometry.rngSeed)) {
    pairOrder_.resize(framePairs_.size());
    for (std::size_t i = 0; i < pairOrder_.size(); ++i) pairOrder_[i] = i;
  }

  void track(const std::vector<Frame*>& frames,
             const PredictionFunction& predict,
             int frameIndex,
             TrackerOutput& output,
             api::FrameVisualizationData* visualization,
             double /*time*/) override {
    const odometry::TrackerFrontEndParameters& parameters = parameters_.frontEnd;
    if (visualization != nullptr) {
      visualization->flowPredictions.resize(frames.size());
      for (auto& predictions : visualization->flowPredictions) predictions.clear();
    }
    view0Descriptors_.clear();
    view1Descriptors_.clear();
    // Copied before any step changes the tracks: the outlier stage needs the pixels from before
    // this frame set.
    startOfFrame_ = tracks_;

    buildKeypoints(frames);
    markOverlaps();

    const std::size_t active = activeFrameCount(frames.size());
    // On the first call the swapped-in previous lists are empty, and trackInTime's lookup by frame
    // index would throw.
    if (hasPrevious_) {
      for (std::size_t i = 0; i < active; ++i) {
        trackInTime(i, frames, predict, frameIndex, visualization);
      }
    }
    matchStereo(active, frames, predict, visualization);
    hasPrevious_ = true;

    rejectOutliers(frames, frameIndex, visualization);
    // A negative limit turns culling off, while 0 culls every track seen now whose first view is
    // valid.
    if (parameters.maxDescriptorKeyPoints >= 0) limitTracks(frameIndex);
    if (!rejected_.empty()) {
      // Their keypoints can neither continue a track nor open one in the next frame set.
      for (std::vector<Keypoint>& keypoints : current_) {
        // This shifts the remaining positions, so buckets_ no longer matches current_; the grids
        // are rebuilt before the next matching.
        keypoints.erase(std::remove_if(keypoints.begin(),
                                       keypoints.end(),
                                       [this](const Keypoint& keypoint) {
                                         return rejected_.contains(keypoint.trackId);
                                       }),
                        keypoints.end());
      }
    }

    report(frameIndex, output);
    forgetOldTracks(frameIndex);
  }

  void setDebugVisualizer(odometry::DebugVisualizer* visualizer) override {
    debugVisualizer_ = visualizer;
  }

 private:
  // The current frame set's keypoints and grids; the former current ones become the previous.
  void buildKeypoints(const std::vector<Frame*>& frames) {
    const float cellFraction = parameters_.frontEnd.descriptorRelativeMaxDistance;
    buckets_.resize(frames.size());
    // The old previous lists become the storage of the new current ones, so their memory is
    // reused; each is cleared below.
    std::swap(previous_, current_);
    current_.resize(frames.size());
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      QUILLMERE_CHECK(frames[i] != nullptr && frames[i]->camera);
      const Frame& frame = *frames[i];
      const Camera& camera = *frame.camera;
      const int width = frame.getWidth();
      const int height = frame.getHeight();
      std::vector<Keypoint>& keypoints = current_[i];
      keypoints.clear();
      BucketedFeatures& buckets = buckets_[i];
      buckets.reset(width, height, cellFraction);
      for (const typename Kind::Input& input : Kind::inputs(frame)) {
        // The grid holds pixels of the image rectangle only; a NaN fails here too.
        if (!(input.x >= 0.0f && input.y >= 0.0f && input.x < static_cast<float>(width) &&
              input.y < static_cast<float>(height))) {
          ++dropped;
          continue;
        }
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(input.x, input.y), ray)) continue;
        // Must come before emplace_back: the current size is the position the new keypoint will
        // get, and the matcher uses it to index the list.
        buckets.add(keypoints.size(), input.x, input.y);
        Keypoint& keypoint = keypoints.emplace_back();
        // Counting differing bits does not depend on byte order, and storeDescriptor copies the
        // words back the same way, so the input bytes come out unchanged.
        std::memcpy(keypoint.descriptor.data(), input.descriptor.data(), Keypoint::kBytes);
        keypoint.x = input.x;
        keypoint.y = input.y;
        keypoint.trackId = -1;
        keypoint.scale = Kind::scale(input);
        keypoint.usable = true;
      }
      buckets.rebuildIndex();
    }
    if (dropped > 0 && !warnedDroppedKeypoints_) {
      warnedDroppedKeypoints_ = true;
      util::warn(
          "descriptor tracker dropped %zu keypoints outside their frame's image or not finite "
          "(warned once)\n",
          dropped);
    }
  }

  // Keypoints that a lower-numbered camera also sees become stereo views, never tracks of their
  // own.
  void markOverlaps() {
    for (const FramePairIndex& pair : framePairs_) {
      // Only pairs with first below second are used here; their rectangle lies in the second
      // frame's image. matchStereo takes the pairs of the opposite direction.
      if (pair.first >= pair.second) continue;
      for (Keypoint& keypoint : current_.at(pair.second)) {
        if (keypoint.x >= pair.x0 && keypoint.x < pair.x1 && keypoint.y >= pair.y0 &&
            keypoint.y < pair.y1) {
          keypoint.usable = false;
        }
      }
    }
  }

  // Zero or less means all frames. With 4 frames, a setting of 2 gives 2 and a setting of 6 gives
  // 4 with a warning.
  std::size_t activeFrameCount(std::size_t frameCount) {
    const int requested = parameters_.frontEnd.descriptorTrackerActiveFrameCount;
    if (requested <= 0) return frameCount;
    if (static_cast<std::size_t>(requested) > frameCount) {
      if (!warnedActiveFrameCount_) {
        warnedActiveFrameCount_ = true;
        util::warn(
            "descriptorTrackerActiveFrameCount %d exceeds the %zu descriptor frames, using all "
            "of them (warned once)\n",
            requested,
            frameCount);
      }
      return frameCount;
    }
    return static_cast<std::size_t>(requested);
  }

  // Opens a track for every usable keypoint of frame i's previous list without one, then
  // continues the previous list's tracks into the current list.
  void trackInTime(std::size_t i,
                   const std::vector<Frame*>& frames,
                   const PredictionFunction& predict,
                   int frameIndex,
                   api::FrameVisualizationData* visualization) {
    std::vector<Keypoint>& previous = previous_.at(i);
    std::vector<Keypoint>& current = current_.at(i);
    for (Keypoint& keypoint : previous) {
      // Keypoints inside an overlap are passed over, so the same scene point does not open a
      // second track in the higher-numbered camera.
      if (!keypoint.usable || keypoint.trackId >= 0) continue;
      keypoint.trackId = nextTrackId_++;
      Feature track;
      track.id = keypoint.trackId;
      track.cameras = {static_cast<std::int32_t>(i), -1};
      track.status = {Status::TRACKED, Status::NONE};
      track.pixels[0] = {keypoint.x, keypoint.y};
      track.age = 1;
      track.frameIndex = frameIndex;
      // The descriptor comes from the previous frame set for now; a match below replaces it with
      // the current one.
      storeDescriptor(0, keypoint, tracks_.emplace(track.id, track).first->second);
    }

    const Frame& frame = *frames[i];
    // The same frame serves as query and target because both lists come from one camera; the equal
    // camera indices make this a temporal pass.
    match({previous,
           current,
           buckets_[i],
           frame,
           frame,
           1,
           0,
           tracks_,
           predict,
           *selector_,
           parameters_,
           odometry::OpticalFlowVisualization::PREDICT,
           visualization});
    for (const DescriptorMatch& found : matches_) {
      Keypoint& target = current[found.targetIndex];
      target.trackId = previous[found.queryIndex].trackId;
      Feature& track = liveTrack(target.trackId);
      ++track.age;
      // The second view lasts for one frame set only and has to be found again by matchStereo.
      // cameras[1] stays, so the search accepts only the same partner camera as before.
      track.status = {Status::TRACKED, Status::NONE};
      track.pixels[0] = {target.x, target.y};
      track.pixels[1] = {-1.0f, -1.0f};
      track.frameIndex = frameIndex;
      storeDescriptor(0, target, track);
    }
  }

  // Gives tracks of lower-numbered active frames their view in an overlapping frame, the pairs in
  // a fresh random order.
  void matchStereo(std::size_t active,
                   const std::vector<Frame*>& frames,
                   const PredictionFunction& predict,
                   api::FrameVisualizationData* visualization) {
    // The first pair to match a track fixes its partner camera and claims the target keypoint, so
    // a fixed order would favour the same pairs each time. The shuffle works on the last order,
    // not on a sorted one.
    seededShuffle(pairOrder_, random_);
    for (const std::size_t p : pairOrder_) {
      const FramePairIndex& pair = framePairs_[p];
      // The active limit applies to the query frame alone: with one active frame of two, frame 1
      // opens no tracks in time but still gives second views to tracks of frame 0.
      if (!(pair.second < pair.first && pair.second < active)) continue;
      const std::vector<Keypoint>& query = current_.at(pair.second);
      std::vector<Keypoint>& target = current_.at(pair.first);
      const Frame& queryFrame = *frames.at(pair.second);
      const Frame& targetFrame = *frames.at(pair.first);
      match({query,
             target,
             buckets_.at(pair.first),
             queryFrame,
             targetFrame,
             0,
             0,
             tracks_,
             predict,
             *selector_,
             parameters_,
             odometry::OpticalFlowVisualization::PREDICT_STEREO,
             visualization});
      for (const DescriptorMatch& found : matches_) {
        Keypoint& partner = target[found.targetIndex];
        partner.trackId = query[found.queryIndex].trackId;
        Feature& track = liveTrack(partner.trackId);
        track.cameras[1] = static_cast<std::int32_t>(pair.first);
        track.status[1] = Status::TRACKED;
        track.pixels[1] = {partner.x, partner.y};
        storeDescriptor(1, partner, track);
      }
      // Drawn from matches_ while it still holds this pair's result; the next pair overwrites it.
      if (visualization != nullptr &&
          parameters_.video.saveStereoEpipolar == odometry::StereoEpipolarVisualization::TRACKED &&
          pair.first == 1 && pair.second == 0) {
        epipolarPixelsA_.clear();
        epipolarPixelsB_.clear();
        for (const DescriptorMatch& found : matches_) {
          epipolarPixelsA_.emplace_back(query[found.queryIndex].x, query[found.queryIndex].y);
          epipolarPixelsB_.emplace_back(target[found.targetIndex].x, target[found.targetIndex].y);
        }
        collectEpipolarCurves(epipolarPixelsA_,
                              epipolarPixelsB_,
                              queryFrame,
                              targetFrame,
                              {},
                              *visualization,
                              static_cast<float>(parameters_.odometry.triangulationMinDist));
      }
    }
  }

  // Each call replaces matches_, so callers must use the result before matching again.
  void match(const DescriptorMatchRequest<Bits>& request) {
    matchDescriptors(request, matches_, scratch_);
  }

  // Verifies the tracks seen now that were live in the previous frame set against the camera
  // motion; a rejected view gets RANSAC.
  void rejectOutliers(const std::vector<Frame*>& frames,
                      int frameIndex,
                      api::FrameVisualizationData* visualization) {
    if (!outlierRejector_) outlierRejector_ = OutlierRejector::create(parameters_.ransac);
    previousList_.clear();
    currentList_.clear();
    for (const auto& [id, track] : tracks_) {
      if (track.frameIndex < frameIndex) continue;
      const auto before = startOfFrame_.find(id);
      // Leaves out tracks opened in this call, and tracks with a gap: at frame index 10, the
      // earlier state must be from index 9 or later.
      if (before == startOfFrame_.end() || before->second.frameIndex < frameIndex - 1) continue;
      // Both lists grow together, so equal positions hold the same track before and now.
      currentList_.push_back(track);
      previousList_.push_back(before->second);
    }
    outlierRejector_->process(previousList_, currentList_, frames, frames, framePairs_, nullptr);

    rejected_.clear();
    // The lists hold copies, so a rejection has to be carried back into tracks_.
    for (const Feature& verified : currentList_) {
      for (int v = 0; v < 2; ++v) {
        if (verified.status[v] != Status::RANSAC) continue;
        liveTrack(verified.id).status[v] = Status::RANSAC;
        // One rejected view is enough to stop the track from continuing, though report still
        // outputs it when only the second view failed.
        rejected_.insert(verified.id);
      }
    }
    if (visualization != nullptr &&
        parameters_.video.saveOpticalFlow != odometry::OpticalFlowVisualization::NONE) {
      visualization->flowStarts = previousList_;
      visualization->flowEnds = currentList_;
    }
  }

  // Culls the youngest single-view tracks beyond the single-view share, then the youngest
  // two-view tracks beyond the total.
  void limitTracks(int frameIndex) {
    const int maxTracks = parameters_.frontEnd.maxDescriptorKeyPoints;
    singleViewLimit_.clear();
    twoViewLimit_.clear();
    for (const auto& [id, track] : tracks_) {
      if (track.frameIndex < frameIndex || !Feature::isTracked(track.status[0])) continue;
      (Feature::isTracked(track.status[1]) ? twoViewLimit_ : singleViewLimit_)
          .push_back({track.age, id});
    }
    const int singleViewCount = static_cast<int>(singleViewLimit_.size());
    const int twoViewCount = static_cast<int>(twoViewLimit_.size());
    // With a limit of 100 and a ratio of 0.5, at most 50 single-view tracks stay; the cast drops
    // any fraction.
    const int singleViewMax =
        static_cast<int>(static_cast<float>(maxTracks) * parameters_.frontEnd.monoTracksMaxRatio);
    const int singleViewExcess = singleViewCount - singleViewMax;
    if (singleViewExcess > 0) cull(singleViewLimit_, singleViewExcess);
    // Subtracts the single-view tracks already culled. With a limit of 100, 80 single-view tracks,
    // 30 of them excess, and 60 two-view tracks, 60 + 80 - 30 - 100 leaves 10 to cull. The clamp
    // matters when single-view tracks are below their share: a negative excess would otherwise be
    // added to the total.
    const int twoViewExcess =
        twoViewCount + singleViewCount - std::max(singleViewExcess, 0) - maxTracks;
    if (twoViewExcess > 0) cull(twoViewLimit_, twoViewExcess);
  }

  // Culls `count` of `entries` (at most all), youngest first; the shuffle makes the choice among
  // equally old ones random but seeded.
  void cull(std::vector<LimitEntry>& entries, int count) {
    seededShuffle(entries, random_);
    std::stable_sort(entries.begin(), entries.end(), [](const LimitEntry& a, const LimitEntry& b) {
      return a.age < b.age;
    });
    // A ratio above 1 can let the single-view tracks alone exceed the limit, and then the count
    // can be larger than the two-view list.
    const std::size_t culled = std::min(entries.size(), static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < culled; ++k) {
      liveTrack(entries[k].id).status = {Status::CULLED, Status::CULLED};
      rejected_.insert(entries[k].id);
    }
  }

  void report(int frameIndex, TrackerOutput& output) {
    const bool analyze = debugVisualizer_ != nullptr && parameters_.video.analyzeTracker;
    output.features.clear();
    output.descriptors32.clear();
    output.descriptors64.clear();
    auto& descriptors = Kind::outputs(output);
    currentList_.clear();
    for (const auto& [id, track] : tracks_) {
      if (track.frameIndex < frameIndex) continue;
      // Taken before the status test, so the visualizer also sees rejected and culled tracks.
      if (analyze) currentList_.push_back(track);
      if (!Feature::isTracked(track.status[0])) continue;
      output.features.push_back(track);
      // One record per feature, in the same order, even if a view has no descriptor; that view
      // then keeps its default content.
      auto& entry = descriptors.emplace_back();
      const auto view0 = view0Descriptors_.find(id);
      if (view0 != view0Descriptors_.end()) entry.views[0] = view0->second;
      const auto view1 = view1Descriptors_.find(id);
      if (view1 != view1Descriptors_.end()) entry.views[1] = view1->second;
    }
    if (analyze) debugVisualizer_->addTrackerFeatures(currentList_);
  }

  void forgetOldTracks(int frameIndex) {
    const std::int64_t trailLength = parameters_.odometry.cameraTrailLength;
    // With a trail length of 20 at frame index 100, a track last seen at 80 stays and one from 79
    // goes. The 64-bit difference cannot overflow.
    absl::erase_if(tracks_, [&](const auto& entry) {
      return static_cast<std::int64_t>(frameIndex) - entry.second.frameIndex > trailLength;
    });
  }

  // The descriptor of `view` of `track` in this frame set, from the keypoint that gave the view.
  // Only a valid view keeps one.
  void storeDescriptor(int view, const Keypoint& keypoint, const Feature& track) {
    // Callers must set the view's status before calling, or the descriptor is not stored.
    if (!Feature::isTracked(track.status[view])) return;
    Record& record = (view == 0 ? view0Descriptors_ : view1Descriptors_)[track.id];
    // A scale that is not positive, such as the -1 of 256-bit input, is written as 1.
    record.values = {0.0f, 0.0f, 0.0f, keypoint.scale > 0.0f ? keypoint.scale : 1.0f, -1.0f};
    std::memcpy(record.bytes.data(), keypoint.descriptor.data(), Keypoint::kBytes);
  }

  // A track that a keypoint of this frame set carries: it is live until forgotten at the end.
  Feature& liveTrack(std::int32_t id) {
    // The returned reference is short-lived: inserting into or erasing from the map can move its
    // entries.
    const auto found = tracks_.find(id);
    QUILLMERE_CHECK(found != tracks_.end());
    return found->second;
  }

  const TrackerSettings parameters_;
  std::unique_ptr<OutlierRejector> outlierRejector_;
  std::unique_ptr<MatchSelector> selector_;
  const std::vector<FramePairIndex>& framePairs_;
  // Positions in framePairs_ in the order of this frame set's stereo passes.
  std::vector<std::size_t> pairOrder_;
  // Drives both the pair order and the culling, so an extra draw in one changes the later results
  // of the other.
  std::mt19937 random_;
  // Per frame, the keypoints of the previous and of the current frame set.
  Keypoints previous_;
  Keypoints current_;
  bool hasPrevious_ = false;
  std::vector<BucketedFeatures> buckets_;
  // Ids start at 1, which keeps them apart from the -1 of keypoints without a track.
  std::int32_t nextTrackId_ = 1;
  absl::btree_map<std::int32_t, Feature> tracks_;
  absl::btree_map<std::int32_t, Feature> startOfFrame_;
  // Filled anew in each call, by track id; a track not seen now has no entry.
  absl::btree_map<std::int32_t, Record> view0Descriptors_;
  absl::btree_map<std::int32_t, Record> view1Descriptors_;
  // Tracks removed in this frame set by the outlier stage or the limit.
  absl::flat_hash_set<std::int32_t> rejected_;
  DescriptorMatchScratch scratch_;
  std::vector<DescriptorMatch> matches_;
  std::vector<Feature> previousList_;
  std::vector<Feature> currentList_;
  std::vector<LimitEntry> singleViewLimit_;
  std::vector<LimitEntry> twoViewLimit_;
  std::vector<cv::Point2f> epipolarPixelsA_;
  std::vector<cv::Point2f> epipolarPixelsB_;
  odometry::DebugVisualizer* debugVisualizer_ = nullptr;
  bool warnedDroppedKeypoints_ = false;
  bool warnedActiveFrameCount_ = false;
};

}  // namespace

// The width becomes a template argument here, so the choice is made once per tracker and not per
// keypoint.
std::unique_ptr<DescriptorTracker> DescriptorTracker::create(
    FrameDescriptorKind kind,
    const std::vector<FramePairIndex>& framePairs,
    const TrackerSettings& parameters) {
  switch (kind) {
    case FrameDescriptorKind::BITS_256:
      return std::make_unique<DescriptorTrackerImpl<256>>(framePairs, parameters);
    case FrameDescriptorKind::BITS_512:
      return std::make_unique<DescriptorTrackerImpl<512>>(framePairs, parameters);
    default:
      util::fatal("Unknown FrameDescriptorKind.");
  }
}

}  // namespace tracker
