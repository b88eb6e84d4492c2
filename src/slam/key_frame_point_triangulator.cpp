/*
 * Turns feature pairs into map points, each with a position, descriptors and an observation in the
 * key frame. A pair comes either from matches between two key frames of one camera, or from two
 * cameras at one instant, where optical flow or a depth frame supplies the second measurement.
 * Pixels become unit bearings, two bearings meet in triangulateRays, and points that pass the
 * distance and reprojection tests go to addPoint, which draws ids from a counter owned by the
 * caller. The working lists are members that the calls clear and refill, so one instance cannot
 * serve two calls at once.
 */
#include "slam/key_frame_point_triangulator.hpp"

#include "codegen/slam_feature_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image_conversion.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/tracker_image.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <absl/container/flat_hash_set.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace slam {

namespace {

using Status = tracker::Feature::Status;

// Rays matched between key frames may meet at any distance: far points are kept, and the
// reprojection test judges them.
constexpr double kUnlimitedDistance = 1e100;

// The rectangle of camera 0's image that camera 1 also sees, in camera 0's pixels.
struct StereoOverlap {
  float x0;
  float y0;
  float x1;
  float y1;

  // Half-open, so a pixel on the left or top edge is inside and one on the right or bottom edge is
  // outside.
  bool contains(const cv::Point2f& pixel) const {
    return pixel.x >= x0 && pixel.x < x1 && pixel.y >= y0 && pixel.y < y1;
  }
};

// A match whose rays passed the tests, with what its map point needs.
struct MatchedPoint {
  cv::DMatch match;          // `distance`: the larger squared reprojection error
  Eigen::Vector3d point;     // current camera coordinates
  Eigen::Vector2f keyPoint;  // model coordinates in the current image
};

// The result refers to the model the camera points to and is not a copy.
const CameraModel& modelOf(const Camera& camera) {
  QUILLMERE_CHECK(camera.model != nullptr);
  return *camera.model;
}

// Model coordinates and unit bearing of an image pixel; false when the camera cannot unproject it.
bool unproject(const CameraModel& model,
               const cv::Point2f& pixel,
               Eigen::Vector2f& modelPoint,
               Eigen::Vector3d& bearing) {
  // The order matters: pixelToBearing reads the modelPoint that undistort writes. After false the
  // outputs may be unset or half set and must not be used.
  return model.undistort(Eigen::Vector2f(pixel.x, pixel.y), modelPoint) &&
         pixelToBearing(model, modelPoint, bearing);
}

// Whether a point in camera coordinates lies in front of the camera and maps to an image pixel.
bool reachesImage(const CameraModel& model, const Eigen::Vector3d& point) {
  // The pixel itself is thrown away; what counts is that both steps succeed, since a point may
  // project and still have no distorted pixel.
  Eigen::Vector2f modelPoint;
  Eigen::Vector2f pixel;
  return projectToPixel(model, point, modelPoint) && model.distort(modelPoint, pixel);
}

// Squared distance on the normalised image plane between a bearing and a point's projection.
double planeError(const Eigen::Vector3d& bearing, const Eigen::Vector3d& point) {
  // Divides by both z values, so the point has to pass reachesImage first. For example, bearing
  // (0.6, 0, 0.8) and point (1.52, 0, 2) give 0.75 and 0.76, an error of 0.0001, which is 0.01
  // squared.
  return (bearing.head<2>() / bearing.z() - point.head<2>() / point.z()).squaredNorm();
}

// Squared distance on the unit sphere between a bearing and a point's direction.
double sphereError(const Eigen::Vector3d& bearing, const Eigen::Vector3d& point) {
  // With no division by z this also works for rays at a right angle to the optical axis. A point
  // at the camera centre keeps its zero vector instead of becoming NaN, and its error against a
  // unit bearing is then 1.
  const double length = point.norm();
  const Eigen::Vector3d direction = length > 0.0 ? Eigen::Vector3d(point / length) : point;
  return (direction - bearing).squaredNorm();
}

// Reads the rotation and translation blocks and ignores the bottom row, so the transform must be
// rigid or at least affine.
Eigen::Vector3d apply(const Eigen::Matrix4d& transform, const Eigen::Vector3d& point) {
  return transform.topLeftCorner<3, 3>() * point + transform.topRightCorner<3, 1>();
}

class KeyFramePointTriangulatorImpl final : public KeyFramePointTriangulator {
 public:
  // The slam and feature parameters and the id counter are held by reference and must outlive this
  // object; the tracker settings are copied. The frame set is read here and not kept.
  KeyFramePointTriangulatorImpl(const tracker::FrameSet& frameSet,
                                std::int32_t& nextMapPointId,
                                const odometry::SlamMapParameters& slam,
                                const odometry::SlamFeatureParameters& features,
                                const tracker::TrackerSettings& tracker)
      : slam_(slam),
        features_(features),
        tracker_(tracker),
        nextMapPointId_(nextMapPointId),
        pyramidBuilder_(tracker::ImagePyramidBuilder::create(tracker.opticalFlow)),
        opticalFlow_(tracker::PyramidalOpticalFlow::create(tracker.opticalFlow)) {
    // Before any frame has been tracked, the pretracked frames serve to find the camera pairs.
    if (frameSet.hasTrackedFrames()) {
      frameSet.getTrackedFrames(trackedFrames_);
    } else {
      frameSet.getPretrackedFrames(trackedFrames_);
    }
    std::vector<tracker::FramePair> pairs;
    tracker::FrameSet::getFramePairs(trackedFrames_, pairs);
    for (const tracker::FramePair& pair : pairs) {
      // Without a pair in this order overlap_ stays empty, and triangulateTrackedFeatures then
      // sets no feature aside.
      if (pair.firstIndex == 1 && pair.secondIndex == 0) {
        overlap_ = StereoOverlap{pair.x0, pair.y0, pair.x1, pair.y1};
        break;
      }
    }
  }

