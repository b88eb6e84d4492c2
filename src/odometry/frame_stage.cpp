/*
 * Turns one frame set into tracked features and a verdict on whether the camera is visually still.
 * The tracker, chosen by the frame set's descriptor kind, gets a callback that guesses each
 * point's new pixel from the filter's poses. The resulting features become per-camera rays, which
 * are compared with the rays of the last frame set that showed motion. Reference rays, motion time
 * and frame time carry over from call to call, so frame sets must arrive in time order.
 */
#include "odometry/frame_stage.hpp"

#include "codegen/odometry_rest_parameters.hpp"
#include "codegen/tracker_detector_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_ransac_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "odometry/state_view.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/visual_tracker.hpp"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace odometry {

namespace {

// A bearing map that has grown past this many slots gives its storage back when emptied, so one
// crowded frame set does not keep a large table alive.
constexpr std::size_t kMaxKeptBearingSlots = 127;

Eigen::Vector3d transformPoint(const Eigen::Matrix4d& transform, const Eigen::Vector3d& point) {
  return transform.topLeftCorner<3, 3>() * point + transform.topRightCorner<3, 1>();
}

// Predicts where tracked points of one frame appear in another from the filter's poses: a point
// goes to its landmark when the state knows one, otherwise to a fixed distance along its ray.
void predictFlow(const StateView& view,
                 const tracker::TrackerSettings& tracker,
                 const std::vector<cv::Point2f>& points,
                 const std::vector<std::int32_t>& trackIds,
                 const tracker::Frame& frameA,
                 const tracker::Frame& frameB,
                 bool firstFromTrail,
                 bool secondFromTrail,
                 std::vector<cv::Point2f>& predicted) {
  // Without a valid state the best guess is no movement, so every point is predicted at its own
  // pixel.
  if (!view.isValid()) {
    predicted = points;
    return;
  }
  // Each pass of the loop appends exactly one pixel, so `predicted` stays index-aligned with
  // `points` even where a prediction fails.
  predicted.clear();
  predicted.reserve(points.size());
  const Eigen::Matrix4d imuToCameraA = frameA.getImuToCamera();
  const Eigen::Matrix4d imuToCameraB = frameB.getImuToCamera();
  // The two frames choose their pose independently: current against trail gives flow over time,
  // current against current gives flow between two cameras of one frame set.
  const Eigen::Matrix4d cameraToWorldA =
      firstFromTrail ? view.trailCameraToWorld(imuToCameraA) : view.cameraToWorld(imuToCameraA);
  const Eigen::Matrix4d worldToCameraB =
      secondFromTrail ? view.trailWorldToCamera(imuToCameraB) : view.worldToCamera(imuToCameraB);
  const double distance = tracker.frontEnd.predictOpticalFlowMinTriangulationDistance;
  // With stereo tracking on, the state is asked not to triangulate a point for this prediction.
  const bool allowTriangulation = !tracker.stereo.useStereo;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const cv::Point2f& point = points[i];
    Eigen::Vector3d world;
    if (!view.getLandmark(trackIds.at(i), allowTriangulation, world, distance, -1.0, -1.0)) {
      Eigen::Vector3d ray;
      // A pixel the camera model cannot turn into a ray has no 3D guess, so it is predicted
      // unmoved.
      if (!frameA.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) {
        predicted.push_back(point);
        continue;
      }
      // Scaling the ray puts the point at a fixed distance from camera A: with distance 5 and the
      // ray (0, 0, 1) it is (0, 0, 5) in that camera, then moved to world coordinates.
      world = transformPoint(cameraToWorldA, distance * ray);
    }
    Eigen::Vector2d pixel;
    // A point that does not project into frame B also falls back to its pixel in frame A.
    if (frameB.camera->rayToPixel(transformPoint(worldToCameraB, world), pixel, nullptr)) {
      predicted.emplace_back(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
    } else {
      predicted.push_back(point);
    }
  }
}

class FrameStageImpl final : public FrameStage {
 public:
  FrameStageImpl(const tracker::TrackerSettings& tracker, const OdometryRestParameters& rest)
      : tracker_(tracker), rest_(rest) {
    tracker::VisualTracker::checkParameters(tracker_);
  }

