/*
 * Fills replay samples with camera images and alters them, in stages that each wrap an inner one.
 * A stage's next() first pulls a sample through the inner stage, then edits it and passes it up.
 * The link between the stages is the sample's image map, keyed by camera index: one stage puts
 * bitmaps in, and the others replace entries with matched, darkened or grey versions, so they have
 * to sit outside it. A stage returns false just when its inner stage does; a sample it cannot use
 * still returns true.
 */
#include "replay/image_filters.hpp"

#include "api/frame_input.hpp"
#include "codegen/tracker_stereo_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/image_conversion.hpp"
#include "util/counted_warning.hpp"
#include "util/diagnostics.hpp"
#include "util/image_conversion.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <utility>

namespace odometry {

namespace {

using quillmere::ColorFormat;

// Brightness left by the simulated occlusion: the single-precision value, as OpenCV scales by.
constexpr float kOcclusionGain = 0.05f;
constexpr int kHalfTurn = 2;

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
  return std::shared_ptr<util::Bitmap>(util::Bitmap::fromOpenCV(mat));
}

// Null stands for a sample without images as well as for a camera without an entry, and an entry
// may itself be null, so callers test the pointer before isEmpty(). Looking up with find() adds no
// empty entry to the map.
std::shared_ptr<util::Bitmap> imageOf(const InputSample& sample, int camera) {
  if (!sample.images) return nullptr;
  const auto found = sample.images->find(camera);
  return found == sample.images->end() ? nullptr : found->second;
}

// A new 8-bit grey matrix of `image`, never sharing its pixels (the matching changes it); false
// for an image that is not 8-bit with 1, 3 or 4 channels. Colour images are red-first.
bool greyCopy(const util::Bitmap& image, cv::Mat& grey) {
  const cv::Mat& source = image.asMat();
  // OpenCV reuses a matrix's buffer when size and type already fit, so without the release the
  // conversion could write into pixels that another holder still uses.
  grey.release();
  return source.depth() == CV_8U && util::convertToGray(source, grey);
}

// Works in one of two ways. With listed cameras it takes frames from their videos; once it has
// found the list empty, blank_ stays set and each sample gets black images instead. A sample is
// dropped by clearing its frames and images and setting its number to -1, which leaves its other
// contents to travel on.
class FilterReadImages final : public InputFilter {
 public:
  FilterReadImages(std::shared_ptr<InputFilter> inner,
                   std::vector<int>* cameraIndices,
                   std::unique_ptr<replay::VideoInputSet> videoInputs,
                   bool stereoFlip)
      : inner_(std::move(inner)),
        cameraIndices_(cameraIndices),
        videoInputs_(std::move(videoInputs)),
        stereoFlip_(stereoFlip) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!sample.frames) return true;
    std::vector<InputSampleFrame>& frames = *sample.frames;
    // The repeating stage replays frame numbers unchanged, so a 0 after higher numbers means the
    // input has started over.
    if (sample.frameNumber == 0 && lastFrameNumber_ > 0) {
      // Runs before any frame is fetched, so that this sample already gets its image from the
      // restarted video. Cameras without a video, as when black images are made, are passed over,
      // hence find() and not at().
      for (int camera : *cameraIndices_) {
        const auto video = videoInputs_->videoInputs.find(camera);
        if (video != videoInputs_->videoInputs.end()) video->second->restart();
      }
    }
    // Stored before the sample can be dropped, so a discarded one counts too. With frame numbers
    // 0, 1, 2, 0 the last 0 finds 2 here and restarts the videos, while the very first finds the
    // initial 0 and does not.
    lastFrameNumber_ = sample.frameNumber;
    std::map<int, std::shared_ptr<util::Bitmap>>& images =
        sample.images ? *sample.images : sample.images.emplace();
    // The list is filled right here with 0 to n-1, so at the next sample it is no longer empty;
    // blank_ is what remembers that there is no video.
    if (cameraIndices_->empty() && !blank_) {
      for (size_t i = 0; i < frames.size(); ++i) cameraIndices_->push_back(static_cast<int>(i));
      blank_ = true;
      // Black images are right for frames given as features; frames that name a colour format
      // expected images, and tracking black ones silently gives no outputs.
      for (const InputSampleFrame& frame : frames) {
        if (frame.colorFormat != ColorFormat::NONE && !frame.missingBitmap) {
          util::warn(
              "The dataset lists camera images but has no video (data.mov, .avi, .mp4 or .mkv) "
              "or image folder (frames1/00000000.png, ...): its frames are replayed as black "
              "images.\n");
          break;
        }
      }
    }
    if (blank_) {
      for (size_t i = 0; i < frames.size(); ++i) {
        std::shared_ptr<util::Bitmap>& image = images[static_cast<int>(i)];
        const int width = frames[i].width;
        const int height = frames[i].height;
        if (width > api::kMaxImageSide || height > api::kMaxImageSide) {
          // A damaged size: an image that large would exhaust the memory.
          oversized_.add(
              util::format("Skipping frame %d: its record gives camera %zu a %dx%d "
                           "image, larger than any camera's",
                           sample.frameNumber,
                           i,
                           width,
                           height));
          // One oversized element drops the whole sample, including black images already made for
          // the elements before it.
          sample.frames.reset();
          sample.images.reset();
          sample.frameNumber = -1;
          return true;
        }
        // An image already in the map is kept. A size of zero or less leaves a null entry behind,
        // which later stages must expect.
        if (!image && width > 0 && height > 0) {
          image = util::Bitmap::createZeroed(width, height, ColorFormat::GRAY);
        }
      }
      return true;
    }
    // One bad camera is enough to drop the sample, yet the loop runs on, so the videos of the
    // remaining cameras are still asked for their frame.
    bool keep = true;
    for (int camera : *cameraIndices_) {
      // Relies on the list being in ascending order: the first index beyond the record's elements
      // ends the loop, and whatever follows it is not looked at.
      if (camera >= static_cast<int>(frames.size())) break;
      InputSampleFrame& frame = frames[camera];
      // Each listed camera that gets this far needs an entry in both maps, since at() throws
      // std::out_of_range otherwise.
      replay::VideoInput& video = *videoInputs_->videoInputs.at(camera);
      const replay::CameraImageSize& size = videoInputs_->imageSizes.at(camera);
      std::shared_ptr<util::Bitmap>& image = images[camera];
      if (frame.missingBitmap) {
        // The video holds no frame for this element: none is taken from it.
        if (!video.getColorFormat(frame.colorFormat)) {
          keep = false;
        } else {
          image =
              util::Bitmap::createZeroed(size.outputWidth, size.outputHeight, frame.colorFormat);
        }
      } else {
        image = video.getFrame(sample.frameNumber);
        // A bitmap of its own over the decoded pixels, which the decoder never reuses: whoever
        // keeps the image (an output's frame) holds no object of the decoder's pool.
        if (image && !image->isEmpty()) image = util::Bitmap::fromOpenCV(image->asMat());
        // A null image drops the sample silently, a 0x0 one with a warning. A colour format that
        // cannot be found only warns here, because the image exists already; for a missing bitmap
        // it drops the sample, as the zero image cannot be made without a format.
        if (!image) {
          keep = false;
        } else if (image->getWidth() == 0 && image->getHeight() == 0) {
          util::warn("Discarding a bad frame %d of camera %d.\n", sample.frameNumber, camera);
          keep = false;
        } else if (keep && !video.getColorFormat(frame.colorFormat)) {
          util::warn("Failed to probe color format.\n");
        }
      }
      // Focal lengths and principal point are in pixels and so follow the image size. For a
      // 1280-pixel source delivered at 640 the scale is 0.5, and a focal length of 800 becomes
      // 400. It is applied once to each sample's own copy of the parameters.
      if (size.scale != 1.0) {
        api::CameraParameters& intrinsics = frame.cameraParameters;
        intrinsics.focalLengthX *= size.scale;
        intrinsics.focalLengthY *= size.scale;
        intrinsics.principalPointX *= size.scale;
        intrinsics.principalPointY *= size.scale;
      }
      if (stereoFlip_ && camera == 1 && image && !image->isEmpty()) {
        cv::Mat turned;
        tracker::rotateImage(image->asMat(), turned, kHalfTurn);
        image = bitmapOf(turned);
      }
    }
    if (!keep) {
      sample.frames.reset();
      sample.images.reset();
      sample.frameNumber = -1;
    }
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  // Not owned, and written to by next() when it is found empty.
  std::vector<int>* cameraIndices_;
  std::unique_ptr<replay::VideoInputSet> videoInputs_;
  const bool stereoFlip_;
  bool blank_ = false;
  util::CountedWarning oversized_;
  int lastFrameNumber_ = 0;
};