  // On entry trainIdx indexes previousFeatures and queryIdx currentFeatures. On return `matches`
  // holds just the pairs that became map points, sorted by ascending error, and the result is
  // their number. Both images are taken to come from the same camera, hence the single model.
  std::size_t triangulateMatchedFeatures(Map& map,
                                         const Camera& camera,
                                         std::vector<cv::DMatch>& matches,
                                         const std::vector<OrbPoint>& previousFeatures,
                                         const std::vector<OrbPoint>& currentFeatures,
                                         float focalLength,
                                         const util::RigidPose& currentFromPrevious,
                                         KeyFrame& keyFrame) override {
    const CameraModel& model = modelOf(camera);
    const double maxError = slam_.maxTriangulationReprojectionError;
    const Eigen::Matrix4d currentFromPreviousMatrix = currentFromPrevious.toMatrix();
    const util::RigidPose previousFromCurrent = currentFromPrevious.inverse();
    matched_.clear();
    for (const cv::DMatch& match : matches) {
      // An index out of range throws here, before any map point has been created, because points
      // are added in the second loop.
      const OrbPoint& previous = previousFeatures.at(match.trainIdx);
      const OrbPoint& current = currentFeatures.at(match.queryIdx);
      Eigen::Vector2f previousKeyPoint;
      Eigen::Vector2f currentKeyPoint;
      Eigen::Vector3d previousBearing;
      Eigen::Vector3d currentBearing;
      if (!unproject(model, {previous.x, previous.y}, previousKeyPoint, previousBearing) ||
          !unproject(model, {current.x, current.y}, currentKeyPoint, currentBearing)) {
        continue;
      }
      Eigen::Vector3d point;
      // The current ray goes first, so the point comes out in current camera coordinates. The
      // lower bound of 0 is exclusive and still refuses a point at the camera centre.
      if (!triangulateRays(currentBearing,
                           previousBearing,
                           currentFromPreviousMatrix,
                           0.0,
                           kUnlimitedDistance,
                           point)) {
        continue;
      }
      const Eigen::Vector3d inPrevious =
          previousFromCurrent.orientation * point + previousFromCurrent.position;
      // Must come before planeError, which divides by the z of both points.
      if (!reachesImage(model, inPrevious) || !reachesImage(model, point)) continue;
      // The worse of the two views decides. With a limit of 0.001, errors of 1e-7 and 4e-6 give
      // 4e-6, which is above 1e-6, and the match is dropped.
      const double error =
          std::max(planeError(previousBearing, inPrevious), planeError(currentBearing, point));
      if (error > maxError * maxError) continue;
      matched_.push_back({match, point, currentKeyPoint});
      // Replaces the distance the match came with, since the sort below and the caller's list go
      // by reprojection error.
      matched_.back().match.distance = static_cast<float>(error);
    }

    // One point per corner: of the matches that share a feature only the most accurate makes a
    // point, so that no corner ends up as two map points.
    std::stable_sort(
        matched_.begin(), matched_.end(), [](const MatchedPoint& a, const MatchedPoint& b) {
          // Equal errors keep their input order, so the choice between them is repeatable.
          return a.match.distance < b.match.distance;
        });
    usedPrevious_.clear();
    usedCurrent_.clear();
    // Can be emptied now because matched_ holds copies of the surviving matches.
    matches.clear();
    for (const MatchedPoint& matched : matched_) {
      // Greedy from the best down. Take pairs (previous 3, current 7), (3, 9) and (5, 9) in order
      // of error: the first is kept, the second falls because 3 is used, and the third is kept
      // because the refused pair never marked 9.
      if (usedPrevious_.contains(matched.match.trainIdx) ||
          usedCurrent_.contains(matched.match.queryIdx)) {
        continue;
      }
      usedPrevious_.insert(matched.match.trainIdx);
      usedCurrent_.insert(matched.match.queryIdx);
      // Runs after the filter, so a refused match uses up no id and leaves nothing in the map. The
      // index needs no second check, as at() has already accepted it.
      Observation& observation = addPoint(map,
                                          keyFrame,
                                          camera.pose,
                                          matched.point,
                                          currentFeatures[matched.match.queryIdx],
                                          focalLength);
      observation.stereoDepth = false;
      observation.depth = static_cast<float>(matched.point.norm());
      observation.keyPoints.push_back({camera.id, matched.keyPoint.x(), matched.keyPoint.y()});
      matches.push_back(matched.match);
    }
    return matches.size();
  }

