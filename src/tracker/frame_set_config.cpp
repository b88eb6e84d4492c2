/*
 * Works out from the contents of a frame set how each camera is used, and checks later frame sets
 * against the result. autoConfigure is the entry: if the frame set brings nothing new, it only
 * validates it and links the frames to their cameras. Otherwise it copies the configuration, lets
 * update extend the copy, validates and links against the copy and puts it into the frame set, so
 * it does not write to a configuration that others share. A camera's index is its frame's index,
 * and new cameras are added at the end.
 */
#include "tracker/frame_set_config.hpp"

#include "codegen/tracker_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tracker {

namespace {

struct ImageSize {
  std::int32_t width;
  std::int32_t height;

  bool operator!=(const ImageSize& other) const {
    return width != other.width || height != other.height;
  }
};

// The size `frame` gives its camera, starting from the camera's known size: the image's, then the
// depth image's, then the frame's own size when it gives both sides.
ImageSize frameSize(const Frame& frame, ImageSize known) {
  if (frame.bitmap) {
    known = {frame.bitmap->getWidth(), frame.bitmap->getHeight()};
  }
  if (frame.depthBitmap) {
    known = {frame.depthBitmap->getWidth(), frame.depthBitmap->getHeight()};
  }
  if (frame.frameWidth > 0 && frame.frameHeight > 0) {
    known = {frame.frameWidth, frame.frameHeight};
  }
  // Still negative when neither the frame nor its known size gave one; a frame without images is
  // accepted once its camera has a size. Zero passes.
  if (known.width < 0 || known.height < 0) {
    throw std::runtime_error("Missing bitmaps and frame dimensions in Frame.");
  }
  return known;
}

ImageSize configuredSize(const FrameSetConfig::CameraConfig& camera) {
  return {camera.width, camera.height};
}

// A frame's own transform counts when any element is not exactly zero (NaN included).
bool isGiven(const Eigen::Matrix4d& matrix) {
  for (int i = 0; i < 16; ++i) {
    if (!(matrix.data()[i] == 0.0)) {
      return true;
    }
  }
  return false;
}

// The first frame with a depth image and its own features, if any.
std::optional<std::size_t> findDepthFeatureCamera(const FrameSet& frameSet) {
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    const Frame& frame = *frameSet.frames[i];
    if (frame.depthBitmap && !frame.features.empty()) {
      return i;
    }
  }
  return std::nullopt;
}

// The first frame with an image and the first with a depth image; -1 where there is none.
ImageDepthPair findImageAndDepth(const FrameSet& frameSet) {
  ImageDepthPair found;
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    const Frame& frame = *frameSet.frames[i];
    // Image and depth are looked for separately. If frame 0 has only an image and frame 1 has
    // both, the result is 0 and 1, not frame 1 for both.
    if (found.imageCamera < 0 && frame.bitmap) {
      found.imageCamera = static_cast<std::int32_t>(i);
    }
    if (found.depthCamera < 0 && frame.depthBitmap) {
      found.depthCamera = static_cast<std::int32_t>(i);
    }
  }
  return found;
}

// The kind of the first frame that carries descriptors.
FrameDescriptorKind findDescriptorKind(const FrameSet& frameSet) {
  for (const std::unique_ptr<Frame>& frame : frameSet.frames) {
    if (!frame->descriptors256.empty()) {
      return FrameDescriptorKind::BITS_256;
    }
    if (!frame->descriptors512.empty()) {
      return FrameDescriptorKind::BITS_512;
    }
  }
  return FrameDescriptorKind::NONE;
}

bool hasDepthImage(const FrameSet& frameSet) {
  for (const std::unique_ptr<Frame>& frame : frameSet.frames) {
    if (frame->depthBitmap) {
      return true;
    }
  }
  return false;
}

std::runtime_error mismatch(const std::string& what) {
  return std::runtime_error("frame set does not match its camera configuration: " + what);
}

