/*
 * Undistorts or rectifies camera images and puts the results behind the input frames of a frame
 * set. The constructor reads the first frame set once, picks at most two image cameras and gives
 * each a slot for an undistorter; the stereo rectifier lives only that long, since its cameras and
 * matrix are taken out of it. Each later call to process first compares the frame set with that
 * layout, then extends it and fills the added frames. Cameras and undistorters are parallel lists:
 * the same position in both belongs together.
 */
#include "tracker/frame_preprocessor.hpp"

#include "codegen/tracker_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/camera/undistorter.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tracker {

namespace {

const Frame& imageFrameWithCamera(const FrameSet& frameSet, std::size_t index) {
  const Frame& frame = *frameSet.frames.at(index);
  if (!frame.camera) {
    throw std::runtime_error(
        util::format("frame %zu has an image but no camera model to undistort it with", index));
  }
  return frame;
}

class FramePreprocessorImpl final : public FramePreprocessor {
 public:
  FramePreprocessorImpl(const FrameSet& first,
                        const std::vector<Eigen::Matrix4d>& imuToCameras,
                        const odometry::TrackerParameters& parameters)
      : firstOutputIndex_(first.frames.size()), frameCount_(first.frames.size()) {
    std::vector<std::size_t> imageCameras;
    // Images at frames 0, 2 and 3 give the list 0, 2, 3, of which the pair takes 0 and 2.
    for (std::size_t i = 0; i < first.frames.size(); ++i) {
      if (first.frames[i]->bitmap) {
        imageCameras.push_back(i);
      }
    }
    if (imageCameras.size() == 1) {
      const std::size_t camera = imageCameras[0];
      const Frame& frame = imageFrameWithCamera(first, camera);
      cameras_ = {camera};
      undistorters_.push_back(
          Undistorter::createFromFocalLength(frame.bitmap->getWidth(),
                                             frame.bitmap->getHeight(),
                                             parameters,
                                             static_cast<float>(frame.camera->getFocalLength())));
    } else if (imageCameras.size() >= 2) {
      cameras_ = {imageCameras[0], imageCameras[1]};
      const Frame& frame0 = imageFrameWithCamera(first, cameras_[0]);
      const Frame& frame1 = imageFrameWithCamera(first, cameras_[1]);
      const std::unique_ptr<StereoRectifier> rectifier =
          StereoRectifier::create(frame0.bitmap->getWidth(),
                                  frame0.bitmap->getHeight(),
                                  frame0.camera->getParameters(),
                                  frame1.camera->getParameters(),
                                  {imuToCameras.at(cameras_[0]), imuToCameras.at(cameras_[1])},
                                  parameters,
                                  parameters);
      if (rectifier) {
        const auto rectified = rectifier->getRectifiedCameras();
        undistorters_.push_back(Undistorter::create(rectified.first, parameters));
        undistorters_.push_back(Undistorter::create(rectified.second, parameters));
        disparityToDepth_ = rectifier->getDisparityToDepthMatrix();
      } else {
        // Two null entries keep this list as long as `cameras_`, because process and checkLayout
        // index both with the same k.
        undistorters_.resize(2);
      }
    }
    // Each undistorter adds one output frame: two inputs with two undistorters end at 2 + 2 = 4
    // frames, while null entries leave the count at 2.
    for (const std::unique_ptr<Undistorter>& undistorter : undistorters_) {
      if (undistorter) ++frameCount_;
    }
  }

  void process(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
    checkLayout(frameSet, imuToCameras);
    // A reused frame set may come with the appended frames of an earlier call still in place; it
    // then already has `frameCount_` frames and is filled again without growing.
    if (frameSet.frames.size() < frameCount_) {
      frameSet.resize(frameCount_);
    }
    const bool pair = cameras_.size() == 2;
    std::size_t out = firstOutputIndex_;
    for (std::size_t k = 0; k < cameras_.size(); ++k) {
      const std::size_t camera = cameras_[k];
      Frame& source = *frameSet.frames[camera];
      const bool firstOfPair = pair && k == 0;
      if (!undistorters_[k]) {
        // Already rectified input: the pair's first frame is the rectified one.
        if (firstOfPair) {
          source.disparityToDepth = disparityToDepth_;
        }
        continue;
      }
      auto [targetCamera, image] = undistorters_[k]->undistort(*source.bitmap, source.camera);
      // `out` moves on only for cameras that have an undistorter, so the outputs lie next to each
      // other: with two inputs, k = 0 fills frame 2 and k = 1 frame 3.
      Frame& target = *frameSet.frames[out++];
      // Removes what an earlier moment left in a reused frame before the new fields are set;
      // clearing later would wipe them.
      target.clear();
      target.setRectified(true);
      target.setRectificationSource(static_cast<int>(camera));
      target.bitmap = std::move(image);
      target.camera = std::move(targetCamera);
      // The rectifying rotation is part of the target camera; the transform stays the source's.
      target.setImuToCamera(imuToCameras.at(camera));
      if (firstOfPair) {
        target.disparityToDepth = disparityToDepth_;
      }
    }
  }

 private:
  // Refuses a frame set that the undistorters and output positions were not built for.
  void checkLayout(const FrameSet& frameSet,
                   const std::vector<Eigen::Matrix4d>& imuToCameras) const {
    const std::size_t size = frameSet.frames.size();
    // A frame set straight from the input has `firstOutputIndex_` frames and one processed before
    // has `frameCount_`, so both ends of the range must pass.
    if (size < firstOutputIndex_ || size > frameCount_) {
      throw std::runtime_error(util::format(
          "rectification was set up for frame sets of %zu input frames, got %zu frames",
          firstOutputIndex_,
          size));
    }
    for (std::size_t k = 0; k < cameras_.size(); ++k) {
      // Without an undistorter, process reads neither the image, the camera model nor the matrix,
      // so nothing is required of this frame.
      if (!undistorters_[k]) continue;
      const std::size_t camera = cameras_[k];
      if (!frameSet.frames[camera]->bitmap) {
        throw std::runtime_error(util::format(
            "frame %zu has no image to undistort, as the first frame set had", camera));
      }
      imageFrameWithCamera(frameSet, camera);
      // Tested here so that the at() in process cannot throw after a target frame has been half
      // filled.
      if (camera >= imuToCameras.size()) {
        throw std::out_of_range(
            util::format("camera %zu has no IMU-to-camera matrix, the calibration has %zu",
                         camera,
                         imuToCameras.size()));
      }
    }
  }

  // Cameras that are undistorted (or declared rectified): the pair, or one camera, or none.
  std::vector<std::size_t> cameras_;
  // One per camera of `cameras_`; null where the input is already rectified.
  std::vector<std::unique_ptr<Undistorter>> undistorters_;
  Eigen::Matrix4d disparityToDepth_ = Eigen::Matrix4d::Zero();
  // The first frame set's frame count: where the appended frames start.
  std::size_t firstOutputIndex_;
  // The frame count after processing.
  std::size_t frameCount_;
};

}  // namespace

std::unique_ptr<FramePreprocessor> FramePreprocessor::create(
    const FrameSet& first,
    const std::vector<Eigen::Matrix4d>& imuToCameras,
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<FramePreprocessorImpl>(first, imuToCameras, parameters);
}

}  // namespace tracker