  // Compacts `features` in place: afterwards features[i] belongs to newMapPointIds[i], and the
  // returned count is the length of both. Features outside the overlap may move to
  // nonOverlapFeatures; those that fail prediction, tracking or a test are dropped from `features`
  // altogether.
  std::size_t triangulateTrackedFeatures(Map& map,
                                         const tracker::FrameSet& frameSet,
                                         const Camera& cameraA,
                                         const Camera& cameraB,
                                         std::vector<OrbPoint>& features,
                                         float focalLength,
                                         std::vector<OrbPoint>& nonOverlapFeatures,
                                         std::vector<std::int32_t>& newMapPointIds,
                                         KeyFrame& keyFrame) override {
    const odometry::SlamMapParameters& slam = slam_;
    const CameraModel& modelA = modelOf(cameraA);
    const CameraModel& modelB = modelOf(cameraB);
    // Camera poses map into the camera, so this goes from A's coordinates back through the inverse
    // and on into B's.
    const Eigen::Matrix4d bFromA = (cameraB.pose * cameraA.pose.inverse()).toMatrix();
    const std::shared_ptr<tracker::DepthFrame> depthFrame =
        getPrimaryFrameExtra(frameSet, queryFrames_);
    // Depth replaces the second image only when stereo observations are off, because a depth
    // reading yields no key point in camera B.
    const bool useDepth = !slam.stereoObservations && depthFrame != nullptr &&
                          queryPrimaryFrame(frameSet, queryFrames_);

    nonOverlapFeatures.clear();
    newMapPointIds.clear();
    firstPixels_.clear();
    sourceIndices_.clear();
    secondPixels_.clear();
    statuses_.clear();
    // With depth the second image is not needed, so features outside the shared rectangle can
    // stay.
    const bool setAside = features_.matchNonStereoOverlapKeyPoints && !useDepth && overlap_;
    const bool predict = !useDepth && slam.predictOpticalFlowSlamStereo;
    for (std::size_t i = 0; i < features.size(); ++i) {
      const cv::Point2f pixel(features[i].x, features[i].y);
      if (setAside && !overlap_->contains(pixel)) {
        nonOverlapFeatures.push_back(features[i]);
        continue;
      }
      // A failed prediction skips the feature before any list has grown. This keeps secondPixels_
      // either empty or exactly as long as firstPixels_, which trackIntoSecondImage relies on.
      if (predict) {
        cv::Point2f predicted;
        if (!predictInSecondImage(modelA, modelB, bFromA, pixel, predicted)) continue;
        secondPixels_.push_back(predicted);
      }
      firstPixels_.push_back(pixel);
      sourceIndices_.push_back(i);
      // No flow runs in depth mode, so the pixels are marked as tracked here to get past the
      // status test below.
      statuses_.push_back(useDepth ? Status::TRACKED : Status::NONE);
    }
    if (useDepth) {
      secondPixels_ = firstPixels_;
    } else if (!firstPixels_.empty()) {
      // Skipped when no pixel is left, so missing images raise no exception in that case.
      trackIntoSecondImage(frameSet);
    }

    const double minDistance = tracker_.odometry.triangulationMinDist;
    const double maxDistance = tracker_.odometry.triangulationMaxDist;
    const double maxError = slam.maxTriangulationReprojectionError;
    const Eigen::Matrix4d aFromB = bFromA.inverse();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < firstPixels_.size(); ++i) {
      if (statuses_[i] != Status::TRACKED) continue;
      Eigen::Vector2f keyPointA;
      Eigen::Vector3d bearingA;
      if (!unproject(modelA, firstPixels_[i], keyPointA, bearingA)) continue;
      Eigen::Vector2f keyPointB;
      Eigen::Vector3d point;
      if (useDepth) {
        // 0 and -1 mean no depth at that pixel.
        const double distance = depthFrame->getDistance(firstPixels_[i]);
        // Same range rule as in triangulateRays: the minimum is exclusive and the maximum
        // inclusive. Written as a negated condition so that a NaN reading is refused too.
        if (!(distance > 0.0 && distance > minDistance && distance <= maxDistance)) continue;
        // bearingA has unit length, so the reading is taken as distance along the ray, not as z.
        point = distance * bearingA;
      } else {
        Eigen::Vector3d bearingB;
        // A's ray goes first together with aFromB, so the point is in camera A's coordinates, as
        // addPoint needs for cameraA.pose.
        if (!unproject(modelB, secondPixels_[i], keyPointB, bearingB) ||
            !triangulateRays(bearingA, bearingB, aFromB, minDistance, maxDistance, point)) {
          continue;
        }
        const double error =
            std::max(sphereError(bearingB, apply(bFromA, point)), sphereError(bearingA, point));
        if (error > maxError * maxError) continue;
      }

      // firstPixels_ has gaps compared with `features`, so the way back leads through
      // sourceIndices_. The feature has to be read by addPoint before it is moved below.
      OrbPoint& feature = features[sourceIndices_[i]];
      Observation& observation = addPoint(map, keyFrame, cameraA.pose, point, feature, focalLength);
      observation.depth = static_cast<float>(point.norm());
      observation.keyPoints.push_back({cameraA.id, keyPointA.x(), keyPointA.y()});
      // Without stereo observations the second view survives only as a depth, flagged by
      // stereoDepth. With them, B's key point is stored and the flag stays off.
      if (useDepth || !slam.stereoObservations) {
        observation.stereoDepth = true;
      } else {
        observation.stereoDepth = false;
        observation.keyPoints.push_back({cameraB.id, keyPointB.x(), keyPointB.y()});
      }
      newMapPointIds.push_back(observation.mapPointId);
      // Sources only grow, so the kept list never overtakes a feature still to be read.
      if (kept != sourceIndices_[i]) features[kept] = std::move(feature);
      ++kept;
    }
    // Cuts off the moved-from and rejected tail; those set aside were already copied to
    // nonOverlapFeatures.
    features.erase(features.begin() + static_cast<std::ptrdiff_t>(kept), features.end());
    return kept;
  }

