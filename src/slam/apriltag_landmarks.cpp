/*
 * Finds AprilTags in the images of the map's pending key frame and stores the well-fitting ones as
 * landmark observations. process fills one table of detections by tag id; refine then improves
 * each pose in a small working map and judges it, and writeLandmark stores the valid ones when
 * landmarks are in use. Descriptions give a tag's size and map pose; without them the first
 * detection sets up a single one, kept for later key frames. Detector, tables and working map are
 * reused between calls without a lock, so calls must not overlap.
 */
#include "slam/apriltag_landmarks.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "slam/apriltag_family.hpp"
#include "slam/camera_model.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/key_frame_point_triangulator.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/optimization_problem.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <opencv2/core.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

namespace slam {

namespace {

// Errors of up to two bits are corrected: the library's default, which most families afford.
constexpr int kCorrectedBits = 2;
// The detector's corners count pixel centres at half-integer coordinates, the cameras' at whole
// ones: corners move by this much, and the library's pose estimate gets a principal point moved
// the other way, before either meets a camera model.
constexpr double kCornerOffset = -0.5;
// The stereo corner rays may meet at any distance; the corner test judges the result.
constexpr double kUnlimitedDistance = 1e100;

// One tag found in one image.
struct TagDetection {
  std::int32_t id = 0;
  std::int32_t cameraIndex = 0;
  // Takes camera coordinates to tag coordinates: first the library's estimate, then refine's
  // result.
  util::RigidPose cameraToTag;
  std::array<Eigen::Vector2f, 4> corners;  // the camera's model coordinates
  // True only when all four depths were measured. After a failure part way some depths may be
  // filled in already, so they count for nothing without this flag.
  bool hasDepth = false;
  std::array<float, 4> depths = {0.0f, 0.0f, 0.0f, 0.0f};  // metres, from the camera centre
  bool valid = false;
};

using DetectionTable = std::map<std::int32_t, TagDetection>;

// What the library's pose estimate needs of a camera.
struct PinholeIntrinsics {
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
};

// SINGLE looks at camera 0 alone, STEREO at both cameras with corner depths by triangulation,
// DEPTH at camera 0 with corner depths read from the depth frame.
enum class Acquisition { SINGLE, STEREO, DEPTH };

// Destroying the detector lets go of the families added to it but does not free them; the
// AprilTagFamily object does that afterwards.
struct DetectorDeleter {
  void operator()(apriltag_detector_t* detector) const { apriltag_detector_destroy(detector); }
};

// Frees the library's detections on every path out of a scope.
struct DetectionList {
  // Owned by this struct: a copy of it would free the list a second time.
  zarray_t* detections;
  ~DetectionList() { apriltag_detections_destroy(detections); }
};

// Frees the two matrices estimate_tag_pose allocates for its result on every call. The library
// allocates each with one calloc and frees it with free() in matd_destroy, which Debian's build
// does not export.
struct PoseResult {
  // Null until the estimate fills them, so that freeing an unused result does nothing.
  apriltag_pose_t pose = {nullptr, nullptr};
  ~PoseResult() {
    std::free(pose.R);
    std::free(pose.t);
  }
};

Eigen::Vector3d apply(const util::RigidPose& pose, const Eigen::Vector3d& point) {
  return pose.orientation * point + pose.position;
}

const CameraModel& modelOf(const Camera& camera) {
  QUILLMERE_CHECK(camera.model != nullptr);
  return *camera.model;
}

// The tag a session without description file places: upright on a wall at the map origin,
// facing -y, its x along map x (tag (x, y, z) to map (x, z, -y)).
util::RigidPose uprightTagPose() {
  // Example: the tag point (0.1, 0.1, 0) goes to the map point (0.1, 0, -0.1), so the tag's y axis
  // points down in the map.
  Eigen::Matrix4d transform;
  transform << 1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1;
  return util::RigidPose::fromMatrix(transform);
}

class AprilTagLandmarksImpl final : public AprilTagLandmarks {
 public:
  // Keeps a reference to `parameters`, which must outlive this object. With tags disabled it stops
  // after the optimizer, leaving the detector null, and process must then not be called.
  // Configuration errors are thrown from here.
  AprilTagLandmarksImpl(const odometry::SlamLandmarkParameters& parameters,
                        const odometry::SlamMapParameters& map,
                        const odometry::SlamOptimizerParameters& optimization,
                        const NoiseParameters& noise,
                        bool useStereo,
                        std::vector<AprilTagDescription> descriptions)
      : parameters_(parameters),
        useStereo_(useStereo),
        optimizer_(MapOptimizer::create(map, optimization, parameters, noise, 0)) {
    if (!parameters_.aprilTagEnabled) return;
    const std::string familyName = checkAprilTagConfiguration(parameters_, descriptions);
    workingMap_ = Map::create();
    for (AprilTagDescription& description : descriptions) {
      // The id is read before the description is moved from. Of two descriptions with the same id
      // the later one stays.
      const std::int32_t id = description.id;
      descriptions_[id] = std::move(description);
    }
    family_ = AprilTagFamily::create(familyName);
    // An empty family name gets through checkAprilTagConfiguration and is caught here, as no
    // family is made for it.
    QUILLMERE_CHECK(family_ != nullptr);
    detector_.reset(apriltag_detector_create());
    // The library reports this failure only through errno, which successful calls do not reset, so
    // an old value has to be cleared first.
    errno = 0;
    apriltag_detector_add_family_bits(detector_.get(), family_->get(), kCorrectedBits);
    if (errno == ENOMEM) {
      throw std::runtime_error(
          "April tag: Unable to add family to detector due to insufficient memory to allocate "
          "the tag-family decoder with the default maximum hamming value of 2. Try choosing an "
          "alternative tag family.");
    }
    detector_->nthreads = 1;
    detector_->refine_edges = true;
    detector_->debug = false;
  }