// Whether `frameSet` changes anything in `config`; the same tests as `update`, without writing.
// The frame set has at least as many frames as the configuration has cameras.
bool needsUpdate(const FrameSetConfig& config, const FrameSet& frameSet) {
  // More frames alone mean new cameras. The loop below may index `frames` by camera, since
  // autoConfigure has already refused shorter frame sets.
  if (frameSet.frames.size() > config.cameras.size()) {
    return true;
  }
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const ImageSize known = configuredSize(config.cameras[i]);
    if (frameSize(*frameSet.frames[i], known) != known) {
      return true;
    }
  }
  // Only something still unknown is searched for. A depth-feature camera that is known stays, even
  // when a later frame set has no features.
  if (!config.depthFeatureCamera && findDepthFeatureCamera(frameSet)) {
    return true;
  }
  // Must stay the same condition as in update: a test that fires here without being settled there
  // would copy the configuration for every frame set, and one missing here could leave a change
  // unnoticed.
  if (!config.imageDepthPair.isSet && !config.rgbdCamera) {
    const ImageDepthPair found = findImageAndDepth(frameSet);
    if (found.imageCamera >= 0 && found.depthCamera >= 0) {
      return true;
    }
  }
  return config.frameDescriptorKind == FrameDescriptorKind::NONE &&
         findDescriptorKind(frameSet) != FrameDescriptorKind::NONE;
}

// Adds the overlaps of the cameras from `firstNew` on, with each other and with the known ones.
class OverlapBuilder {
 public:
  // Keeps references only, so it must not outlive its arguments. The cameras must already have
  // their sizes, because the rectangles are made from them.
  OverlapBuilder(const FrameSet& frameSet,
                 FrameSetConfig& config,
                 std::size_t firstNew,
                 const odometry::TrackerParameters& parameters)
      : frameSet_(frameSet),
        cameras_(config.cameras),
        firstNew_(firstNew),
        parameters_(parameters) {}

  void build() {
    const std::size_t count = cameras_.size();
    const odometry::OverlapMode mode = parameters_.overlapMode;
    const float ratio = parameters_.overlapRatio;
    // A ratio of 0 turns overlaps off whatever the mode, FULL included.
    if (mode == odometry::OverlapMode::NONE || ratio == 0.0f) {
      return;
    }
    // A ratio of exactly 1 acts like FULL in the remaining modes too, PAIRS included.
    if (mode == odometry::OverlapMode::FULL || ratio == 1.0f) {
      // With cameras 0 and 1 known and 2 new, n is 2 and m is 0 and 1, which adds 2-0, 0-2, 2-1
      // and 1-2; the overlaps between 0 and 1 stay as they are.
      for (std::size_t n = firstNew_; n < count; ++n) {
        for (std::size_t m = 0; m < count; ++m) {
          if (m == n) continue;
          // Two new cameras would each add both directions; one of each is enough.
          addOnce({n, m, 0.0f, 0.0f, width(n), height(n)});
          addOnce({m, n, 0.0f, 0.0f, width(n), height(n)});
        }
      }
      return;
    }
    if (mode == odometry::OverlapMode::PAIRS) {
      const float r = ratio > 0.0f ? std::min(ratio, 1.0f) : 1.0f;
      // Steps by two from the first new camera: 4 new cameras from 0 on give 0-1 and 2-3, and with
      // 3 the last one stays alone.
      for (std::size_t n = firstNew_; n + 1 < count; n += 2) {
        addPair(n, r);
      }
      return;
    }
    if (ratio > 0.0f) {
      // A ratio above 1 would put the rectangles outside the images.
      const float r = std::min(ratio, 1.0f);
      // Only neighbours whose first camera is camera 0 or was rectified from it are paired. With
      // inputs 0 and 1 and their rectified versions 2 and 3, n = 0 pairs 0-1 and n = 2 pairs 2-3.
      for (std::size_t n = firstNew_; n + 1 < count; ++n) {
        if (cameras_[n].cameraIndex == 0 || cameras_[n].rectificationSource == 0) {
          addPair(n, r);
        }
      }
      return;
    }
    const float maxDistance = parameters_.overlapPointMaxDistanceMeters;
    // Running `a` below each new `b` meets every pair with a new camera once, as known cameras
    // have lower indices. Both directions are computed, since each has its own rectangle and may
    // fail on its own.
    for (std::size_t b = firstNew_; b < count; ++b) {
      for (std::size_t a = 0; a < b; ++a) {
        CameraOverlap overlap;
        if (computeCameraOverlap(b, a, maxDistance, overlap)) add(overlap);
        if (computeCameraOverlap(a, b, maxDistance, overlap)) add(overlap);
      }
    }
  }

 private:
  float width(std::size_t camera) const { return static_cast<float>(cameras_[camera].width); }
  float height(std::size_t camera) const { return static_cast<float>(cameras_[camera].height); }

