/*
 * Extracts ORB features from the primary image of a pending key frame and ties them to the map.
 * With two images and stereo enabled, features are triangulated between the cameras, those outside
 * the overlap are matched to local map points, and odometry tracks then take over the descriptors
 * of nearby features. With one camera, tracks are paired first and the features are then
 * triangulated against those kept from the last call. A linked key frame finally has its untracked
 * observations matched against the local map. The passes share scratch lists and change the map as
 * they go, so their order matters.
 */
#include "slam/key_frame_feature_stage.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/key_frame_cameras.hpp"
#include "slam/key_frame_matcher.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/key_frame_source.hpp"
#include "slam/key_frame_step.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "slam/orb_descriptor.hpp"
#include "slam/orb_extractor.hpp"
#include "slam/orb_matcher.hpp"
#include "tracker/binary_descriptor.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace slam {

namespace {

// Debug image kinds of the stage.
constexpr int kPyramidImage = 0;
constexpr int kFeaturesImage = 1;
constexpr int kTriangulationImage = 2;
constexpr int kMatchesImage = 3;

// Below this distance a view direction has no meaningful length to divide by.
constexpr float kMinViewDistance = 1e-6f;

class KeyFrameFeatureStageImpl final : public KeyFrameFeatureStage {
 public:
  KeyFrameFeatureStageImpl(std::int32_t& nextMapPointId,
                           const tracker::FrameSet& firstFrameSet,
                           const odometry::SlamMapParameters& slam,
                           const odometry::SlamFeatureParameters& features,
                           const tracker::TrackerSettings& tracker,
                           DebugPublisher* debugPublisher)
      : useStereo_(tracker.stereo.useStereo),
        featureParameters_(features),
        debugPublisher_(debugPublisher),
        orbMatcher_(OrbMatcher::create(features)),
        keyFrameMatcher_(KeyFrameMatcher::create(features)),
        mapSearch_(MapSearch::create()) {
    firstFrameSet.getFramesToTrack(framesToTrack_);
    // Read before the check for descriptor frames, so a frame set without frames to track throws
    // even when the stage would have nothing to do.
    const tracker::Frame& first = *framesToTrack_.at(0);
    // The extractor and the triangulator are made together or both stay null; null is what makes
    // process return at once.
    if (!firstFrameSet.hasDescriptorFrames() && features.maxKeypoints != 0) {
      triangulator_ =
          KeyFramePointTriangulator::create(firstFrameSet, nextMapPointId, slam, features, tracker);
      extractor_ =
          orbMatcher_->createExtractor(first.getWidth(), first.getHeight(), tracker.detector);
    }
  }