  // Needs a pending key frame in `map`. Poses are refined and judged even when landmarks are not
  // in use, but then nothing is written to the map.
  void process(const tracker::FrameSet& frameSet, Map& map) override {
    QUILLMERE_CHECK(detector_ != nullptr);
    KeyFrame* keyFrame = map.pendingKeyFrame();
    QUILLMERE_CHECK(keyFrame != nullptr);
    switch (acquisition(frameSet)) {
      case Acquisition::SINGLE:
        detect(frameSet, map, 0, keyFrameDetections_);
        break;
      case Acquisition::STEREO:
        detectStereo(frameSet, map);
        break;
      case Acquisition::DEPTH:
        detectWithDepth(frameSet, map);
        break;
    }
    for (auto& entry : keyFrameDetections_) refine(map, *keyFrame, entry.second);
    if (!parameters_.useLandmarks) return;
    for (const auto& [id, detection] : keyFrameDetections_) {
      if (detection.valid) writeLandmark(map, keyFrame->id, detection);
    }
  }

 private:
  // Stereo for a frame set without image slots; with slots, by their depth answers.
  Acquisition acquisition(const tracker::FrameSet& frameSet) const {
    // The null tests come before the hasDepth() calls on the same image. With both images present,
    // a second one without depth selects DEPTH; otherwise the first one decides between STEREO and
    // SINGLE.
    if (!useStereo_) return Acquisition::SINGLE;
    const std::shared_ptr<tracker::Image>& first = frameSet.images[0];
    const std::shared_ptr<tracker::Image>& second = frameSet.images[1];
    if (first == nullptr) return Acquisition::STEREO;
    if (second == nullptr) return Acquisition::SINGLE;
    if (!second->hasDepth()) return Acquisition::DEPTH;
    return first->hasDepth() ? Acquisition::STEREO : Acquisition::SINGLE;
  }