  // Camera n sees the left part r of camera n+1's view, camera n+1 the right part of n's.
  void addPair(std::size_t n, float r) {
    // For r = 0.25 and images 640 wide, camera n gets x 0 to 160 in n+1, and camera n+1 gets x 480
    // to 640 in n.
    add({n, n + 1, 0.0f, 0.0f, r * width(n), height(n)});
    add({n + 1, n, (1.0f - r) * width(n), 0.0f, width(n), height(n)});
  }

  void addOnce(const CameraOverlap& overlap) {
    for (const CameraOverlap& existing : cameras_[overlap.camera].overlaps) {
      if (existing.otherCamera == overlap.otherCamera) return;
    }
    add(overlap);
  }

  // Files the overlap with its camera, cut to the other camera's image: cameras of different
  // sizes would otherwise give rectangles reaching past it.
  void add(CameraOverlap overlap) {
    const float w = width(overlap.otherCamera);
    const float h = height(overlap.otherCamera);
    // A rectangle of 0 to 1280 becomes 0 to 640 in an image 640 wide, and one wholly beyond it
    // shrinks to zero width rather than being dropped. std::clamp needs an upper bound not below
    // 0, which frameSize ensures by refusing negative sizes.
    overlap.x0 = std::clamp(overlap.x0, 0.0f, w);
    overlap.x1 = std::clamp(overlap.x1, 0.0f, w);
    overlap.y0 = std::clamp(overlap.y0, 0.0f, h);
    overlap.y1 = std::clamp(overlap.y1, 0.0f, h);
    cameras_[overlap.camera].overlaps.push_back(overlap);
  }

  // Transfers the midpoints of camera i's four image edges into camera j, placed at
  // `maxDistance` along their rays (directions only when negative); the rectangle they span in
  // j's image, completed by j's edges, is the overlap. False when no edge lands in j's image.
  bool computeCameraOverlap(std::size_t i,
                            std::size_t j,
                            float maxDistance,
                            CameraOverlap& overlap) const {
    const FrameSetConfig::CameraConfig& from = cameras_[i];
    const FrameSetConfig::CameraConfig& to = cameras_[j];
    // Starts with the whole image of j; each edge that lands replaces one side of it, the others
    // stay.
    overlap = {i, j, 0.0f, 0.0f, width(j), height(j)};
    const Camera* fromCamera = frameSet_.frames[i]->camera.get();
    const Camera* toCamera = frameSet_.frames[j]->camera.get();
    if (fromCamera == nullptr || toCamera == nullptr) {
      return false;
    }
    // Goes from camera `from` back to the IMU and on into camera `to`. The rotation alone, below,
    // serves pure directions, where the offset between the cameras does not matter.
    const Eigen::Matrix4d fromToTo = to.imuToCamera * from.imuToCamera.inverse();
    const Eigen::Matrix3d rotation =
        to.imuToCamera.topLeftCorner<3, 3>() * from.imuToCamera.topLeftCorner<3, 3>().inverse();
    const auto transfer = [&](int x, int y, Eigen::Vector2d& pixel) {
      Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
      // Models that fail without writing leave the ray NaN, which the test below refuses.
      fromCamera->pixelToRay(Eigen::Vector2d(x, y), ray);
      if (!ray.allFinite()) {
        return false;
      }
      const Eigen::Vector3d moved =
          maxDistance < 0.0f
              ? Eigen::Vector3d(rotation * ray)
              : Eigen::Vector3d(
                    (fromToTo * (static_cast<double>(maxDistance) * ray).homogeneous()).head<3>());
      // A projection that fails without writing leaves infinity here, which fails the bounds test.
      pixel = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
      toCamera->rayToPixel(moved, pixel);
      return pixel.x() >= 0.0 && pixel.x() < to.width && pixel.y() >= 0.0 && pixel.y() < to.height;
    };
    const int w = from.width;
    const int h = from.height;
    Eigen::Vector2d pixel;
    // For a 640 by 480 image the points are (0, 240), (640, 240), (320, 0) and (320, 480). If the
    // left one lands at x = 200 in j and the right one misses, the overlap runs from 200 to j's
    // width.
    const bool left = transfer(0, h / 2, pixel);
    if (left) overlap.x0 = static_cast<float>(pixel.x());
    // Depends on the left edge being done first: a right edge that lands at or left of `x0` is not
    // used, which keeps the rectangle from turning inside out. Top and bottom work the same way.
    const bool right = transfer(w, h / 2, pixel) && static_cast<float>(pixel.x()) > overlap.x0;
    if (right) overlap.x1 = static_cast<float>(pixel.x());
    const bool top = transfer(w / 2, 0, pixel);
    if (top) overlap.y0 = static_cast<float>(pixel.y());
    const bool bottom = transfer(w / 2, h, pixel) && static_cast<float>(pixel.y()) > overlap.y0;
    if (bottom) overlap.y1 = static_cast<float>(pixel.y());
    return left || top || right || bottom;
  }