  bool process(Map& map,
               KeyFrame& keyFrame,
               const KeyFrameSource& source,
               const KeyFrameCameras& cameras,
               const KeyFrameStep& step) override {
    const tracker::FrameSet& frameSet = source.frameSet;
    const std::vector<tracker::Feature>* tracks = source.tracks;
    const IdMap& trackToMapPoint = source.trackToMapPoint;
    const IdMap& mapPointToTrack = source.mapPointToTrack;
    const Camera& camera = cameras.camera;
    const float focalLength = cameras.focalLength;
    const std::int32_t secondCameraId = cameras.secondCameraId;
    const bool linked = step.linked;
    const util::RigidPose& relativePose = step.relativePose;
    if (!extractor_ || !triangulator_) return false;

    const util::Bitmap* image = getImageData(frameSet, framesToTrack_, 0);
    const std::size_t imageCount = getImageCount(frameSet, framesToTrack_);
    // The swap at the end of the last call left an older feature list here. Without the clear, a
    // step that has no image would treat those features as its own.
    features_.clear();
    if (image != nullptr) {
      extractor_->extract(image->asMat(), features_);
      if (debugPublisher_ != nullptr) {
        if (debugPublisher_->wants(kFeaturesImage)) {
          debugPublisher_->publishImage(kFeaturesImage,
                                        orbMatcher_->featuresDebugImage(image->asMat(), features_));
        }
        if (debugPublisher_->wants(kPyramidImage)) {
          debugPublisher_->publishImage(kPyramidImage, extractor_->pyramidDebugImage());
        }
      }
    }

    bool triangulated = false;
    // Both conditions are needed: a second image with stereo switched off still goes through the
    // one-camera branch.
    if (imageCount > 1 && useStereo_) {
      // The result is settled here, before tracks are paired. It stays true even if pairing then
      // removes the map points that triangulation made.
      triangulated = triangulator_->triangulateTrackedFeatures(map,
                                                               frameSet,
                                                               camera,
                                                               map.camera(secondCameraId),
                                                               features_,
                                                               focalLength,
                                                               nonOverlapFeatures_,
                                                               featureMapPoints_,
                                                               keyFrame) > 0;
      if (featureParameters_.matchNonStereoOverlapKeyPoints) {
        matchNonOverlapFeatures(map, keyFrame, camera);
      }
      if (image != nullptr && wantsImage(kTriangulationImage)) {
        const util::Bitmap* second = getImageData(frameSet, framesToTrack_, 1);
        const cv::Mat secondImage = second != nullptr ? second->asMat() : cv::Mat();
        debugPublisher_->publishImage(
            kTriangulationImage,
            triangulator_->debugImage(image->asMat(), second != nullptr ? &secondImage : nullptr));
      }
      // Runs after triangulation because pairing looks up the map point of each chosen feature in
      // featureMapPoints_ and removes that point from the map.
      if (tracks != nullptr) {
        pairTracksWithFeatures(map, keyFrame, frameSet, *tracks, trackToMapPoint, true);
      }
      // Empties the list before the swap below, so that previousFeatures_ is empty after a stereo
      // step. A following one-camera step then skips matching instead of using features that were
      // already triangulated here.
      features_.clear();
    } else {
      featureMapPoints_.clear();
      if (tracks != nullptr) {
        pairTracksWithFeatures(map, keyFrame, frameSet, *tracks, trackToMapPoint, false);
      }
      // Empty on the first call, after a stereo step and after a step without image or features.
      // Nothing can be triangulated then, but this call's features are still kept for the next
      // one.
      if (!previousFeatures_.empty()) {
        orbMatcher_->matchBruteForce(previousFeatures_, features_, matches_);
        triangulated = triangulator_->triangulateMatchedFeatures(map,
                                                                 camera,
                                                                 matches_,
                                                                 previousFeatures_,
                                                                 features_,
                                                                 focalLength,
                                                                 relativePose,
                                                                 keyFrame) > 0;
        if (image != nullptr && wantsImage(kTriangulationImage)) {
          debugPublisher_->publishImage(kTriangulationImage,
                                        triangulator_->debugImage(image->asMat(), nullptr));
        }
      }
    }
    // Hands this call's features to the next call without copying them. The older list that lands
    // in features_ is only storage to reuse.
    std::swap(features_, previousFeatures_);

    if (linked) {
      reassociate(map, keyFrame, camera, mapPointToTrack);
      if (image != nullptr && wantsImage(kMatchesImage)) {
        debugPublisher_->publishImage(kMatchesImage, keyFrameMatcher_->debugImage(image->asMat()));
      }
    }
    return triangulated;
  }

 private:
  // Asked before a debug image is drawn, so the drawing costs nothing when there is no publisher
  // or it does not want that kind.
  bool wantsImage(int kind) const {
    return debugPublisher_ != nullptr && debugPublisher_->wants(kind);
  }

  // The map points around the key frame's predecessor (the key frame itself when it has none).
  void collectLocalMapPoints(const Map& map, const KeyFrame& keyFrame, bool includeOwnMapPoints) {
    localMapPoints_.clear();
    const KeyFrame& around = keyFrame.previous != nullptr ? *keyFrame.previous : keyFrame;
    mapSearch_->forEachLocalMapPoint(
        map,
        around,
        [this](std::int32_t id) { localMapPoints_.push_back(id); },
        includeOwnMapPoints,
        1);
  }

