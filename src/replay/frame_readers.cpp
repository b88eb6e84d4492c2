#include "replay/frame_readers.hpp"

#include "replay/video_tools.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/image_conversion.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace replay {

namespace {

using quillmere::ColorFormat;

// 8-bit to 16-bit and back, by repeating or dropping the low byte.
constexpr double kEightToSixteenBits = 257.0;

class FFMpegReader final : public Reader {
 public:
  FFMpegReader(const std::string& path, const std::string& vf) : path_(path) {
    if (!probeVideoResolution(path_, width_, height_)) return;
    std::string pixelFormat;
    if (!probeVideoPixelFormat(path_, pixelFormat)) return;
    if (width_ <= 0 || height_ <= 0) return;
    std::string outputFormat;
    if (pixelFormat == "gray16le") {
      outputFormat = "gray16le";
      matType_ = CV_16UC1;
      colorFormat_ = ColorFormat::GRAY16;
    } else if (pixelFormat == "gray") {
      outputFormat = "gray";
      matType_ = CV_8UC1;
      colorFormat_ = ColorFormat::GRAY;
    } else {
      outputFormat = "rgb24";
      matType_ = CV_8UC3;
      colorFormat_ = ColorFormat::RGB;
    }
    if (!isProgramInstalled("ffmpeg")) {
      throw std::runtime_error("This video input requires `ffmpeg` to be installed.");
    }
    std::vector<std::string> arguments = {"ffmpeg",
                                          "-i",
                                          pathArgument(path_),
                                          "-f",
                                          "rawvideo",
                                          "-vcodec",
                                          "rawvideo",
                                          "-vsync",
                                          "vfr"};
    if (!vf.empty()) {
      arguments.push_back("-vf");
      arguments.push_back(vf);
    }
    arguments.insert(arguments.end(), {"-pix_fmt", outputFormat, "-"});
    process_ = util::Process::start(arguments, util::Process::Pipe::FROM_OUTPUT);
  }

  bool read(cv::Mat& frame) override {
    QUILLMERE_CHECK(process_);
    // A fresh buffer each time: earlier frames live on with whoever still holds them.
    frame = cv::Mat(height_, width_, matType_);
    const size_t size = frame.total() * frame.elemSize();
    return process_->read(frame.data, size) == size;
  }

  bool isOpen() const override { return process_ != nullptr; }

  // The size probed at opening: the file is the same, so asking ffprobe again would only cost
  // another process.
  void getResolution(int& width, int& height) override {
    QUILLMERE_CHECK(isOpen());
    width = width_;
    height = height_;
  }

  bool getFps(double& fps) override {
    fps = probeVideoFps(path_);
    return true;
  }

  bool getColorFormat(ColorFormat& format) override {
    format = colorFormat_;
    return true;
  }

 private:
  std::string path_;
  int width_ = 0;
  int height_ = 0;
  int matType_ = CV_8UC3;
  ColorFormat colorFormat_ = ColorFormat::RGB;
  // Destroying it closes the pipe, which ends a process still writing frames, and waits for it.
  std::unique_ptr<util::Process> process_;
};

// Numbered PNG files, delivered as single-channel frames: 8-bit grey, whatever the channels of
// 8-bit files (fewer bits are widened to 8 by the decoder), or 16-bit grey in host byte order.
// The first image fixes the depth of the whole sequence.
class ImageReader final : public Reader {
 public:
  explicit ImageReader(const std::string& folder) : folder_(folder) {
    cv::Mat scratch;
    opened_ = load(fileName(0), scratch, true);
  }

  bool read(cv::Mat& frame) override { return load(fileName(nextIndex_++), frame, false); }

  bool isOpen() const override { return opened_; }

  void getResolution(int& width, int& height) override {
    width = width_;
    height = height_;
  }

  bool getFps(double&) override { return false; }

  bool getColorFormat(ColorFormat& format) override {
    format = colorFormat_;
    return opened_;
  }

 private:
  std::string fileName(size_t index) const {
    return util::format("%s/%08zu.png", folder_.c_str(), index);
  }

  bool load(const std::string& path, cv::Mat& destination, bool probe) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
      if (probe) throw std::runtime_error(util::format("No such file %s", path.c_str()));
      return false;
    }
    fileBytes_.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad()) {
      std::printf("load_file() error: cannot read %s\n", path.c_str());
      return false;
    }
    const cv::Mat decoded = cv::imdecode(fileBytes_, cv::IMREAD_UNCHANGED);
    if (decoded.empty()) {
      std::printf("decode() error: cannot decode %s\n", path.c_str());
      return false;
    }
    width_ = decoded.cols;
    height_ = decoded.rows;
    if (probe) {
      sixteenBits_ = decoded.depth() == CV_16U;
      colorFormat_ = sixteenBits_ ? ColorFormat::GRAY16 : ColorFormat::GRAY;
      return true;
    }
    cv::Mat grey;
    // The codec gives colour blue first.
    if (!util::convertToGray(decoded, grey, true)) {
      std::printf("decode() error: %d channels in %s\n", decoded.channels(), path.c_str());
      return false;
    }
    const int depth = sixteenBits_ ? CV_16U : CV_8U;
    // A fresh buffer each time, as the video reader gives.
    destination = cv::Mat();
    if (grey.depth() == depth) {
      grey.copyTo(destination);
    } else {
      grey.convertTo(
          destination, depth, sixteenBits_ ? kEightToSixteenBits : 1.0 / kEightToSixteenBits);
    }
    return true;
  }

  bool opened_ = false;
  std::string folder_;
  ColorFormat colorFormat_ = ColorFormat::NONE;
  size_t nextIndex_ = 0;
  std::vector<unsigned char> fileBytes_;
  int width_ = 0;
  int height_ = 0;
  bool sixteenBits_ = false;
};

}  // namespace

std::unique_ptr<Reader> createReader(const VideoInputOptions& options) {
  std::unique_ptr<Reader> reader;
  if (options.isImageFolder) {
    reader = std::make_unique<ImageReader>(options.path);
  } else if (!options.allowFfmpeg) {
    throw std::runtime_error("Only ImageReader is supported in this build.");
  } else {
    reader = std::make_unique<FFMpegReader>(options.path, options.vf);
  }
  if (!reader->isOpen()) {
    throw std::runtime_error(util::format("Could not open video: %s", options.path.c_str()));
  }
  return reader;
}

std::string findVideoFile(const std::string& dataFolder, int cameraIndex, bool& isImageFolder) {
  isImageFolder = false;
  std::string base = util::joinPath(dataFolder, "data");
  if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
  for (const char* extension : {"mov", "avi", "mp4", "mkv"}) {
    const std::string path = base + "." + extension;
    if (util::fileExists(path)) return path;
  }
  const std::string folder = util::format("%s/frames%d", dataFolder.c_str(), cameraIndex + 1);
  if (util::fileExists(util::format("%s/%08d.png", folder.c_str(), 0))) {
    isImageFolder = true;
    return folder;
  }
  return "";
}

}  // namespace replay