// Mode 1 works within one sample and keeps nothing. Any other mode works along time on camera 0
// alone and carries its reference image from sample to sample in previous_.
class FilterMatchIntensities final : public InputFilter {
 public:
  FilterMatchIntensities(std::shared_ptr<InputFilter> inner, int mode, double alpha)
      : inner_(std::move(inner)), mode_(mode), alpha_(alpha) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!sample.images || !sample.frames) return true;
    std::vector<InputSampleFrame>& frames = *sample.frames;
    const std::shared_ptr<util::Bitmap> first = imageOf(sample, 0);
    cv::Mat firstGrey;
    if (frames.empty() || !first || first->isEmpty() || !greyCopy(*first, firstGrey)) {
      return true;
    }
    if (mode_ == 1) {
      const std::shared_ptr<util::Bitmap> second = imageOf(sample, 1);
      cv::Mat secondGrey;
      // All checks come before the first assignment to the sample, so one without a usable second
      // image keeps its first image and colour format as they were.
      if (frames.size() < 2 || !second || second->isEmpty() || !greyCopy(*second, secondGrey)) {
        return true;
      }
      tracker::matchImageIntensities(firstGrey, secondGrey, 1.0);
      (*sample.images)[0] = bitmapOf(firstGrey);
      (*sample.images)[1] = bitmapOf(secondGrey);
      frames[0].colorFormat = ColorFormat::GRAY;
      frames[1].colorFormat = ColorFormat::GRAY;
      return true;
    }
    // The first frame is matched to itself; every later one to the matched frame before it.
    if (previous_.empty()) previous_ = firstGrey.clone();
    // For the first usable frame previous_ is a clone, not a second header on the same pixels, so
    // changing firstGrey leaves the reference alone.
    tracker::matchImageIntensities(previous_, firstGrey, alpha_);
    (*sample.images)[0] = bitmapOf(firstGrey);
    frames[0].colorFormat = ColorFormat::GRAY;
    // The matched result becomes the next reference, so brightness is carried along the chain:
    // frame 3 is compared with the adjusted frame 2, not the decoded one. It is a deep copy, which
    // keeps the reference apart from the delivered image. Samples that returned early leave it
    // unchanged.
    firstGrey.copyTo(previous_);
    return true;
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  const int mode_;
  cv::Mat previous_;
  // Used when matching over time; mode 1 passes a fixed 1.0 instead.
  const double alpha_;
};