  // Copying a cv::Mat shares its pixels, so writing to the result changes the input image.
  cv::Mat debugImage(const cv::Mat& image, const cv::Mat*) const override { return image; }

  // `point` is in the coordinates of the camera with `cameraPose` and must not be its centre, as
  // the logarithm of the scale needs a positive distance; focalLength must be positive. Both
  // triangulating methods fill in the depth, its flag and the key points on the returned
  // observation.
  Observation& addPoint(Map& map,
                        KeyFrame& keyFrame,
                        const util::RigidPose& cameraPose,
                        const Eigen::Vector3d& point,
                        const OrbPoint& feature,
                        float focalLength) override {
    const std::int32_t id = nextMapPointId_++;
    // A point of the map's pending key frame becomes pending as well; for another key frame it
    // enters the map directly.
    MapPoint& mapPoint =
        map.pendingKeyFrame() == &keyFrame ? map.addPendingMapPoint(id) : map.addMapPoint(id);
    const util::RigidPose mapFromCamera = keyFrame.pose * cameraPose.inverse();
    mapPoint.position = mapFromCamera.orientation * point + mapFromCamera.position;

    // Runs from the camera centre to the point in map axes, so that directions from different key
    // frames can be compared. A zero vector is left as it is, which descriptor matching reads as
    // an unknown direction.
    Eigen::Vector3f viewDirection = (mapPoint.position - mapFromCamera.position).cast<float>();
    if (viewDirection.squaredNorm() > 0.0f) viewDirection.normalize();
    // The distance at which the corner would have been seen on level 0, in units of the focal
    // length: the scale that matching compares across key frames.
    const double levelZeroDistance = point.norm() / static_cast<double>(focalLength);
    const double scaleFactor = static_cast<double>(features_.orbScaleFactor);
    for (const OrbDescriptor& descriptor : feature.descriptors) {
      tracker::BinaryDescriptor32 record;
      // Distance 4, focal length 500, scale factor 1.2 and level 2 give 0.008 * 1.44 = 0.01152,
      // stored as its logarithm, about -4.46. Logarithms turn a limit on the ratio of two scales
      // into a limit on a difference.
      const double scale = levelZeroDistance * std::pow(scaleFactor, descriptor.level);
      record.values = {viewDirection.x(),
                       viewDirection.y(),
                       viewDirection.z(),
                       0.0f,
                       static_cast<float>(std::log(scale))};
      record.bytes = descriptor.bytes;
      map.addDescriptor32(id, record);
    }
    return map.addObservation(keyFrame.id, id);
  }