  void process(const StateView& view,
               const std::shared_ptr<tracker::FrameSet>& frameSet,
               TrackerOutput& output) override {
    output.features.clear();
    output.descriptors32.clear();
    output.descriptors64.clear();
    frameSet->getFramesToTrack(framesToTrack_);
    // The pairs come from the first frame set and are reused for later ones, so the arrangement of
    // the frames to track must stay the same from call to call.
    if (!framePairs_) {
      std::vector<tracker::FramePair> pairs;
      tracker::FrameSet::getFramePairs(framesToTrack_, pairs);
      framePairs_ = std::make_shared<std::vector<tracker::FramePairIndex>>();
      for (const tracker::FramePair& pair : pairs) {
        framePairs_->push_back(
            {pair.firstIndex, pair.secondIndex, pair.x0, pair.y0, pair.x1, pair.y1});
      }
    }

    // Source age 1 is the previous frame set: its pose is the newest trail pose.
    const tracker::PredictionFunction predictor = [this, &view](
                                                      const std::vector<cv::Point2f>& points,
                                                      const std::vector<std::int32_t>& trackIds,
                                                      const tracker::Frame& source,
                                                      const tracker::Frame& destination,
                                                      int sourceAge,
                                                      int destinationAge,
                                                      std::vector<cv::Point2f>& predicted) {
      // Age 0 selects the current pose and any greater age the trail pose, separately for source
      // and destination.
      predictFlow(view,
                  tracker_,
                  points,
                  trackIds,
                  source,
                  destination,
                  sourceAge > 0,
                  destinationAge > 0,
                  predicted);
    };

    const tracker::FrameDescriptorKind kind = frameSet->getFrameDescriptorKind();
    if (kind != tracker::FrameDescriptorKind::NONE) {
      if (!descriptorTracker_) {
        descriptorTracker_ = tracker::DescriptorTracker::create(kind, *framePairs_, tracker_);
        // The visualizer may have been set before this tracker existed, so it is handed over at
        // creation; the visual tracker below does the same.
        if (debugVisualizer_ != nullptr) descriptorTracker_->setDebugVisualizer(debugVisualizer_);
      }
      descriptorResult_.features.clear();
      descriptorResult_.descriptors32.clear();
      descriptorResult_.descriptors64.clear();
      descriptorTracker_->track(framesToTrack_,
                                predictor,
                                frameSet->frameIndex,
                                descriptorResult_,
                                frameSet->visualization.get(),
                                frameSet->time);
      output.features = descriptorResult_.features;
      output.descriptors32 = descriptorResult_.descriptors32;
      output.descriptors64 = descriptorResult_.descriptors64;
    } else {
      // Declared outside the block that fills it because the tracker input takes its address, so
      // it must live until `process` returns.
      std::array<Eigen::Matrix4d, 2> posePrior;
      // Without a frame to track there is no camera to build the prior for; the tracker then
      // refuses the frame set itself.
      const bool withPrior = tracker_.ransac.useStereoUpright2p && !framesToTrack_.empty();
      if (withPrior) {
        const Eigen::Matrix4d imuToCamera = framesToTrack_.front()->getImuToCamera();
        // The order matters: the previous pose comes first, the current one second, both for the
        // first frame's camera.
        posePrior[0] = view.trailCameraToWorld(imuToCamera);
        posePrior[1] = view.cameraToWorld(imuToCamera);
      }
      if (!visualTracker_) {
        visualTracker_ = tracker::VisualTracker::create(tracker_);
        if (debugVisualizer_ != nullptr) visualTracker_->setDebugVisualizer(debugVisualizer_);
      }
      tracker::TrackerInput input;
      input.frameSet = frameSet;
      input.framePairs = framePairs_.get();
      input.predict = &predictor;
      // The matrices are uninitialized when no prior was built, so the tracker gets null and not
      // their address.
      input.posePrior = withPrior ? &posePrior : nullptr;
      visualTracker_->process(input, output.features);
    }

    if (api::FrameVisualizationData* payload = frameSet->visualization.get()) {
      // Shares ownership of the pair list, so the payload can outlast this stage.
      payload->cameraPairs = framePairs_;
      payload->trackedFeatures.insert(
          payload->trackedFeatures.end(), output.features.begin(), output.features.end());
    }

    // Needs both the features just tracked and `framesToTrack_`, so it must follow tracking and
    // precede the motion test.
    collectBearings(output.features);
    const bool moving = bearingsShowMotion(
        referenceBearings_, currentBearings_, tracker_.frontEnd, tracker_.detector);
    output.moving = moving;
    // The reference advances only on motion, so slow turning adds up. With a threshold of 1° and
    // 0.4° per frame set, the rays differ by 0.4°, 0.8° and then 1.2°, and the third counts as
    // motion. Replacing the reference every time would hide such a drift.
    if (moving) {
      referenceBearings_ = currentBearings_;
      lastMotionTime_ = frameSet->time;
    }
    // With a threshold of 0.5 s and the last motion at 10.0, a frame set at 10.4 is not yet
    // stationary and one at 10.5 is.
    output.visuallyStationary =
        frameSet->time - lastMotionTime_ >= double(rest_.visualStationarityThresholdSeconds);
    // The first frame set has no predecessor; subtracting the initial 0.0 would report its whole
    // timestamp as the interval.
    output.frameInterval = frameCount_ > 0 ? frameSet->time - previousTime_ : 0.0;
    ++frameCount_;
    previousTime_ = frameSet->time;
  }

  void removeTrack(int id) override {
    if (visualTracker_) visualTracker_->removeTrack(id);
  }

  void setDebugVisualizer(DebugVisualizer* visualizer) override {
    debugVisualizer_ = visualizer;
    if (visualTracker_) visualTracker_->setDebugVisualizer(visualizer);
    if (descriptorTracker_) descriptorTracker_->setDebugVisualizer(visualizer);
  }

