/*
 * Turns one frame input, a caller's frame set or a replayed one into a pooled frame set with
 * cameras, sizes and a fitted configuration. Camera images normally travel as copied bitmaps
 * through the frame-set path; with the legacy tracker, and for features and depth images, tracker
 * images are built and placed in the image slots instead. Both paths meet in prepareImages, which
 * stores the fitted configuration that the next frame set starts from, so a result depends on the
 * frames made before it. Most image makers are created on first use and then kept.
 */
#include "api/frame_roads.hpp"

#include "api/camera_parameters.hpp"
#include "api/camera_set.hpp"
#include "api/frame_cameras.hpp"
#include "api/frame_input.hpp"
#include "api/frontend.hpp"
#include "api/image_copies.hpp"
#include "api/session_visualization.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/tracker_front_end_parameters.hpp"
#include "codegen/tracker_rectification_parameters.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "tracker/depth_image_input.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_preprocessor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/frontend_image_factory.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/pretracked_features.hpp"
#include "tracker/pretracked_image_factory.hpp"
#include "tracker/rgbd_image_factory.hpp"
#include "tracker/tracker_image.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "views/api_visualization_helpers.hpp"

#include <opencv2/core/mat.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace api {

namespace {

using quillmere::ColorFormat;
using ImagePair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;

// Replaces the contents of `out` with the caller's features. A non-null stereo array wins;
// otherwise the mono array is read, so it must hold `featureCount` entries. With a count of 0
// neither array is touched and `out` ends empty. For example, two mono features give two entries
// with only pixels[0] filled from x and y, while pixels[1] keeps its default. Clearing keeps the
// vector's capacity, which spares an allocation when the same vector is passed again for the next
// frame.
void convertFeatures(const FrameInput& frame, std::vector<tracker::Feature>& out) {
  out.clear();
  out.reserve(frame.featureCount);
  for (std::size_t i = 0; i < frame.featureCount; ++i) {
    tracker::Feature feature;
    if (frame.stereoFeatures) {
      const quillmere::StereoFeature& input = frame.stereoFeatures[i];
      feature.id = input.id;
      feature.pixels[0] = {input.x0, input.y0};
      feature.pixels[1] = {input.x1, input.y1};
    } else {
      const quillmere::MonoFeature& input = frame.monoFeatures[i];
      feature.id = input.id;
      feature.pixels[0] = {input.x, input.y};
    }
    out.push_back(feature);
  }
}

class FrameRoadsImpl final : public FrameRoads {
 public:
  // Copies the tracker settings but only refers to the map parameters and the session objects. The
  // first configuration is a default one; prepareImages replaces it after the first frame set.
  FrameRoadsImpl(const tracker::TrackerSettings& tracker,
                 const odometry::SlamMapParameters& slam,
                 const CameraSet& cameraSet,
                 FrameCameras& frameCameras,
                 SessionVisualization& visualization,
                 std::unique_ptr<quillmere::Frontend> frontend)
      : tracker_(tracker),
        slam_(slam),
        cameraSet_(cameraSet),
        frameCameras_(frameCameras),
        visualization_(visualization),
        frontend_(std::move(frontend)),
        frameSetConfig_(std::make_shared<const tracker::FrameSetConfig>()),
        imageProcessor_(tracker::ImageProcessor::create(tracker)),
        frameSetPool_(std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet")) {}

  std::shared_ptr<tracker::FrameSet> make(const FrameInput& frame) override {
    switch (frame.road) {
      case FrameRoad::MONO_IMAGE:
        return monoImage(frame);
      case FrameRoad::STEREO_IMAGES:
        return stereoImages(frame);
      case FrameRoad::MONO_FEATURES:
      case FrameRoad::FEATURES_WITH_DEPTH:
      case FrameRoad::FEATURES_WITH_DEPTH_CAMERA:
        return featureFrame(frame);
      case FrameRoad::STEREO_FEATURES:
        return stereoFeatureFrame(frame);
      case FrameRoad::IMAGE_WITH_DEPTH:
      case FrameRoad::IMAGE_WITH_DEPTH_CAMERA:
        return depthFrame(frame);
    }
    // Reached only for a value outside the enumerators above, since each case returns. Leaving out
    // a default label lets the compiler warn when a new road has no case.
    throw std::logic_error("unknown frame road");
  }

  std::shared_ptr<tracker::FrameSet> makeFromInputFrames(
      const tracker::InputFrameSet& frames) override {
    const std::shared_ptr<tracker::FrameSet> frameSet = pooledFrameSet();
    frameSet->setInputFrames(frames, frameSetConfig_, tracker_.stereo.useStereo ? -1 : 1);
    // Every bitmap becomes a pooled grey copy: nothing refers to the caller's pixels afterwards.
    return prepareFrameSet(frameSet, true);
  }

  // Serves replayed frame sets and also the second half of the staged road. Passing false leaves
  // one-channel bitmaps shared, so a staged grey image is not copied a second time.
  std::shared_ptr<tracker::FrameSet> makeFromFrameSet(const tracker::FrameSet& input) override {
    const std::shared_ptr<tracker::FrameSet> frameSet = pooledFrameSet();
    frameSet->copyFrom(input, frameSetConfig_, tracker_.stereo.useStereo ? -1 : 1);
    return prepareFrameSet(frameSet, false);
  }

  // Dropping the image processor also marks the roads as shut down: imageProcessor() throws from
  // then on instead of dereferencing null. The other image makers stay until destruction.
  void release() override {
    copies_.release();
    imageProcessor_.reset();
  }

 private:
  std::shared_ptr<const tracker::Camera> camera(std::size_t index,
                                                const util::Bitmap& image,
                                                const CameraParameters& perFrame,
                                                bool rebuild) {
    return camera(index, image.getWidth(), image.getHeight(), perFrame, rebuild);
  }

  // The model parameters are worked out on each call, before getOrBuild decides about the camera.
  // `rebuild` is true only for the legacy mono road, whose intrinsics may differ from frame to
  // frame.
  std::shared_ptr<const tracker::Camera> camera(
      std::size_t index, int width, int height, const CameraParameters& perFrame, bool rebuild) {
    return frameCameras_.getOrBuild(index,
                                    frameCameras_.modelParameters(width, height, index, perFrame),
                                    width,
                                    height,
                                    rebuild);
  }

  // A frame set of the pool without the record a dropped frame may have left in it.
  std::shared_ptr<tracker::FrameSet> pooledFrameSet() {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->next();
    frameSet->visualization.reset();
    return frameSet;
  }

  // Starts from the configuration fitted to the previous frame set, so prepareImages has to adjust
  // it only where this frame differs.
  std::shared_ptr<tracker::FrameSet> newFrameSet(const FrameInput& frame) {
    std::shared_ptr<tracker::FrameSet> frameSet = pooledFrameSet();
    frameSet->reset(frame.frameNumber, frameSetConfig_, frame.time);
    return frameSet;
  }

  // The tracker works on frame sets of copied images unless the legacy road is asked for.
  std::shared_ptr<tracker::FrameSet> stagedFrameSet(const FrameInput& frame) {
    // The second image decides the number of frames. With only `first` set the count is 1, and the
    // null second entry of `images` is never dereferenced.
    const std::size_t count = frame.second ? 2 : 1;
    stagingFrameSet_.resize(count);
    // No configuration is given here because the staging set is only a source: makeFromFrameSet
    // passes the kept one along when it copies into a pooled frame set.
    stagingFrameSet_.reset(frame.frameNumber, nullptr, frame.time);
    const util::Bitmap* images[] = {frame.first, frame.second};
    for (std::size_t i = 0; i < count; ++i) {
      tracker::Frame& staged = *stagingFrameSet_.frames[i];
      // The bitmap is copied before the frame set goes on, because the grey pass in
      // makeFromFrameSet keeps one-channel bitmaps as they are. Without this copy a grey input
      // would leave the result pointing at the caller's pixels.
      staged.bitmap = copies_.same(*images[i]);
      staged.setFrameWidth(images[i]->getWidth());
      staged.setFrameHeight(images[i]->getHeight());
    }
    return makeFromFrameSet(stagingFrameSet_);
  }

  std::shared_ptr<tracker::FrameSet> monoImage(const FrameInput& frame) {
    if (!tracker_.frontEnd.useLegacyTracker) return stagedFrameSet(frame);
    const util::Bitmap& image = *frame.first;
    // Per-frame intrinsics may change with every frame.
    const std::shared_ptr<const tracker::Camera> camera0 = camera(0, image, frame.camera, true);
    const std::shared_ptr<tracker::FrameSet> frameSet = newFrameSet(frame);
    // The first front-end frame moves `frontend_` into the factory and leaves the pointer null.
    // Testing both keeps later frames on the front end; testing `frontend_` alone would send the
    // second frame to the image processor.
    std::unique_ptr<tracker::Image> trackerImage =
        frontend_ || frontendImageFactory_
            ? frontendImages(image, nullptr, camera0, nullptr).first
            : imageProcessor().createImage(image, camera0, 0, imuToCameras());
    // With rectification the picture is taken from the tracker image's raw bitmap rather than from
    // the input, so that drawings in rectified coordinates fit it. This must come before the
    // tracker image is moved into its slot.
    if (visualization_.frameVisualizationEnabled()) {
      const std::shared_ptr<util::Bitmap> color = copies_.color(
          tracker_.rectification.useRectification ? *trackerImage->getRawBitmap() : image,
          frame.colorFormat);
      frameSet->visualization =
          helper(image.getWidth(), image.getHeight()).createFrameData(color->asMat());
    }
    // The mono road attaches no colour copy, whatever `passthroughColorImages` says.
    frameSet->images = {std::move(trackerImage), nullptr};
    return prepareImages(frameSet);
  }

  std::shared_ptr<tracker::FrameSet> stereoImages(const FrameInput& frame) {
    const util::Bitmap& left = *frame.first;
    const util::Bitmap& right = *frame.second;
    // Not rebuilt: per-frame intrinsics only count for a camera that has no model yet.
    const std::shared_ptr<const tracker::Camera> camera0 = camera(0, left, {}, false);
    const std::shared_ptr<const tracker::Camera> camera1 = camera(1, right, {}, false);
    if (!tracker_.frontEnd.useLegacyTracker) return stagedFrameSet(frame);

    const std::shared_ptr<tracker::FrameSet> frameSet = newFrameSet(frame);
    ImagePair images =
        frontend_ || frontendImageFactory_
            ? frontendImages(left, &right, camera0, camera1)
            : imageProcessor().createStereoImages(left, right, camera0, camera1, imuToCameras());
    const bool video = visualization_.frameVisualizationEnabled();
    // The video record and the kept colour frames share one pair of colour copies, made when
    // either is wanted. With both off, no colour conversion is paid for.
    if (video || visualization_.keepColorFrames()) {
      const bool rectified = tracker_.rectification.useRectification;
      const std::shared_ptr<util::Bitmap> leftColor =
          copies_.color(rectified ? *images.first->getRawBitmap() : left, frame.colorFormat);
      const std::shared_ptr<util::Bitmap> rightColor =
          copies_.color(rectified ? *images.second->getRawBitmap() : right, frame.colorFormat);
      if (visualization_.keepColorFrames()) {
        images.first->setColorBitmap(leftColor);
        images.second->setColorBitmap(rightColor);
      }
      if (video) {
        frameSet->visualization =
            helper(left.getWidth(), left.getHeight())
                .createStereoFrameData(leftColor->asMat(), rightColor->asMat());
      }
    }
    // The moves come last: the colour copies and the raw bitmaps above are reached through the
    // pair, whose pointers are null from here on.
    frameSet->images = {std::move(images.first), std::move(images.second)};
    return prepareImages(frameSet);
  }

  // Mono features, with a depth image aligned to them or of a depth camera of its own.
  std::shared_ptr<tracker::FrameSet> featureFrame(const FrameInput& frame) {
    // The converted list lives in a member that is reused for each feature frame, so this call
    // overwrites the features of the previous one.
    convertFeatures(frame, features_);
    const std::shared_ptr<const tracker::Camera> camera0 =
        camera(0, frame.width, frame.height, {}, false);
    const bool aligned = frame.road != FrameRoad::FEATURES_WITH_DEPTH_CAMERA;
    // Aligned depth shares the first camera's geometry, so both roles use the same camera object.
    // Only the depth-camera road with a depth image present asks for index 1, sized by the depth
    // image, which may differ from `width` and `height`.
    std::shared_ptr<const tracker::Camera> camera1 = camera0;
    if (!aligned && frame.depth) camera1 = camera(1, *frame.depth, {}, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = newFrameSet(frame);
    tracker::PretrackedImageFactory& factory = pretrackedImageFactory();

    // Three outcomes follow. Depth with stereo processing gives two images, with the camera
    // bitmaps included only if SLAM is on and a first image was supplied; otherwise the features
    // and the depth alone are used. Missing depth, or stereo processing switched off, gives one
    // mono image and an empty second slot.
    if (frame.depth && tracker_.stereo.useStereo) {
      ImagePair images;
      if (slam_.useSlam && frame.first) {
        images = factory.makeImagesWithDepthAndBitmaps(
            {frame.width, frame.height, features_, imuToCameras()},
            camera0,
            {camera1, *frame.depth, frame.depthScale, aligned},
            *frame.first,
            frame.second);
        if (visualization_.keepColorFrames()) {
          images.first->setColorBitmap(copies_.color(*frame.first, frame.colorFormat));
          if (frame.second) {
            images.second->setColorBitmap(copies_.color(*frame.second, frame.colorFormat));
          }
        }
      } else {
        images = factory.makeImagesWithDepth({frame.width, frame.height, features_, imuToCameras()},
                                             camera0,
                                             {camera1, *frame.depth, frame.depthScale, aligned});
      }
      frameSet->images = {std::move(images.first), std::move(images.second)};
    } else {
      // Without stereo processing a depth image is only recorded.
      frameSet->images = {
          factory.makeMonoImage({frame.width, frame.height, features_, imuToCameras()}, camera0),
          nullptr};
    }
    if (visualization_.frameVisualizationEnabled()) {
      // Missing inputs are passed as empty matrices, so one call covers frames with or without
      // depth and camera images. Depth is included even when the branch above made only a mono
      // image.
      frameSet->visualization =
          helper(frame.width, frame.height)
              .createFeatureFrameData(frame.depth ? frame.depth->asMat() : cv::Mat(),
                                      aligned,
                                      frame.first ? frame.first->asMat() : cv::Mat(),
                                      frame.second ? frame.second->asMat() : cv::Mat(),
                                      frame.depthScale);
    }
    return prepareImages(frameSet);
  }

  std::shared_ptr<tracker::FrameSet> stereoFeatureFrame(const FrameInput& frame) {
    convertFeatures(frame, features_);
    const std::shared_ptr<tracker::FrameSet> frameSet = newFrameSet(frame);
    const std::shared_ptr<const tracker::Camera> camera0 =
        camera(0, frame.width, frame.height, {}, false);
    const std::shared_ptr<const tracker::Camera> camera1 =
        camera(1, frame.width, frame.height, {}, false);
    // The features carry the tracking input here, so either bitmap pointer may be null and is
    // handed on as it is. The cameras are sized by the frame's `width` and `height`, since there
    // may be no bitmap to ask.
    ImagePair images = pretrackedImageFactory().makeStereoImages(
        {frame.width, frame.height, features_, imuToCameras()},
        camera0,
        camera1,
        frame.first,
        frame.second);
    // Both images are needed for a colour pair. The record is drawn from these copies, so it is
    // made only inside this branch.
    if (visualization_.keepColorFrames() && frame.first && frame.second) {
      const std::shared_ptr<util::Bitmap> leftColor =
          copies_.color(*frame.first, frame.colorFormat);
      const std::shared_ptr<util::Bitmap> rightColor =
          copies_.color(*frame.second, frame.colorFormat);
      images.first->setColorBitmap(leftColor);
      images.second->setColorBitmap(rightColor);
      if (visualization_.frameVisualizationEnabled()) {
        frameSet->visualization =
            helper(frame.width, frame.height)
                .createStereoFrameData(leftColor->asMat(), rightColor->asMat());
      }
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    return prepareImages(frameSet);
  }

  // A camera image with a depth image, aligned to it or of a depth camera of its own.
  std::shared_ptr<tracker::FrameSet> depthFrame(const FrameInput& frame) {
    const util::Bitmap& image = *frame.first;
    // Dereferenced before the stereo check, so both roads that lead here need a depth image even
    // when it is not used afterwards.
    const util::Bitmap& depth = *frame.depth;
    const std::shared_ptr<const tracker::Camera> camera0 = camera(0, image, {}, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = newFrameSet(frame);
    if (!tracker_.stereo.useStereo) {
      // Without stereo processing the depth is not used.
      frameSet->images = {imageProcessor().createImage(image, camera0, 0, imuToCameras()), nullptr};
      return prepareImages(frameSet);
    }
    if (!rgbdImageFactory_) {
      rgbdImageFactory_ = tracker::RgbdImageFactory::create(tracker_, imuToCameras());
    }
    // Stays null for aligned depth, which tells the factory that there is no separate depth
    // camera. This differs from featureFrame, which passes the first camera again together with an
    // `aligned` flag.
    std::shared_ptr<const tracker::Camera> camera1;
    if (frame.road == FrameRoad::IMAGE_WITH_DEPTH_CAMERA) camera1 = camera(1, depth, {}, false);
    ImagePair images = rgbdImageFactory_->makeRgbdImages(
        camera0, image, camera1, depth, frame.depthScale, imuToCameras());
    if (visualization_.keepColorFrames()) {
      const std::shared_ptr<util::Bitmap> color = copies_.color(
          tracker_.rectification.useRectification ? *images.first->getRawBitmap() : image,
          frame.colorFormat);
      images.first->setColorBitmap(color);
      if (visualization_.frameVisualizationEnabled()) {
        frameSet->visualization =
            helper(image.getWidth(), image.getHeight())
                .createDepthFrameData(color->asMat(),
                                      depth.asMat(),
                                      frame.road == FrameRoad::IMAGE_WITH_DEPTH,
                                      frame.depthScale);
      }
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    return prepareImages(frameSet);
  }

  // The front end's images of one or two one-channel bitmaps; the maker takes the front end over
  // on first use.
  ImagePair frontendImages(const util::Bitmap& first,
                           const util::Bitmap* second,
                           const std::shared_ptr<const tracker::Camera>& firstCamera,
                           const std::shared_ptr<const tracker::Camera>& secondCamera) {
    // Checked before the factory is created, so a rejected first image leaves `frontend_` in place
    // and a later one-channel image can still start the front end.
    if (first.getChannels() != 1) {
      throw std::runtime_error("Frontend tracker requires single-channel images");
    }
    if (!frontendImageFactory_) {
      frontendImageFactory_ = tracker::FrontendImageFactory::create(std::move(frontend_), tracker_);
    }
    ImagePair images;
    images.first = frontendImageFactory_->makeImage(first, firstCamera, 0, imuToCameras());
    // A mono call passes null here and gets a pair whose second pointer is null, which is why
    // monoImage can take just `.first`.
    if (second) {
      images.second = frontendImageFactory_->makeImage(*second, secondCamera, 1, imuToCameras());
    }
    return images;
  }

  // The frame-set road: grey images (copies unless shared ones are grey already), each frame's
  // camera, and the rectification when asked for.
  std::shared_ptr<tracker::FrameSet> prepareFrameSet(
      const std::shared_ptr<tracker::FrameSet>& frameSet, bool copyAllToGray) {
    // Input frames pass true, so even grey bitmaps are copied and the caller's memory is let go.
    // Otherwise only bitmaps with two or more channels are converted: a three-channel bitmap is
    // replaced by a grey copy, a one-channel one stays shared. Frames without a bitmap are
    // skipped.
    for (const std::unique_ptr<tracker::Frame>& frame : frameSet->frames) {
      if (frame->bitmap && (copyAllToGray || frame->bitmap->getChannels() >= 2)) {
        frame->bitmap = copies_.gray(*frame->bitmap);
      }
    }
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      tracker::Frame& frame = *frameSet->frames[i];
      if (tracker_.rectification.alreadyRectified) frame.setRectified(true);
      int width = frame.getFrameWidth();
      int height = frame.getFrameHeight();
      // A negative width means that no size was set, and the bitmap then supplies both dimensions.
      // A frame marked -1 with a 640 by 480 bitmap gets a 640 by 480 camera; a size already set
      // wins over the bitmap's.
      if (width < 0 && frame.bitmap) {
        width = frame.bitmap->getWidth();
        height = frame.bitmap->getHeight();
      }
      frame.camera = camera(i, width, height, {}, false);
    }
    // Images that arrive rectified pass through the preprocessor as well, with their frames
    // already marked above. It is created from the first such frame set and kept, and it runs only
    // after the cameras have been assigned.
    if (tracker_.rectification.useRectification || tracker_.rectification.alreadyRectified) {
      if (!framePreprocessor_) {
        framePreprocessor_ =
            tracker::FramePreprocessor::create(*frameSet, imuToCameras(), tracker_.tracker);
      }
      framePreprocessor_->process(*frameSet, imuToCameras());
    }
    // When the image slots are empty, this leaves the frames' cameras and sizes alone and only
    // fits and stores the configuration. It precedes the visualization so that the record is made
    // from a configured frame set.
    prepareImages(frameSet);
    if (visualization_.frameVisualizationEnabled() && !frameSet->frames.empty()) {
      const tracker::Frame& first = *frameSet->frames.front();
      const bool sized = first.bitmap != nullptr;
      frameSet->visualization = helper(sized ? first.bitmap->getWidth() : first.getFrameWidth(),
                                       sized ? first.bitmap->getHeight() : first.getFrameHeight())
                                    .createFrameDataFromFrameSet(*frameSet);
    }
    return frameSet;
  }

  // Gives the frames of the image slots their cameras and sizes, fits the configuration to the
  // frame set, and keeps it for the next frame set (a new object only when it changed).
  std::shared_ptr<tracker::FrameSet> prepareImages(
      const std::shared_ptr<tracker::FrameSet>& frameSet) {
    // Slot 0 decides whether the frames are derived from tracker images. The resize matches the
    // frames to the filled slots: an image plus null gives one frame, two images give two, so the
    // loop never reads an empty slot.
    if (frameSet->images[0]) {
      frameSet->resize(frameSet->images[1] ? 2 : 1);
      for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
        const tracker::Image& image = *frameSet->images[i];
        tracker::Frame& frame = *frameSet->frames[i];
        frame.camera = image.getCamera();
        frame.setFrameWidth(image.getWidth());
        frame.setFrameHeight(image.getHeight());
      }
    }
    // Runs after the cameras and sizes are in place, since the configuration is fitted to them.
    // Storing the result is what carries it over to the next frame set.
    tracker::autoConfigure(
        *frameSet, imuToCameras(), cameraSet_.getRollingShutterParameters(), tracker_.tracker);
    frameSetConfig_ = frameSet->config;
    return frameSet;
  }

  tracker::ImageProcessor& imageProcessor() {
    // The constructor creates the processor and only release() clears it, so null here means that
    // a frame arrived after shutdown.
    if (!imageProcessor_)
      throw std::runtime_error("input after GL cleanup: the session has been shut down");
    return *imageProcessor_;
  }

  // The session's drawing helper, made for pictures of this size when there is none yet.
  VisualizationHelper& helper(int width, int height) {
    return visualization_.helper(width, height);
  }

  tracker::PretrackedImageFactory& pretrackedImageFactory() {
    if (!pretrackedImageFactory_) {
      pretrackedImageFactory_ = tracker::PretrackedImageFactory::create(tracker_);
    }
    return *pretrackedImageFactory_;
  }

  // Read from the camera set on each use rather than stored, so no second copy has to be kept in
  // step.
  const std::vector<Eigen::Matrix4d>& imuToCameras() const {
    return cameraSet_.getImuToCameraMatrices();
  }

  const tracker::TrackerSettings tracker_;
  // Held by reference, like the three members below, so `useSlam` is read at its current value for
  // each frame.
  const odometry::SlamMapParameters& slam_;
  const CameraSet& cameraSet_;
  FrameCameras& frameCameras_;
  SessionVisualization& visualization_;
  // Moves into the front-end image maker with the first front-end frame.
  std::unique_ptr<quillmere::Frontend> frontend_;
  // The configuration the next frame set starts from.
  std::shared_ptr<const tracker::FrameSetConfig> frameSetConfig_;
  std::unique_ptr<tracker::ImageProcessor> imageProcessor_;
  // The image makers go after the frame sets that hold their images, declared below.
  std::unique_ptr<tracker::FrontendImageFactory> frontendImageFactory_;
  std::unique_ptr<tracker::PretrackedImageFactory> pretrackedImageFactory_;
  std::unique_ptr<tracker::RgbdImageFactory> rgbdImageFactory_;
  std::unique_ptr<tracker::FramePreprocessor> framePreprocessor_;
  ImageCopies copies_;
  // Members are destroyed in reverse order, so the pool goes before the image copies and the
  // makers above it. Moving this line up would reverse that.
  const std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool_;
  std::vector<tracker::Feature> features_;  // converted features of the latest feature frame
  // Reused for each staged frame, and resized to one or two frames as the input requires.
  tracker::FrameSet stagingFrameSet_;
};

}  // namespace

std::unique_ptr<FrameRoads> createFrameRoads(const tracker::TrackerSettings& tracker,
                                             const odometry::SlamMapParameters& slam,
                                             const CameraSet& cameraSet,
                                             FrameCameras& frameCameras,
                                             SessionVisualization& visualization,
                                             std::unique_ptr<quillmere::Frontend> frontend) {
  // A null `frontend` is a valid choice: the legacy image roads then use the image processor.
  return std::make_unique<FrameRoadsImpl>(
      tracker, slam, cameraSet, frameCameras, visualization, std::move(frontend));
}

}  // namespace api