  // Fills `detections` with the described tags found in image `cameraIndex`, by id.
  void detect(const tracker::FrameSet& frameSet,
              const Map& map,
              std::size_t cameraIndex,
              DetectionTable& detections) {
    // Cleared before the early returns below, so that a missing or unsuitable image yields no tags
    // instead of those of the previous key frame.
    detections.clear();
    const std::shared_ptr<const tracker::Camera> trackerCamera =
        getFrameCamera(frameSet, frames_, cameraIndex);
    const Camera& camera = map.camera(static_cast<std::int32_t>(cameraIndex));
    const util::Bitmap* bitmap = getRawFrameImage(frameSet, frames_, cameraIndex);
    if (bitmap == nullptr || trackerCamera == nullptr) return;
    const cv::Mat& pixels = bitmap->asMat();
    if (pixels.type() != CV_8UC1) {
      util::warn("AprilTag detection needs 8-bit grey images, camera %zu has OpenCV type %d\n",
                 cameraIndex,
                 pixels.type());
      return;
    }
    // Intrinsics are read at a camera's first use and kept for the life of this object, so they
    // are taken as constant. The principal point moves by +0.5: with a centre at 320 the library
    // gets 320.5, and its corner at 100.5 is still 220 pixels left of it, just as 100 is of 320.
    auto cached = intrinsics_.find(camera.id);
    if (cached == intrinsics_.end()) {
      const api::CameraModelParameters model = trackerCamera->getParameters();
      cached = intrinsics_
                   .emplace(camera.id,
                            PinholeIntrinsics{model.focalLengthX,
                                              model.focalLengthY,
                                              model.principalPointX - kCornerOffset,
                                              model.principalPointY - kCornerOffset})
                   .first;
    }
    const PinholeIntrinsics& pinhole = cached->second;

    // The library's image refers to the bitmap's own pixels, with the row step as stride, so
    // padded rows work and the bitmap must stay alive during detection. The cast is needed because
    // the C struct has no const pixel pointer.
    image_u8_t image = {pixels.cols,
                        pixels.rows,
                        static_cast<std::int32_t>(pixels.step[0]),
                        const_cast<std::uint8_t*>(pixels.ptr<std::uint8_t>())};
    // Cleared for the same reason as in the constructor: a stale EAGAIN would look like a failure
    // to start threads.
    errno = 0;
    const DetectionList found{apriltag_detector_detect(detector_.get(), &image)};
    if (errno == EAGAIN) {
      throw std::runtime_error(util::format("April tag: Unable to create the %d threads requested.",
                                            detector_->nthreads));
    }

    // The library's pose maps tag coordinates into the model's own rays, which the tracker camera
    // turns by its rotation into camera coordinates.
    util::RigidPose modelToCamera;
    // Passing through single precision leaves the quaternion slightly off unit length, hence the
    // normalisation before the inverse is taken.
    modelToCamera.orientation =
        Eigen::Quaterniond(trackerCamera->getRotation().cast<float>().cast<double>());
    modelToCamera.normalize();
    const util::RigidPose cameraToModel = modelToCamera.inverse();

    for (int i = 0; i < zarray_size(found.detections); ++i) {
      apriltag_detection_t* detection = nullptr;
      zarray_get(found.detections, i, &detection);
      // Happens at most once, as it leaves an entry behind. It must come before the lookup, so
      // that the tag which triggers it can be accepted in the same pass.
      if (descriptions_.empty()) describeFirstTag(detection->id);
      const auto described = descriptions_.find(detection->id);
      // A tag without description has neither a size to scale its pose nor a place in the map.
      if (described == descriptions_.end()) continue;
      // The first accepted copy stays. One dropped below because a corner could not be undistorted
      // is not in the table, so a later copy may still take its place.
      if (detections.count(detection->id) != 0) {
        util::warn("Detected AprilTag with id=%d multiple times in the same image!\n",
                   detection->id);
        continue;
      }

      apriltag_detection_info_t info;
      info.det = detection;
      // The tag size sets the scale of the estimated translation, which comes out in the same
      // unit.
      info.tagsize = described->second.size;
      info.fx = pinhole.fx;
      info.fy = pinhole.fy;
      info.cx = pinhole.cx;
      info.cy = pinhole.cy;
      PoseResult result;
      // The library treats the image as a plain pinhole picture without lens distortion, so this
      // pose is a starting value for refine, which works with the undistorted corners.
      estimate_tag_pose(&info, &result.pose);

      TagDetection tag;
      tag.id = detection->id;
      tag.cameraIndex = static_cast<std::int32_t>(cameraIndex);
      bool unprojected = true;
      // All four corners are needed later, so one that cannot be undistorted drops the whole tag.
      // They keep the library's order, which aprilTagCornerInTagFrame follows.
      for (int c = 0; c < 4 && unprojected; ++c) {
        const Eigen::Vector2f pixel(static_cast<float>(detection->p[c][0] + kCornerOffset),
                                    static_cast<float>(detection->p[c][1] + kCornerOffset));
        unprojected = modelOf(camera).undistort(pixel, tag.corners[c]);
      }
      if (!unprojected) continue;

      Eigen::Matrix4d modelFromTag = Eigen::Matrix4d::Identity();
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) modelFromTag(r, c) = MATD_EL(result.pose.R, r, c);
        modelFromTag(r, 3) = MATD_EL(result.pose.t, r, 0);
      }
      // The library's matrix takes tag to model coordinates. Its inverse, applied after the turn
      // from camera to model coordinates, gives camera to tag.
      tag.cameraToTag = util::RigidPose::fromMatrix(modelFromTag).inverse() * cameraToModel;
      detections[tag.id] = tag;
    }
  }