 private:
  // The unit ray of every feature observed in this frame set, per frame to track.
  void collectBearings(const std::vector<tracker::Feature>& features) {
    // The list is sized once, by the first call that has frames, and only its maps are emptied
    // afterwards. A camera index beyond that size makes `at` throw.
    if (currentBearings_.empty()) {
      currentBearings_.resize(framesToTrack_.size());
    } else {
      for (BearingMap& map : currentBearings_) {
        if (map.bucket_count() > kMaxKeptBearingSlots) {
          // Swapping with a temporary releases the large table when the temporary is destroyed.
          BearingMap().swap(map);
        } else {
          map.clear();
        }
      }
    }
    for (const tracker::Feature& feature : features) {
      if (!tracker::Feature::isTracked(feature.status[0])) continue;
      const std::size_t camera = static_cast<std::size_t>(feature.cameras[0]);
      const tracker::Frame& frame = *framesToTrack_.at(camera);
      Eigen::Vector3d ray;
      // A feature without a valid ray is left out, so it lowers the number of matched tracks but
      // never counts as moved.
      if (!frame.camera->pixelToRay(Eigen::Vector2d(feature.pixels[0][0], feature.pixels[0][1]),
                                    ray)) {
        continue;
      }
      // Maps are kept per camera, so a track seen by two cameras can count as two matches. Should
      // an id repeat within one camera, the last ray wins.
      currentBearings_.at(camera)[feature.id] = {
          static_cast<float>(ray.x()), static_cast<float>(ray.y()), static_cast<float>(ray.z())};
    }
  }

  const tracker::TrackerSettings tracker_;
  const OdometryRestParameters& rest_;
  DebugVisualizer* debugVisualizer_ = nullptr;
  std::unique_ptr<tracker::VisualTracker> visualTracker_;
  std::unique_ptr<tracker::DescriptorTracker> descriptorTracker_;
  // Made from the first frame set and kept: the descriptor tracker holds it by reference.
  std::shared_ptr<std::vector<tracker::FramePairIndex>> framePairs_;
  // Rays of the last frame set that showed motion, not simply of the previous one; empty until the
  // first call stores some, which makes that call report motion.
  std::vector<BearingMap> referenceBearings_;
  int frameCount_ = 0;
  double previousTime_ = 0.0;
  // Until a motion is recorded, time minus infinity is negative infinity, so the stationary test
  // cannot pass.
  double lastMotionTime_ = std::numeric_limits<double>::infinity();
  tracker::TrackerOutput descriptorResult_;
  // Non-owning pointers, set at the start of `process`; the camera index of a feature indexes this
  // list.
  std::vector<tracker::Frame*> framesToTrack_;
  std::vector<BearingMap> currentBearings_;
};

}  // namespace

bool bearingsShowMotion(const std::vector<BearingMap>& reference,
                        const std::vector<BearingMap>& current,
                        const TrackerFrontEndParameters& parameters,
                        const TrackerDetectorParameters& detector) {
  if (reference.empty() || current.empty()) return true;
  const float angle =
      static_cast<float>(M_PI * parameters.visualStationarityAngleThresholdDegrees / 180.0);
  // Cosine falls as the angle grows, so "turned by at most the threshold" becomes "dot product at
  // least this value", with no arccosine per track. Floats just below 1 are about 6e-8 apart,
  // which corresponds to roughly 0.02°, so much finer thresholds cannot be resolved.
  const float minCosine = std::cos(angle);
  int matched = 0;
  int still = 0;
  // Cameras present in just one of the lists are ignored.
  for (std::size_t i = 0; i < current.size() && i < reference.size(); ++i) {
    for (const auto& [id, b] : current[i]) {
      const auto found = reference[i].find(id);
      if (found == reference[i].end()) continue;
      const std::array<float, 3>& r = found->second;
      ++matched;
      // Float addition depends on its order, so reordering these terms can change the last bit and
      // flip a track right at the threshold.
      const float dot = b[2] * r[2] + b[1] * r[1] + b[0] * r[0];
      if (dot >= minCosine) ++still;
    }
  }
  // With 200 as `maxTracks` and a ratio of 0.25, 50 matches are needed; 49 count as motion however
  // still they are.
  const float minMatched =
      static_cast<float>(detector.maxTracks) * parameters.visualStationarityMinMatchedRatio;
  // The zero check matters when the required count is 0: the division below would give NaN, whose
  // comparison is false, and no matches at all would read as no motion.
  if (matched == 0 || static_cast<float>(matched) < minMatched) return true;
  // Strictly less, so meeting the ratio exactly is stillness: 75 still of 100 against 0.75 gives
  // false, 74 gives true.
  return static_cast<float>(still) / static_cast<float>(matched) <
         parameters.visualStationarityRatio;
}

std::unique_ptr<FrameStage> FrameStage::create(const tracker::TrackerSettings& tracker,
                                               const OdometryRestParameters& rest) {
  return std::make_unique<FrameStageImpl>(tracker, rest);
}

}  // namespace odometry