 private:
  // The pixel of camera B that sees the point at `predictOpticalFlowMinTriangulationDistance`
  // along the ray of `pixel` of camera A.
  bool predictInSecondImage(const CameraModel& modelA,
                            const CameraModel& modelB,
                            const Eigen::Matrix4d& bFromA,
                            const cv::Point2f& pixel,
                            cv::Point2f& predicted) const {
    // Any failing step returns false and leaves `predicted` untouched; the caller then drops the
    // feature.
    Eigen::Vector2f keyPointA;
    Eigen::Vector3d bearingA;
    if (!unproject(modelA, pixel, keyPointA, bearingA)) return false;
    const Eigen::Vector3d inB =
        apply(bFromA, tracker_.frontEnd.predictOpticalFlowMinTriangulationDistance * bearingA);
    Eigen::Vector2f keyPointB;
    Eigen::Vector2f pixelB;
    // The distort step is needed because optical flow starts from raw image pixels, not model
    // coordinates.
    if (!projectToPixel(modelB, inB, keyPointB) || !modelB.distort(keyPointB, pixelB)) {
      return false;
    }
    predicted = cv::Point2f(pixelB.x(), pixelB.y());
    return true;
  }

  // Optical flow of `firstPixels_` from the first image into the second; fills `secondPixels_`
  // and `statuses_`, starting from `secondPixels_` when it holds predictions.
  void trackIntoSecondImage(const tracker::FrameSet& frameSet) {
    // An override for image 0 switches both images to the slots. trackedFrames_ is not refreshed
    // in that case and may hold frames of an earlier call, so the code below reads it only without
    // slots.
    const bool slots = getOverride(frameSet, queryFrames_, 0) != nullptr;
    const util::Bitmap* firstImage = nullptr;
    const util::Bitmap* secondImage = nullptr;
    if (slots) {
      firstImage = &slotImage(frameSet, 0);
      secondImage = &slotImage(frameSet, 1);
    } else {
      // Fetched anew because the list may still hold the frames the constructor or an earlier call
      // put there.
      frameSet.getTrackedFrames(trackedFrames_);
      if (trackedFrames_.size() < 2) {
        throw std::out_of_range(
            "stereo key-frame points need two tracked frames, the frame set has " +
            std::to_string(trackedFrames_.size()));
      }
      firstImage = &frameImage(*trackedFrames_[0]);
      secondImage = &frameImage(*trackedFrames_[1]);
    }
    // Images that stand in for the frames get pyramids for this call only. As in the tracker's
    // stereo matching, a second picture of another brightness is searched in a copy brought to
    // the first's: Lucas-Kanade takes brightness differences for motion.
    const std::shared_ptr<tracker::ImagePyramid> first =
        slots ? pyramidBuilder_->build(*firstImage) : cachedPyramid(*trackedFrames_[0]);
    std::shared_ptr<tracker::ImagePyramid> second;
    // When this returns true, secondImage_ holds the adjusted copy. Its pyramid is built fresh and
    // not stored in the frame, whose cached pyramid has to stay that of the unadjusted picture.
    if (tracker::matchDifferingIntensities(
            firstImage->asMat(), secondImage->asMat(), secondImage_)) {
      second = pyramidBuilder_->build(secondImage_);
    } else {
      second = slots ? pyramidBuilder_->build(*secondImage) : cachedPyramid(*trackedFrames_[1]);
    }
    // Non-empty means one start position per first pixel, as filled in by
    // triangulateTrackedFeatures.
    const bool predicted = !secondPixels_.empty();
    opticalFlow_->track(*first, *second, firstPixels_, secondPixels_, statuses_, predicted, 0);
  }