  // Without description file the first tag seen becomes the only one.
  void describeFirstTag(std::int32_t detectedId) {
    // A configured id wins over the detected one. With aprilTagId 7 and tag 3 seen first, the
    // description is made for 7, tag 3 is passed over, and tag 7 is accepted whenever it appears;
    // with -1, tag 3 itself becomes the described one.
    AprilTagDescription description;
    description.id = parameters_.aprilTagId == -1 ? detectedId : parameters_.aprilTagId;
    description.size = parameters_.aprilTagSize;
    description.tagToWorld = uprightTagPose();
    descriptions_[description.id] = description;
  }

  // Tags of camera 0, with corner depths where camera 1 sees them too, then those only camera 1
  // sees.
  void detectStereo(const tracker::FrameSet& frameSet, const Map& map) {
    // detect clears only the table it is given, and here that is not this one.
    keyFrameDetections_.clear();
    detect(frameSet, map, 0, firstDetections_);
    detect(frameSet, map, 1, secondDetections_);
    const Camera& first = map.camera(0);
    const Camera& second = map.camera(1);
    // A camera's pose takes key frame coordinates to camera coordinates. The product therefore
    // leads from the first camera to the second, and its inverse from the second back to the
    // first, as triangulateRays gets it.
    const Eigen::Matrix4d firstFromSecond =
        (second.pose * first.pose.inverse()).toMatrix().inverse();
    for (auto& [id, detection] : firstDetections_) {
      const auto other = secondDetections_.find(id);
      if (other != secondDetections_.end()) {
        // Assumed until a corner fails. A failure costs the tag its depths, not its place: it goes
        // on with camera 0's corners and pose.
        detection.hasDepth = true;
        for (int c = 0; c < 4; ++c) {
          Eigen::Vector3d firstBearing;
          Eigen::Vector3d secondBearing;
          Eigen::Vector3d point;
          if (!pixelToBearing(modelOf(first), detection.corners[c], firstBearing) ||
              !pixelToBearing(modelOf(second), other->second.corners[c], secondBearing) ||
              !triangulateRays(
                  firstBearing, secondBearing, firstFromSecond, 0.0, kUnlimitedDistance, point)) {
            detection.hasDepth = false;
            break;
          }
          // The length of the ray, not the z coordinate: a corner at (3, 0, 4) has depth 5, not 4.
          detection.depths[c] = static_cast<float>(point.norm());
        }
      }
      // Camera 1 adds only depths to a tag both cameras see; the corners and the pose remain those
      // of camera 0.
      keyFrameDetections_[id] = detection;
    }
    for (const auto& [id, detection] : secondDetections_) {
      if (firstDetections_.count(id) == 0) keyFrameDetections_[id] = detection;
    }
  }

  // Tags of camera 0 with the primary depth frame's distances at their corners.
  void detectWithDepth(const tracker::FrameSet& frameSet, const Map& map) {
    detect(frameSet, map, 0, keyFrameDetections_);
    const std::shared_ptr<tracker::DepthFrame> depthFrame = getPrimaryFrameExtra(frameSet, frames_);
    const CameraModel& model = modelOf(map.camera(0));
    for (auto& [id, detection] : keyFrameDetections_) {
      detection.hasDepth = true;
      for (int c = 0; c < 4; ++c) {
        Eigen::Vector2f pixel;
        // The stored corners are undistorted, so they are distorted again to find the pixel to
        // look up. A missing depth frame or a failed distortion gives -1, which the test below
        // treats like a missing measurement.
        const float distance = depthFrame != nullptr && model.distort(detection.corners[c], pixel)
                                   ? depthFrame->getDistance(cv::Point2f(pixel.x(), pixel.y()))
                                   : -1.0f;
        // Written as a negation so that NaN is rejected along with zero and negative distances.
        if (!(distance > 0.0f)) {
          detection.hasDepth = false;
          break;
        }
        detection.depths[c] = distance;
      }
    }
  }