  // One-to-one: a feature observes at most one map point and a map point is observed once, by
  // the nearest feature.
  const std::vector<cv::DMatch>& matchLocalMapPoints(const Map& map,
                                                     const KeyFrame& keyFrame,
                                                     const Camera& camera) {
    const std::int32_t keyFrameId = keyFrame.id;
    return keyFrameMatcher_->match(
        map,
        keyFrame,
        camera,
        localMapPoints_,
        candidates_,
        [&map, keyFrameId](const MapPoint& mapPoint) {
          // Leaves out map points the key frame already observes, so a match cannot give it a
          // second observation of one. For reassociate this also keeps an observation from simply
          // matching its own map point.
          return !map.hasObservation(keyFrameId, mapPoint.id);
        },
        true);
  }

  // Features outside the stereo overlap, which made no map points, become observations of the
  // local map points they show.
  void matchNonOverlapFeatures(Map& map, KeyFrame& keyFrame, const Camera& camera) {
    candidates_.clear();
    candidateRecords_.clear();
    // One record is made per descriptor, not per feature. These features have no triangulated
    // position, so the record holds zeros where pairTracksWithFeatures stores a view direction.
    for (const OrbPoint& point : nonOverlapFeatures_) {
      for (const OrbDescriptor& descriptor : point.descriptors) {
        tracker::BinaryDescriptor32 record;
        record.values = {0.0f, 0.0f, 0.0f, 0.0f, -1.0f};
        record.bytes = descriptor.bytes;
        candidateRecords_.push_back(record);
      }
    }
    // The records are all in place before the candidates refer to them.
    std::size_t record = 0;
    // Walks the features in the same order as the loop above, so the running index finds the right
    // record: a feature with two descriptors takes records 0 and 1, the next feature starts at 2.
    // The id is -1 because these candidates have no map point yet.
    for (const OrbPoint& point : nonOverlapFeatures_) {
      for (std::size_t k = 0; k < point.descriptors.size(); ++k) {
        candidates_.push_back(
            {point.x, point.y, -1, MapPointDescriptor(candidateRecords_[record++])});
      }
    }

    collectLocalMapPoints(map, keyFrame, false);
    for (const cv::DMatch& match : matchLocalMapPoints(map, keyFrame, camera)) {
      const MatchFeature& candidate = candidates_.at(static_cast<std::size_t>(match.queryIdx));
      // The matcher's trainIdx carries the map point's id, not a position in localMapPoints_,
      // while queryIdx is a position in candidates_.
      const std::int32_t mapPointId = match.trainIdx;
      Observation& observation = map.addObservation(keyFrame.id, mapPointId);
      observation.depth = -1.0f;
      observation.stereoDepth = false;
      Eigen::Vector2f slamPixel;
      // Key points are stored in SLAM pixels, so the image position must be converted. When that
      // fails the new observation is taken out again; left in without a key point, it would make
      // keyPoints.at(0) in reassociate throw.
      if (camera.model->fromImagePixel(Eigen::Vector2f(candidate.x, candidate.y), slamPixel)) {
        observation.keyPoints.push_back({camera.id, slamPixel.x(), slamPixel.y()});
      } else {
        map.removeObservation(keyFrame.id, mapPointId);
      }
    }
  }