  const FrameSet& frameSet_;
  std::vector<FrameSetConfig::CameraConfig>& cameras_;
  const std::size_t firstNew_;
  const odometry::TrackerParameters& parameters_;
};

// Applies `frameSet` to `config`, which nobody else reads: appends its new cameras with their
// overlaps and groups, refreshes the sizes and sets the groups that it makes known.
void update(FrameSetConfig& config,
            const FrameSet& frameSet,
            const std::vector<Eigen::Matrix4d>& imuToCameras,
            const std::vector<RollingShutter>& rollingShutters,
            const odometry::TrackerParameters& parameters) {
  const std::vector<std::unique_ptr<Frame>>& frames = frameSet.frames;
  const std::size_t firstNew = config.cameras.size();
  for (std::size_t i = firstNew; i < frames.size(); ++i) {
    const Frame& frame = *frames[i];
    FrameSetConfig::CameraConfig camera;
    camera.cameraIndex = i;
    camera.rectified = frame.rectified;
    camera.rectificationSource = frame.rectificationSource;
    camera.rectificationSources = frame.rectificationSources;
    // at() runs only for a frame without its own transform and throws if the calibration is too
    // short. Frames appended by the preprocessor may lie past the calibration's list, so they
    // bring the transform copied from their source.
    camera.imuToCamera = isGiven(frame.imuToCamera) ? frame.imuToCamera : imuToCameras.at(i);
    if (i < rollingShutters.size()) {
      camera.rollingShutter = rollingShutters[i];
    }
    config.cameras.push_back(std::move(camera));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    FrameSetConfig::CameraConfig& camera = config.cameras[i];
    const ImageSize size = frameSize(*frames[i], configuredSize(camera));
    camera.width = size.width;
    camera.height = size.height;
  }

  OverlapBuilder(frameSet, config, firstNew, parameters).build();

  // Group candidates among the new cameras. A camera is tracked through its rectified version
  // when the frame set has one, else directly; rectified cameras come first.
  std::vector<std::size_t> tracked;
  std::vector<std::size_t> rectified;
  std::vector<std::size_t> unrectified;
  std::vector<std::size_t> imageSlots;
  for (std::size_t i = firstNew; i < frames.size(); ++i) {
    const Frame& frame = *frames[i];
    if (frame.bitmap && frame.rectified) {
      rectified.push_back(i);
      tracked.push_back(i);
    } else if (frame.bitmap) {
      unrectified.push_back(i);
    }
    if (i < frameSet.images.size() && frameSet.images[i]) {
      imageSlots.push_back(i);
    }
  }
  // A second pass, because a rectified version can follow its source in the list and must be known
  // first. Inputs 0 and 1 with rectified versions 2 and 3 give tracked {2, 3}; if only 0 has a
  // rectified version, 2, the list is {2, 1}.
  for (std::size_t i = firstNew; i < frames.size(); ++i) {
    const Frame& frame = *frames[i];
    if (!frame.bitmap || frame.rectified) continue;
    const bool hasRectifiedView = std::any_of(tracked.begin(), tracked.end(), [&](std::size_t c) {
      return config.cameras[c].rectificationSource == static_cast<std::int32_t>(i);
    });
    if (!hasRectifiedView) {
      tracked.push_back(i);
    }
  }
  if (!imageSlots.empty()) {
    config.pretrackedCameras = {true, imageSlots};
  }

  if (!config.depthFeatureCamera) {
    config.depthFeatureCamera = findDepthFeatureCamera(frameSet);
  }
  // With depth images, the image cameras form the depth group instead of being tracked.
  const bool depthSetup = hasDepthImage(frameSet);
  const auto assign = [&](CameraGroup& group, const std::vector<std::size_t>& cameras) {
    // In a depth setup the three calls below write the same depth group, so the last list that is
    // not empty stays: the unrectified cameras if there are any, else the rectified ones. Each
    // call tests its own group's flag, which a depth setup leaves as it was.
    if (group.isSet || cameras.empty()) return;
    (depthSetup ? config.depthCameras : group) = {true, cameras};
  };
  assign(config.trackedCameras, tracked);
  assign(config.rectifiedCameras, rectified);
  assign(config.unrectifiedCameras, unrectified);
  if (!config.imageDepthPair.isSet && !config.rgbdCamera) {
    const ImageDepthPair found = findImageAndDepth(frameSet);
    if (found.imageCamera >= 0 && found.depthCamera >= 0) {
      // One frame holding both images is an RGB-D camera, two frames make a pair. The condition
      // above keeps the two from being set together.
      if (found.imageCamera == found.depthCamera) {
        config.rgbdCamera = static_cast<std::size_t>(found.imageCamera);
      } else {
        config.imageDepthPair = {true, found.imageCamera, found.depthCamera};
      }
    }
  }
  if (config.frameDescriptorKind == FrameDescriptorKind::NONE) {
    const FrameDescriptorKind kind = findDescriptorKind(frameSet);
    if (kind != FrameDescriptorKind::NONE) {
      // Decided once: each frame present now joins the group, with or without descriptors of its
      // own, and cameras that are added later do not.
      config.frameDescriptorKind = kind;
      config.descriptorCameras.clear();
      for (std::size_t i = 0; i < frames.size(); ++i) {
        config.descriptorCameras.push_back(i);
      }
    }
  }
}