  // Refines the detection's pose against its four corners fixed at their map positions, then
  // judges it by the corners' reprojection errors.
  void refine(const Map& map, const KeyFrame& keyFrame, TagDetection& detection) {
    // The lookup cannot miss, since detect lets only described tags through.
    const AprilTagDescription& description = descriptions_.at(detection.id);
    const Camera& camera = map.camera(detection.cameraIndex);

    // The working map holds one key frame and four points for one tag at a time; whatever the
    // previous tag left must go first, because the same ids are used again.
    workingMap_->clear();
    for (const std::int32_t id : map.cameraIds()) {
      Camera::clone(map.camera(id), workingMap_->addCamera(id));
    }
    KeyFrame& working = workingMap_->addKeyFrame(0);
    // Read from right to left: key frame to camera, camera to tag, tag to map. The result is the
    // key frame's pose in the map as this one tag sees it.
    working.pose = description.tagToWorld * detection.cameraToTag * camera.pose;
    working.vioPose = keyFrame.vioPose;
    working.vioPrior = true;
    OptimizationProblem problem;
    for (int c = 0; c < 4; ++c) {
      const std::int32_t pointId = c + 1;
      workingMap_->addMapPoint(pointId).position =
          apply(description.tagToWorld, aprilTagCornerInTagFrame(description, c));
      Observation& observation = workingMap_->addObservation(0, pointId);
      // The depths are copied even when incomplete; stereoDepth tells whether they count.
      observation.depth = detection.depths[c];
      observation.stereoDepth = detection.hasDepth;
      observation.keyPoints.push_back(
          {camera.id, detection.corners[c].x(), detection.corners[c].y()});
    }
    OptimizationProblem::resolve(problem, *workingMap_, nullptr);
    // These ids must match the points added above: corners 0 to 3 are points 1 to 4. With the
    // points fixed, a correction has to go into the key frame's pose.
    for (int c = 0; c < 4; ++c) problem.fixed.insert({OptimizationProblem::POINT, c + 1});
    if (optimizer_->optimize(*workingMap_, problem) != MapOptimizer::FAILED) {
      // Undoes the chain that built the working pose, which leaves the refined camera to tag part.
      // When the optimizer fails, the library's estimate stays and still has to pass the corner
      // test.
      detection.cameraToTag = description.tagToWorld.inverse() *
                              workingMap_->keyFrame(0, false).pose * camera.pose.inverse();
    }

    // The limit applies to image plane coordinates, x/z and y/z, not to pixels. With a limit of
    // 0.05 the squared limit is 0.0025: a corner off by 0.03 in both directions gives 0.0018 and
    // passes, one off by 0.04 in both gives 0.0032 and fails.
    const float maxError = static_cast<float>(parameters_.aprilTagMaxReprojectionError);
    const float maxSquaredError = maxError * maxError;
    const util::RigidPose tagToCamera = detection.cameraToTag.inverse();
    detection.valid = true;
    // One bad corner is enough to reject the tag and ends the loop. A NaN error fails the
    // comparison and so rejects it too.
    for (int c = 0; c < 4 && detection.valid; ++c) {
      const Eigen::Vector3d point = apply(tagToCamera, aprilTagCornerInTagFrame(description, c));
      Eigen::Vector2d measured;
      detection.valid =
          modelOf(camera).unproject(detection.corners[c], measured) &&
          static_cast<float>((point.head<2>() / point.z() - measured).squaredNorm()) <=
              maxSquaredError;
    }
  }

  // The landmark is made once, at the tag's first valid detection, with pose and corners from the
  // description rather than from the measurement. Later key frames add only their observations.
  void writeLandmark(Map& map, std::int32_t keyFrameId, const TagDetection& detection) {
    const AprilTagDescription& description = descriptions_.at(detection.id);
    if (!map.hasLandmark(description.id)) {
      Landmark& landmark = map.addLandmark(description.id);
      landmark.pose = description.tagToWorld;
      landmark.corners.clear();
      for (int c = 0; c < 4; ++c) {
        landmark.corners.push_back(
            apply(description.tagToWorld, aprilTagCornerInTagFrame(description, c)));
      }
    }
    LandmarkObservation& observation = map.addLandmarkObservation(keyFrameId, detection.id);
    observation.cameraId = detection.cameraIndex;
    observation.tagPose = detection.cameraToTag;
    observation.corners.assign(detection.corners.begin(), detection.corners.end());
    observation.hasDepth = detection.hasDepth;
    // Stays empty without depth, so that partly filled depths never reach the map.
    observation.cornerDepths.clear();
    if (detection.hasDepth) {
      observation.cornerDepths.assign(detection.depths.begin(), detection.depths.end());
    }
  }