  // Each odometry track whose map point the key frame observes takes over the descriptors of the
  // nearest unpaired full-resolution feature within `vioKeyPointMatchThresholdPixels`. With stereo
  // the feature's own triangulated map point hands its descriptors over and goes; with one camera
  // the descriptors are made for the track's map point as seen from the key frame.
  void pairTracksWithFeatures(Map& map,
                              const KeyFrame& keyFrame,
                              const tracker::FrameSet& frameSet,
                              const std::vector<tracker::Feature>& tracks,
                              const IdMap& trackToMapPoint,
                              bool stereo) {
    // A negative threshold turns pairing off. It has to be caught here because
    // nearestUnpairedFeature squares the value, so -3 would otherwise act like 3.
    if (featureParameters_.vioKeyPointMatchThresholdPixels < 0.0f) return;
    usedFeatures_.assign(features_.size(), 0);
    const double focalLength = getFrameCamera(frameSet, framesToTrack_, 0)->getFocalLength();

    for (const tracker::Feature& track : tracks) {
      // Written as a negated comparison so that a NaN depth is rejected along with zero and
      // negative ones. The track's first camera must be 0 because the features come from the
      // primary image, and pixels[0] is compared with them.
      if (!(track.depth > 0.0f) || track.cameras[0] != 0) continue;
      const auto mapped = trackToMapPoint.find(track.id);
      if (mapped == trackToMapPoint.end()) continue;
      const std::int32_t mapPointId = mapped->second;
      if (!map.hasObservation(keyFrame.id, mapPointId)) continue;

      const std::size_t nearest = nearestUnpairedFeature(track.pixels[0][0], track.pixels[0][1]);
      if (nearest == features_.size()) continue;
      // Each feature serves one track at most, and the earlier track in the list wins. With stereo
      // this also prevents a second track from asking for the descriptors of a map point that was
      // removed below.
      usedFeatures_[nearest] = 1;

      if (stereo) {
        const std::int32_t featurePoint = featureMapPoints_.at(nearest);
        // The records are copied out first, so the walk over the map's descriptors has ended
        // before addDescriptor32 changes the map. Descriptors without a 32-byte record are passed
        // over.
        descriptorCopies_.clear();
        for (const MapPointDescriptor descriptor : map.descriptors(featurePoint)) {
          if (descriptor.record32() != nullptr) descriptorCopies_.push_back(*descriptor.record32());
        }
        for (const tracker::BinaryDescriptor32& record : descriptorCopies_) {
          map.addDescriptor32(mapPointId, record);
        }
        map.removeMapPoint(featurePoint, true);
      } else {
        // The difference of the two positions is not rotated into the camera, so the stored view
        // direction is in map axes. The depth written below is the straight-line distance, not the
        // distance along the optical axis.
        const Eigen::Vector3f direction =
            (map.mapPoint(mapPointId, true).position - keyFrame.pose.position).cast<float>();
        const float distance = direction.norm();
        map.observation(keyFrame.id, mapPointId).depth = distance;
        const Eigen::Vector3f unit = direction / std::max(distance, kMinViewDistance);
        const double scaleFactor = featureParameters_.orbScaleFactor;
        for (const OrbDescriptor& descriptor : features_[nearest].descriptors) {
          tracker::BinaryDescriptor32 record;
          // The last value is the natural logarithm of the map size one pixel covers at the
          // descriptor's pyramid level. With a scale factor of 1.2, level 2, distance 4 and focal
          // length 400 it is log(1.44 * 4 / 400) = log(0.0144), about -4.24.
          record.values = {unit.x(),
                           unit.y(),
                           unit.z(),
                           0.0f,
                           static_cast<float>(std::log(std::pow(scaleFactor, descriptor.level) *
                                                       distance / focalLength))};
          record.bytes = descriptor.bytes;
          map.addDescriptor32(mapPointId, record);
        }
      }
    }
  }

  // Index of the unpaired feature first found at full resolution that lies nearest to (x, y) and
  // strictly within the threshold (the earlier of equal distances); features_.size() when none.
  std::size_t nearestUnpairedFeature(float x, float y) const {
    const float threshold = featureParameters_.vioKeyPointMatchThresholdPixels;
    float best = std::numeric_limits<float>::infinity();
    std::size_t nearest = features_.size();
    for (std::size_t i = 0; i < features_.size(); ++i) {
      // The level of the first descriptor decides for the whole feature. A feature without
      // descriptors would make at(0) throw.
      if (usedFeatures_[i] != 0 || features_[i].descriptors.at(0).level != 0) continue;
      const double dx = static_cast<double>(features_[i].x) - x;
      const double dy = static_cast<double>(features_[i].y) - y;
      const auto distance = static_cast<float>(dx * dx + dy * dy);
      if (distance < best) {
        best = distance;
        nearest = i;
      }
    }
    // Both sides are squared distances. With a threshold of 3, an offset of (2, 2) gives 8 < 9 and
    // pairs, while (3, 0) gives 9 and does not; a threshold of 0 pairs nothing. Without a usable
    // feature, best is still infinite and the size is returned.
    return best < threshold * threshold ? nearest : features_.size();
  }