void requireImages(const FrameSet& frameSet, const CameraGroup& group, const char* name) {
  for (std::size_t camera : group.cameras) {
    if (!frameSet.frames.at(camera)->bitmap) {
      throw mismatch(util::format("camera %zu of the %s group has no image", camera, name));
    }
  }
}

// Throws when `frameSet` does not match `config`; reads only, allocates only to report.
void validate(const FrameSetConfig& config, const FrameSet& frameSet) {
  const std::vector<std::unique_ptr<Frame>>& frames = frameSet.frames;
  if (frames.size() != config.cameras.size()) {
    throw mismatch(util::format(
        "it has %zu frames, the configuration %zu cameras", frames.size(), config.cameras.size()));
  }
  // A camera once in one of these groups needs an image in each later frame set. The depth group
  // is not tested here; getDepthFrames stops at a missing image instead.
  requireImages(frameSet, config.trackedCameras, "tracked");
  requireImages(frameSet, config.rectifiedCameras, "rectified");
  requireImages(frameSet, config.unrectifiedCameras, "unrectified");
  if (config.imageDepthPair.isSet) {
    const auto image = static_cast<std::size_t>(config.imageDepthPair.imageCamera);
    const auto depth = static_cast<std::size_t>(config.imageDepthPair.depthCamera);
    if (!frames.at(image)->bitmap || !frames.at(depth)->depthBitmap) {
      throw mismatch(util::format(
          "image camera %zu needs an image and depth camera %zu a depth image", image, depth));
    }
  }
  if (config.rgbdCamera) {
    const Frame& frame = *frames.at(*config.rgbdCamera);
    if (!frame.bitmap || !frame.depthBitmap) {
      throw mismatch(
          util::format("RGB-D camera %zu needs an image and a depth image", *config.rgbdCamera));
    }
  }
  for (std::size_t camera : config.pretrackedCameras.cameras) {
    if (!frameSet.images.at(camera)) {
      throw mismatch(util::format("camera %zu has no tracker image", camera));
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = *frames[i];
    const FrameSetConfig::CameraConfig& camera = config.cameras[i];
    // These fields are written only when a camera is added, so a change cannot be taken up later.
    // Sizes are not compared, as autoConfigure has already brought them up to date.
    if (frame.rectified != camera.rectified ||
        frame.rectificationSource != camera.rectificationSource ||
        frame.rectificationSources != camera.rectificationSources) {
      throw mismatch(util::format(
          "frame %zu has rectified %d from %d, its camera was configured with rectified %d from %d",
          i,
          frame.rectified,
          frame.rectificationSource,
          camera.rectified,
          camera.rectificationSource));
    }
  }
}

// Stores raw pointers into `config.cameras`. They hold while the configuration lives and its list
// is not resized; the frame set's shared pointer keeps it alive.
void link(const FrameSetConfig& config, FrameSet& frameSet) {
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    frameSet.frames[i]->cameraConfig = &config.cameras[i];
  }
}

bool sameOverlap(const CameraOverlap& a, const CameraOverlap& b) {
  return a.camera == b.camera && a.otherCamera == b.otherCamera && a.x0 == b.x0 && a.y0 == b.y0 &&
         a.x1 == b.x1 && a.y1 == b.y1;
}

bool sameGroup(const CameraGroup& a, const CameraGroup& b) {
  return a.isSet == b.isSet && a.cameras == b.cameras;
}