  const odometry::SlamLandmarkParameters& parameters_;
  const bool useStereo_;
  const std::unique_ptr<MapOptimizer> optimizer_;
  // Declared before the detector, which refers to it and goes first.
  std::unique_ptr<AprilTagFamily> family_;
  // Null when tags are disabled.
  std::unique_ptr<apriltag_detector_t, DetectorDeleter> detector_;
  std::map<std::int32_t, PinholeIntrinsics> intrinsics_;  // by map camera id
  // By tag id. Filled by the constructor, or by describeFirstTag when no descriptions were given.
  std::map<std::int32_t, AprilTagDescription> descriptions_;
  DetectionTable firstDetections_;
  DetectionTable secondDetections_;
  // The result for the current key frame, at most one detection per tag; STEREO merges the two
  // tables above into it.
  DetectionTable keyFrameDetections_;
  std::vector<tracker::Frame*> frames_;  // scratch of the frame-set queries
  std::unique_ptr<Map> workingMap_;
};

}  // namespace

// The order must stay that of the library's detected corners, since refine pairs them by index.
// For a size of 0.2, corner 0 is (-0.1, 0.1, 0) and corner 2 is (0.1, -0.1, 0). An index outside 0
// to 3 is fatal.
Eigen::Vector3d aprilTagCornerInTagFrame(const AprilTagDescription& description, int index) {
  const double half = 0.5f * description.size;
  switch (index) {
    case 0:
      return {-half, half, 0.0};
    case 1:
      return {half, half, 0.0};
    case 2:
      return {half, -half, 0.0};
    case 3:
      return {-half, -half, 0.0};
    default:
      util::fatal("AprilTag: invalid corner id: %d", index);
  }
}

// Returns the family to detect, or throws std::runtime_error. An empty list is an error when a
// description file was named; without a file it means the single tag set up from the parameters,
// which then needs a positive size.
std::string checkAprilTagConfiguration(const odometry::SlamLandmarkParameters& parameters,
                                       const std::vector<AprilTagDescription>& descriptions) {
  std::string family;
  if (descriptions.empty()) {
    if (!parameters.aprilTagPath.empty()) {
      throw std::runtime_error(
          util::format("AprilTag: 0 markers defined in %s!", parameters.aprilTagPath.c_str()));
    }
    // The negated form also rejects NaN.
    if (!(parameters.aprilTagSize > 0.0f)) {
      throw std::runtime_error(
          util::format("Invalid aprilTagSize: %f", static_cast<double>(parameters.aprilTagSize)));
    }
  } else {
    family = descriptions.front().family;
    for (const AprilTagDescription& description : descriptions) {
      // The detector is given a single family, so tags of a second one would never be found.
      if (description.family != family) {
        throw std::runtime_error("All AprilTags must have the same family!");
      }
    }
  }
  // The file's family wins, but a mistyped key is an error beside it too.
  for (const std::string& name : {family, parameters.aprilTagFamily}) {
    // An empty name means not given and is passed over.
    if (!name.empty() && !AprilTagFamily::isKnown(name)) {
      throw std::runtime_error(util::format("Unrecognized tag family name: %s.", name.c_str()));
    }
  }
  // With tag25h9 in the descriptions and tag36h11 in the parameters the result is tag25h9; the
  // parameter counts only when the descriptions name no family.
  return family.empty() ? parameters.aprilTagFamily : family;
}

std::unique_ptr<AprilTagLandmarks> AprilTagLandmarks::create(
    const odometry::SlamLandmarkParameters& parameters,
    const odometry::SlamMapParameters& map,
    const odometry::SlamOptimizerParameters& optimization,
    const NoiseParameters& noise,
    bool useStereo,
    std::vector<AprilTagDescription> descriptions) {
  return std::make_unique<AprilTagLandmarksImpl>(
      parameters, map, optimization, noise, useStereo, std::move(descriptions));
}

}  // namespace slam