class InputFilterSimulatedOcclusionImpl final : public InputFilterSimulatedOcclusion {
 public:
  explicit InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> inner)
      : inner_(std::move(inner)) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    // The switch is read once per sample, so a toggle during the loop cannot darken one camera and
    // leave another bright.
    if (!on_.load() || !sample.images) return true;
    for (auto& [camera, image] : *sample.images) {
      if (!image || image->isEmpty()) continue;
      cv::Mat darkened;
      // The -1 keeps the pixel type, so the frame's colour format still holds. Results are
      // rounded: in 8 bits 200 becomes 10, and 255 gives 12.75, stored as 13.
      image->asMat().convertTo(darkened, -1, kOcclusionGain, 0);
      image = bitmapOf(darkened);
    }
    return true;
  }

  void toggle() override {
    bool current = on_.load();
    // std::atomic<bool> has no fetch-and-flip operation. When another thread gets in between, the
    // failed exchange reloads `current` and the flip is worked out again, so two simultaneous
    // toggles cancel out and neither is lost.
    while (!on_.compare_exchange_weak(current, !current)) {
    }
  }

 private:
  std::shared_ptr<InputFilter> inner_;
  std::atomic<bool> on_{false};
};

// Tracks only when all needed images are usable; the frames are marked frontEndTracked after the
// front end has run, so an unmarked frame still carries the tracks it came with.
class FilterTrackerFrontend final : public InputFilter {
 public:
  FilterTrackerFrontend(std::shared_ptr<InputFilter> inner,
                        std::unique_ptr<TrackerFrontend> frontend,
                        bool stereo)
      : inner_(std::move(inner)), frontend_(std::move(frontend)), stereo_(stereo) {}