bool sameCamera(const FrameSetConfig::CameraConfig& a, const FrameSetConfig::CameraConfig& b) {
  return a.cameraIndex == b.cameraIndex && a.rectificationSources == b.rectificationSources &&
         a.rectified == b.rectified && a.rectificationSource == b.rectificationSource &&
         a.width == b.width && a.height == b.height && a.imuToCamera == b.imuToCamera &&
         a.rollingShutter.shutterRollTimeSeconds == b.rollingShutter.shutterRollTimeSeconds &&
         a.rollingShutter.rollingShutterLeftToRight == b.rollingShutter.rollingShutterLeftToRight &&
         std::equal(a.overlaps.begin(),
                    a.overlaps.end(),
                    b.overlaps.begin(),
                    b.overlaps.end(),
                    sameOverlap);
}

}  // namespace

// The group setters mark their group as set even for an empty list and check nothing; indices are
// only tested when a frame set is validated or its frames are fetched.
void FrameSetConfig::setRectifiedCameras(const std::vector<std::size_t>& list) {
  rectifiedCameras = {true, list};
}

void FrameSetConfig::setUnrectifiedCameras(const std::vector<std::size_t>& list) {
  unrectifiedCameras = {true, list};
}

void FrameSetConfig::setDepthCameras(const std::vector<std::size_t>& list) {
  depthCameras = {true, list};
}

void FrameSetConfig::setImageDepthPair(int image, int depth) {
  imageDepthPair = {true, image, depth};
}

void FrameSetConfig::setRgbdCamera(std::size_t camera) {
  rgbdCamera = camera;
}

void FrameSetConfig::setDepthFeatureCamera(std::size_t camera) {
  depthFeatureCamera = camera;
}

// Presence follows the kind, not the list: NONE makes hasDescriptorFrames false whatever cameras
// are given.
void FrameSetConfig::setDescriptorCameras(const std::vector<std::size_t>& list,
                                          FrameDescriptorKind kind) {
  descriptorCameras = list;
  frameDescriptorKind = kind;
}

// Lists are compared in order, so the same cameras in another order are unequal. The pair's
// indices count even when neither side has it set.
bool FrameSetConfig::operator==(const FrameSetConfig& other) const {
  return std::equal(cameras.begin(),
                    cameras.end(),
                    other.cameras.begin(),
                    other.cameras.end(),
                    sameCamera) &&
         sameGroup(trackedCameras, other.trackedCameras) &&
         sameGroup(rectifiedCameras, other.rectifiedCameras) &&
         sameGroup(unrectifiedCameras, other.unrectifiedCameras) &&
         sameGroup(depthCameras, other.depthCameras) &&
         imageDepthPair.isSet == other.imageDepthPair.isSet &&
         imageDepthPair.imageCamera == other.imageDepthPair.imageCamera &&
         imageDepthPair.depthCamera == other.imageDepthPair.depthCamera &&
         rgbdCamera == other.rgbdCamera && depthFeatureCamera == other.depthFeatureCamera &&
         sameGroup(pretrackedCameras, other.pretrackedCameras) &&
         frameDescriptorKind == other.frameDescriptorKind &&
         descriptorCameras == other.descriptorCameras;
}

void autoConfigure(FrameSet& frameSet,
                   const std::vector<Eigen::Matrix4d>& imuToCameras,
                   const std::vector<RollingShutter>& rollingShutters,
                   const odometry::TrackerParameters& parameters) {
  const FrameSetConfig* current = frameSet.config.get();
  // Must come before needsUpdate, which would index past the end of a shorter frame list.
  if (current != nullptr && frameSet.frames.size() < current->cameras.size()) {
    validate(*current, frameSet);  // throws: too few frames
  }
  if (current != nullptr && !needsUpdate(*current, frameSet)) {
    validate(*current, frameSet);
    link(*current, frameSet);
    return;
  }
  // Frame sets in flight may read the current configuration: change a copy and publish that.
  auto updated = current != nullptr ? std::make_shared<FrameSetConfig>(*current)
                                    : std::make_shared<FrameSetConfig>();
  update(*updated, frameSet, imuToCameras, rollingShutters, parameters);
  // Checked before linking and publishing, so that a mismatch leaves the frame set with its
  // previous configuration and links.
  validate(*updated, frameSet);
  link(*updated, frameSet);
  // Moving the shared pointer does not move the configuration, so the links just made stay valid.
  // The old configuration may be freed here, so `current` must not be used afterwards.
  frameSet.config = std::move(updated);
}

}  // namespace tracker
