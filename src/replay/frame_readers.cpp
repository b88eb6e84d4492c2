#include "replay/frame_readers.hpp"

#include "replay/video_tools.hpp"
#include "util/diagnostics.hpp"
#include "util/file_system.hpp"
#include "util/image_conversion.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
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

// What a decoder wrote to its standard error: the messages of the error level.
struct DecoderErrors {
  int count = 0;  // a repeated message counts each time
  std::string first;
};

// ffmpeg's error-level log, as `-loglevel error` writes it: one message a line, repeats folded
// into "    Last message repeated N times".
DecoderErrors readDecoderErrors(std::FILE* log) {
  std::rewind(log);
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, log)) > 0) text.append(buffer, got);
  std::vector<std::string> lines;
  util::splitString(text, lines, '\n');
  DecoderErrors errors;
  for (std::string& line : lines) {
    int repeats = 0;
    if (std::sscanf(line.c_str(), " Last message repeated %d times", &repeats) == 1) {
      errors.count += std::max(repeats, 0);
      continue;
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (errors.first.empty()) errors.first = std::move(line);
    ++errors.count;
  }
  return errors;
}

// Limited-range luma: 16 is black and 235 white.
constexpr double kLumaBlack = 16.0;
constexpr double kLumaSpan = 219.0;

class FFMpegReader final : public Reader {
 public:
  // With `grey`, a video stored as luma and chroma is decoded straight to 8-bit grey: ffmpeg takes
  // the luma plane instead of converting to RGB, and a third of the bytes come through the pipe.
  // RGB videos stay RGB, for the grey conversion's own weights.
  FFMpegReader(const std::string& path, const std::string& vf, bool grey) : path_(path) {
    VideoStream stream;
    if (!probeVideoStream(path_, stream)) return;
    width_ = stream.width;
    height_ = stream.height;
    const std::string& pixelFormat = stream.pixelFormat;
    std::string outputFormat;
    // 4:2:0 luma, which ffmpeg copies out as it is: its conversion to grey costs about 0.7 ms per
    // 752x480 frame, the copy and the stretch in read() a small part of that, for the same values.
    bool lumaPlane = false;
    if (pixelFormat == "gray16le") {
      outputFormat = "gray16le";
      matType_ = CV_16UC1;
      colorFormat_ = ColorFormat::GRAY16;
    } else if (pixelFormat == "gray" || (grey && pixelFormat.compare(0, 3, "yuv") == 0)) {
      outputFormat = "gray";
      matType_ = CV_8UC1;
      colorFormat_ = ColorFormat::GRAY;
      lumaPlane = vf.empty() && (pixelFormat == "yuv420p" || pixelFormat == "yuvj420p");
    } else {
      outputFormat = "rgb24";
      matType_ = CV_8UC3;
      colorFormat_ = ColorFormat::RGB;
    }
    if (!isProgramInstalled("ffmpeg")) {
      throw std::runtime_error("This video input requires `ffmpeg` to be installed.");
    }
    std::vector<std::string> arguments = {"ffmpeg",
                                          "-hide_banner",
                                          "-nostats",
                                          "-loglevel",
                                          "error",
                                          "-i",
                                          pathArgument(path_),
                                          "-f",
                                          "rawvideo",
                                          "-vcodec",
                                          "rawvideo",
                                          "-vsync",
                                          "vfr"};
    if (lumaPlane) {
      arguments.push_back("-vf");
      arguments.push_back("extractplanes=y");
      // Grey is full range: limited-range luma (the usual, also when the file does not say) is
      // stretched, as ffmpeg's conversion would.
      stretchLuma_ = pixelFormat != "yuvj420p" && stream.colorRange != "pc";
    } else if (!vf.empty()) {
      arguments.push_back("-vf");
      arguments.push_back(vf);
    }
    arguments.insert(arguments.end(), {"-pix_fmt", outputFormat, "-"});
    // The decoder's errors go to a file of no name, read at the end: a pipe would need a reader
    // beside the frames.
    errorLog_.reset(std::tmpfile());
    if (!errorLog_) throw std::runtime_error("Cannot create a file for ffmpeg's error messages.");
    const int errorFd = fileno(errorLog_.get());
    fcntl(errorFd, F_SETFD, FD_CLOEXEC);
    process_ = util::Process::start(arguments, util::Process::Pipe::FROM_OUTPUT, errorFd);
    if (!process_) return;
    // A video of which no frame decodes is refused here, on the opening thread, rather than
    // replayed as nothing.
    if (!readFromDecoder(firstFrame_)) {
      process_->wait();
      const DecoderErrors errors = readDecoderErrors(errorLog_.get());
      throw std::runtime_error(util::format("Could not decode any frame of the video %s%s%s",
                                            path_.c_str(),
                                            errors.first.empty() ? "" : ": ffmpeg: ",
                                            errors.first.c_str()));
    }
  }

  bool read(cv::Mat& frame) override {
    QUILLMERE_CHECK(process_);
    if (!firstFrame_.empty()) {
      frame = firstFrame_;
      firstFrame_ = cv::Mat();
      ++decodedFrames_;
      return true;
    }
    if (finished_) return false;
    if (readFromDecoder(frame)) {
      ++decodedFrames_;
      return true;
    }
    finished_ = true;
    process_->wait();
    const DecoderErrors errors = readDecoderErrors(errorLog_.get());
    if (errors.count > 0) {
      util::warn("ffmpeg reported %d errors decoding %s (the first: %s); %d frames decoded.\n",
                 errors.count,
                 path_.c_str(),
                 errors.first.c_str(),
                 decodedFrames_);
    }
    return false;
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
  bool readFromDecoder(cv::Mat& frame) {
    // A fresh buffer each time: earlier frames live on with whoever still holds them.
    frame = cv::Mat(height_, width_, matType_);
    const size_t size = frame.total() * frame.elemSize();
    if (process_->read(frame.data, size) != size) return false;
    // Rounded to the nearest value, as ffmpeg's conversion rounds; no luma value maps halfway
    // between two, so the float arithmetic gives the same grey.
    if (stretchLuma_) {
      frame.convertTo(frame, CV_8U, 255.0 / kLumaSpan, -kLumaBlack * 255.0 / kLumaSpan);
    }
    return true;
  }

  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::string path_;
  int width_ = 0;
  int height_ = 0;
  int matType_ = CV_8UC3;
  ColorFormat colorFormat_ = ColorFormat::RGB;
  // The decoder hands out limited-range luma, to be stretched to full-range grey.
  bool stretchLuma_ = false;
  std::unique_ptr<std::FILE, FileCloser> errorLog_;
  // Read at opening, handed out by the first read().
  cv::Mat firstFrame_;
  int decodedFrames_ = 0;
  bool finished_ = false;
  // Destroying it closes the pipe, which ends a process still writing frames, and waits for it.
  // Declared last, so that it goes before the error log.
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
    reader = std::make_unique<FFMpegReader>(options.path, options.vf, options.convertToGray);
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