  bool next(InputSample& sample) override {
    if (!inner_->next(sample)) return false;
    if (!frontend_ || !sample.images || !sample.frames) return true;
    std::vector<InputSampleFrame>& frames = *sample.frames;
    const int cameras = stereo_ ? 2 : 1;
    if (static_cast<int>(frames.size()) < cameras) {
      untracked_.add(
          util::format("The tracker front end needs %d camera frames, the record at %.6f s has %zu",
                       cameras,
                       sample.time,
                       frames.size()));
      return true;
    }
    cv::Mat grey[2];
    for (int camera = 0; camera < cameras; ++camera) {
      // When camera 1 fails, camera 0 may already hold its grey copy. toGrey() changes image and
      // colour format together, so the two still agree in the sample that passes on.
      if (!toGrey(sample, camera, grey[camera])) return true;
    }
    if (stereo_) {
      // trackStereo() takes a single width and height for both pixel pointers, so with unequal
      // sizes one image would be read wrongly.
      if (grey[0].size() != grey[1].size()) {
        untracked_.add(util::format(
            "The tracker front end needs stereo images of one size, the record at %.6f s has "
            "%dx%d and %dx%d",
            sample.time,
            grey[0].cols,
            grey[0].rows,
            grey[1].cols,
            grey[1].rows));
        return true;
      }
      // Starts from an empty list, discarding any tracks already there.
      sample.frontEndTracks.emplace();
      frontend_->trackStereo(
          grey[0].cols, grey[0].rows, grey[0].data, grey[1].data, *sample.frontEndTracks);
    } else {
      frontend_->trackMono(grey[0].cols, grey[0].rows, grey[0].data, frames[0].features);
    }
    for (int camera = 0; camera < cameras; ++camera) frames[camera].frontEndTracked = true;
    return true;
  }

 private:
  // Camera `camera`'s image as 8-bit grey with its rows back to back; a colour image is replaced
  // by its grey copy, a new one each time (the queue ahead of the session still holds the images
  // of earlier samples). False, with the warning, when there is none to take.
  bool toGrey(InputSample& sample, int camera, cv::Mat& grey) {
    const std::shared_ptr<util::Bitmap> image = imageOf(sample, camera);
    if (!image || image->isEmpty()) {
      untracked_.add(
          util::format("The tracker front end found no image of camera %d in the record at %.6f s",
                       camera,
                       sample.time));
      return false;
    }
    const cv::Mat& source = image->asMat();
    // The front end gets a bare pointer without a row stride. A grey image with gaps between its
    // rows therefore goes through greyCopy() as a colour one does, while a gapless one is used
    // without copying.
    if (source.type() == CV_8UC1 && source.isContinuous()) {
      grey = source;
    } else if (greyCopy(*image, grey)) {
      (*sample.images)[camera] = bitmapOf(grey);
    } else {
      untracked_.add(util::format(
          "The tracker front end takes 8-bit images of 1, 3 or 4 channels; camera %d's image at "
          "%.6f s has %d channels of %zu bytes",
          camera,
          sample.time,
          source.channels(),
          source.elemSize1()));
      return false;
    }
    (*sample.frames)[camera].colorFormat = ColorFormat::GRAY;
    return true;
  }

  std::shared_ptr<InputFilter> inner_;
  const std::unique_ptr<TrackerFrontend> frontend_;
  const bool stereo_;
  util::CountedWarning untracked_;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterReadImages(
    std::shared_ptr<InputFilter> inner,
    std::vector<int>* cameraIndices,
    std::unique_ptr<replay::VideoInputSet> videoInputs,
    bool stereoFlip) {
  return std::make_unique<FilterReadImages>(
      std::move(inner), cameraIndices, std::move(videoInputs), stereoFlip);
}

std::unique_ptr<InputFilter> createFilterMatchIntensities(
    std::shared_ptr<InputFilter> inner, int mode, const TrackerVideoParameters& parameters) {
  // The alpha is copied at creation, so later changes to `parameters` do not reach the stage.
  return std::make_unique<FilterMatchIntensities>(
      std::move(inner), mode, parameters.matchSuccessiveIntensities);
}

// Returns the derived interface, through which the caller can reach toggle().
std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> inner) {
  return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(inner));
}

std::unique_ptr<InputFilter> createFilterTrackerFrontend(
    std::shared_ptr<InputFilter> inner,
    std::unique_ptr<TrackerFrontend> frontend,
    const TrackerStereoParameters& parameters) {
  // Mono or stereo is settled here for the life of the stage.
  return std::make_unique<FilterTrackerFrontend>(
      std::move(inner), std::move(frontend), parameters.useStereo);
}

}  // namespace odometry
