#include "replay/video_input.hpp"

#include "util/bounded_input_queue.hpp"
#include "util/diagnostics.hpp"
#include "util/image_conversion.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <stdexcept>

namespace replay {

namespace {

using quillmere::ColorFormat;

// Frames decoded ahead of the consumer with a reader thread.
constexpr size_t kReadAhead = 4;

class QueuedVideoInput final : public VideoInput {
 public:
  explicit QueuedVideoInput(const VideoInputOptions& options)
      : options_(options), reader_(createReader(options_)) {
    ColorFormat format = ColorFormat::NONE;
    if (!reader_->getColorFormat(format)) {
      util::warn("Failed to probe color format.\n");
      colorFormat_ = ColorFormat::NONE;
      convert_ = options_.convertToGray;
    } else if (format == ColorFormat::GRAY16) {
      // 16-bit frames are never converted.
      options_.convertToGray = false;
      colorFormat_ = ColorFormat::GRAY16;
    } else {
      colorFormat_ = options_.convertToGray ? ColorFormat::GRAY : format;
      // A reader that decodes to grey already leaves nothing to convert.
      convert_ = options_.convertToGray && format != ColorFormat::GRAY;
    }
    resetQueue();
  }

  void getResolution(int& width, int& height) override { reader_->getResolution(width, height); }

  bool getFps(double& fps) override { return reader_->getFps(fps); }

  bool getColorFormat(ColorFormat& format) override {
    format = colorFormat_;
    return colorFormat_ != ColorFormat::NONE;
  }

  std::shared_ptr<util::Bitmap> getFrame(int) override { return queue_->next(); }

  void setTargetResolution(int width, int height) override {
    targetWidth_ = width;
    targetHeight_ = height;
  }

  void preload() override {}

  void restart() override {
    // The old queue's worker is joined first, so no job of it reads from the new reader, and none
    // runs while the old reader goes.
    queue_.reset();
    reader_.reset();
    reader_ = createReader(options_);
    resetQueue();
  }

 private:
  void resetQueue() {
    queue_.reset();
    queue_ = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
        options_.useReaderThread ? kReadAhead : 0,
        "videoInput",
        [this](util::Bitmap& bitmap) { return produceFrame(bitmap); },
        [](util::Bitmap& bitmap) { bitmap.clear(); },
        [] { return util::Bitmap::createEmpty(); });
  }

  // Runs on the queue's worker (or the consumer's thread without one), one frame at a time.
  bool produceFrame(util::Bitmap& bitmap) {
    cv::Mat& target = bitmap.asMat();
    // A fresh buffer for every frame: a consumer may still hold the pixels of the frame this
    // bitmap carried before.
    target.release();
    const bool resize = targetWidth_ > 0;
    if (convert_) {
      if (!reader_->read(readBuffer_)) return false;
      // Three and four channels come from the readers in red-first order.
      if (!util::convertToGray(readBuffer_, resize ? resizeBuffer_ : target)) {
        util::warn("Skipping a video frame of %d channels, which has no grey form.\n",
                   readBuffer_.channels());
        return false;
      }
    } else if (!reader_->read(resize ? resizeBuffer_ : target)) {
      return false;
    }
    if (resize) {
      // Depth values must not be blended across edges.
      const int interpolation =
          colorFormat_ == ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
      cv::resize(resizeBuffer_, target, cv::Size(targetWidth_, targetHeight_), 0, 0, interpolation);
    }
    return true;
  }

  VideoInputOptions options_;
  std::unique_ptr<Reader> reader_;
  // Scratch images of the producer.
  cv::Mat resizeBuffer_;
  cv::Mat readBuffer_;
  // Set before the first getFrame, then read by the producer.
  int targetWidth_ = -1;
  int targetHeight_ = -1;
  ColorFormat colorFormat_ = ColorFormat::NONE;
  // Whether the reader's frames go through a grey conversion.
  bool convert_ = false;
  // Declared last so that it is destroyed first: its worker is joined before the reader and the
  // scratch images go.
  std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue_;
};

class PreloadedVideoInput final : public VideoInput {
 public:
  explicit PreloadedVideoInput(VideoInputOptions options) {
    // Preloaded frames are kept grey, and decoded on the set-up thread.
    options.convertToGray = true;
    options.useReaderThread = false;
    inner_ = std::make_unique<QueuedVideoInput>(options);
    inner_->getResolution(width_, height_);
    fpsOk_ = inner_->getFps(fps_);
    colorFormatOk_ = inner_->getColorFormat(colorFormat_);
  }

  void getResolution(int& width, int& height) override {
    width = width_;
    height = height_;
  }

  bool getFps(double& fps) override {
    fps = fps_;
    return fpsOk_;
  }

  bool getColorFormat(ColorFormat& format) override {
    format = colorFormat_;
    return colorFormatOk_;
  }

  // The number comes from the dataset, which may name a frame the video does not have (a cut
  // video, a damaged number): that frame is bad, and the image stage drops it.
  std::shared_ptr<util::Bitmap> getFrame(int frameNumber) override {
    const auto found = frames_.find(frameNumber);
    if (found == frames_.end()) return util::Bitmap::createEmpty();
    return found->second;
  }

  void setTargetResolution(int width, int height) override {
    if (inner_) inner_->setTargetResolution(width, height);
  }

  void preload() override {
    if (!inner_) return;
    for (int number = 0;; ++number) {
      const std::shared_ptr<util::Bitmap> frame = inner_->getFrame(-1);
      if (frame->getWidth() == 0 && frame->getHeight() == 0) break;
      frames_[number] = util::Bitmap::fromOpenCV(frame->asMat().clone());
    }
    // Ends the reader, and with it any ffmpeg process.
    inner_.reset();
  }

  void restart() override {}

 private:
  std::unique_ptr<VideoInput> inner_;
  std::map<int, std::shared_ptr<util::Bitmap>> frames_;
  int width_ = 0;
  int height_ = 0;
  double fps_ = 0;
  bool fpsOk_ = false;
  ColorFormat colorFormat_ = ColorFormat::NONE;
  bool colorFormatOk_ = false;
};

}  // namespace

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions& options) {
  if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
  return std::make_unique<QueuedVideoInput>(options);
}

}  // namespace replay