  const util::Bitmap& slotImage(const tracker::FrameSet& frameSet, std::size_t index) {
    const util::Bitmap* image = getRawFrameImage(frameSet, queryFrames_, index);
    if (image == nullptr) {
      throw std::invalid_argument("stereo key-frame points need the pixels of image " +
                                  std::to_string(index) + " of the frame set");
    }
    return *image;
  }

  static const util::Bitmap& frameImage(const tracker::Frame& frame) {
    if (frame.bitmap == nullptr) {
      throw std::invalid_argument(
          "stereo key-frame points need the images of both tracked "
          "frames");
    }
    return *frame.bitmap;
  }

  // The frame's pyramid, built and kept in the frame when it has none yet.
  const std::shared_ptr<tracker::ImagePyramid>& cachedPyramid(tracker::Frame& frame) {
    // The returned reference is to the frame's own pointer; the caller copies it and so shares
    // ownership while the flow runs.
    if (frame.imagePyramid == nullptr) {
      frame.imagePyramid = pyramidBuilder_->build(frameImage(frame));
    }
    return frame.imagePyramid;
  }

  const odometry::SlamMapParameters& slam_;
  const odometry::SlamFeatureParameters& features_;
  const tracker::TrackerSettings tracker_;
  // Shared with the owner, so ids stay distinct from those it hands out from the same counter.
  std::int32_t& nextMapPointId_;
  std::unique_ptr<tracker::ImagePyramidBuilder> pyramidBuilder_;
  std::unique_ptr<tracker::PyramidalOpticalFlow> opticalFlow_;
  std::vector<tracker::Frame*> trackedFrames_;
  // The second slot image as optical flow reads it.
  cv::Mat secondImage_;
  std::optional<StereoOverlap> overlap_;
  // The one-to-one filter of matched points: previous and current features already used.
  absl::flat_hash_set<std::int32_t> usedPrevious_;
  absl::flat_hash_set<std::int32_t> usedCurrent_;
  std::vector<MatchedPoint> matched_;
  // Per tracked pixel, index by index.
  std::vector<cv::Point2f> firstPixels_;
  // Strictly ascending, which is what makes the in-place compaction of `features` possible.
  std::vector<std::size_t> sourceIndices_;
  std::vector<cv::Point2f> secondPixels_;
  std::vector<Status> statuses_;
  std::vector<tracker::Frame*> queryFrames_;
};

}  // namespace