  // The key frame's observations that no odometry track holds are matched against the local map;
  // an observation of a map point only this key frame sees moves onto the map point it matches.
  void reassociate(Map& map,
                   const KeyFrame& keyFrame,
                   const Camera& camera,
                   const IdMap& mapPointToTrack) {
    candidates_.clear();
    for (const Observation& observation : map.keyFrameObservations(keyFrame.id)) {
      // A map point held by an odometry track keeps its observation, so the link between track and
      // map point stays valid.
      if (mapPointToTrack.contains(observation.mapPointId)) continue;
      const KeyPoint& keyPoint = observation.keyPoints.at(0);
      Eigen::Vector2f pixel;
      if (!camera.model->toImagePixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) continue;
      // Each descriptor becomes a candidate of its own at the same pixel, so one observation can
      // appear several times in the match result.
      for (const MapPointDescriptor descriptor : map.descriptors(observation.mapPointId)) {
        candidates_.push_back({pixel.x(), pixel.y(), observation.mapPointId, descriptor});
      }
    }

    // Gathered anew even if matchNonOverlapFeatures did so in this call, since pairing may have
    // removed map points from the map in between.
    collectLocalMapPoints(map, keyFrame, true);
    for (const cv::DMatch& match : matchLocalMapPoints(map, keyFrame, camera)) {
      const std::int32_t own = candidates_.at(static_cast<std::size_t>(match.queryIdx)).mapPointId;
      const std::int32_t target = match.trainIdx;
      // The observation may already be gone: if map point 12 has two descriptors that match points
      // 40 and 57, the first match moves it to 40 and the second must be skipped. A point seen by
      // two or more key frames is kept, because the other observations still rely on it.
      if (target == own || !map.hasObservation(keyFrame.id, own) || map.observerCount(own) >= 2) {
        continue;
      }
      // Works on a copy, since adding and removing observations changes the map underneath. The id
      // must be set in the copy because the assignment below overwrites the whole new observation,
      // including its map point id.
      Observation moved = map.observation(keyFrame.id, own);
      moved.mapPointId = target;
      map.addObservation(keyFrame.id, target) = std::move(moved);
      map.removeObservation(keyFrame.id, own);
    }
  }

  const bool useStereo_;
  const odometry::SlamFeatureParameters& featureParameters_;
  DebugPublisher* const debugPublisher_;
  const std::unique_ptr<OrbMatcher> orbMatcher_;
  const std::unique_ptr<KeyFrameMatcher> keyFrameMatcher_;
  std::unique_ptr<OrbExtractor> extractor_;
  const std::unique_ptr<MapSearch> mapSearch_;
  std::unique_ptr<KeyFramePointTriangulator> triangulator_;

  // Features of the last one-camera call, carried over to be matched with the next image.
  std::vector<OrbPoint> previousFeatures_;
  std::vector<tracker::Frame*> framesToTrack_;
  std::vector<std::int32_t> localMapPoints_;
  // Backs the descriptors that matchNonOverlapFeatures puts into candidates_. It must not grow or
  // be cleared while those candidates are in use.
  std::vector<tracker::BinaryDescriptor32> candidateRecords_;
  // Runs parallel to features_ in the stereo branch: entry i is the map point triangulated from
  // feature i. The one-camera branch leaves it empty.
  std::vector<std::int32_t> featureMapPoints_;
  std::vector<OrbPoint> features_;
  std::vector<OrbPoint> nonOverlapFeatures_;
  // Filled by matchNonOverlapFeatures and again by reassociate. Match results index into it, so it
  // must stay unchanged until they have been worked through.
  std::vector<MatchFeature> candidates_;
  std::vector<cv::DMatch> matches_;
  // One flag per entry of features_, reset at the start of each pairing pass; nonzero means a
  // track has taken the feature.
  std::vector<char> usedFeatures_;
  std::vector<tracker::BinaryDescriptor32> descriptorCopies_;
};

}  // namespace

std::unique_ptr<KeyFrameFeatureStage> KeyFrameFeatureStage::create(
    std::int32_t& nextMapPointId,
    const tracker::FrameSet& firstFrameSet,
    const odometry::SlamMapParameters& slam,
    const odometry::SlamFeatureParameters& features,
    const tracker::TrackerSettings& tracker,
    DebugPublisher* debugPublisher) {
  return std::make_unique<KeyFrameFeatureStageImpl>(
      nextMapPointId, firstFrameSet, slam, features, tracker, debugPublisher);
}

}  // namespace slam