std::unique_ptr<KeyFramePointTriangulator> KeyFramePointTriangulator::create(
    const tracker::FrameSet& frameSet,
    std::int32_t& nextMapPointId,
    const odometry::SlamMapParameters& slam,
    const odometry::SlamFeatureParameters& features,
    const tracker::TrackerSettings& tracker) {
  return std::make_unique<KeyFramePointTriangulatorImpl>(
      frameSet, nextMapPointId, slam, features, tracker);
}

// Finds where two rays come closest, in the first camera's coordinates. Both bearings must be unit
// vectors. `point` may have been written even when the result is false, so it counts only after
// true.
bool triangulateRays(const Eigen::Vector3d& firstBearing,
                     const Eigen::Vector3d& secondBearing,
                     const Eigen::Matrix4d& firstFromSecond,
                     double minDistance,
                     double maxDistance,
                     Eigen::Vector3d& point) {
  const Eigen::Vector3d& b1 = firstBearing;
  const Eigen::Vector3d t = firstFromSecond.block<3, 1>(0, 3);
  const Eigen::Vector3d r2 = firstFromSecond.block<3, 3>(0, 0) * secondBearing;
  const double sine = b1.cross(r2).norm();
  // Parallel rays have no single closest point, and the sine is the divisor below.
  if (sine == 0.0) return false;
  // From depth1 * b1 = t + depth2 * r2: the cross product with r2 removes depth2, and the one with
  // b1 removes depth1. For b1 = (0, 0, 1), t = (1, 0, 0), r2 = (-0.6, 0, 0.8) the sine is 0.6,
  // depth1 is 0.8 / 0.6 = 1.33 and depth2 is 1 / 0.6 = 1.67; both rays reach (0, 0, 1.33).
  const double depth1 = t.cross(r2).norm() / sine;
  const double depth2 = b1.cross(t).norm() / sine;
  // Depths are magnitudes: the closest approach must be with both of them positive, not with a
  // ray running backwards.
  const Eigen::Vector3d along1 = depth1 * b1;
  const Eigen::Vector3d along2 = depth2 * r2;
  const double gap = (t + along2 - along1).squaredNorm();
  // Compares the gap with those for both rays reversed, the second alone and the first alone. With
  // r2 = (0.6, 0, 0.8) in the example above the rays diverge: the squared gap is 4, but 0 with
  // both reversed, so the pair is refused.
  if (!(gap <= (t - along2 + along1).squaredNorm() && gap <= (t - along2 - along1).squaredNorm() &&
        gap <= (t + along2 + along1).squaredNorm())) {
    return false;
  }
  // Each ray's point is weighted by the other ray's depth, so the nearer camera counts more:
  // depths 2 and 6 give the first ray 6 / 8 of the weight. A zero translation makes both depths 0
  // and the point NaN, which fails the comparisons below.
  point = (depth2 * along1 + depth1 * (t + along2)) / (depth1 + depth2);
  const double squaredDistance = point.squaredNorm();
  // The distance is measured from the first camera. Squares avoid a root, and even the square of
  // kUnlimitedDistance, 1e200, is still finite in a double.
  return minDistance * minDistance < squaredDistance &&
         squaredDistance <= maxDistance * maxDistance;
}

}  // namespace slam
