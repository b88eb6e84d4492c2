/*
 * Records raw images as a video by piping them into an ffmpeg child process. The constructor
 * settles the layout of the piped pixels, the first write builds the argument list and starts the
 * process, and each write sends one image without row padding. The raw stream has no headers, so
 * the format and size given on the command line must match the bytes of every image. After a
 * failed pipe write the writer refuses further images. The destructor waits for a started encoder
 * and reports a bad exit status unless a write failure was reported before.
 */
#include "recorder/ffmpeg_writer.hpp"

#include "util/diagnostics.hpp"
#include "util/process.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace recorder {

namespace {

constexpr const char* kEncoderProgram = "ffmpeg";

// Encoder options come as one text; a shell used to split it at blanks, so the same pieces become
// separate arguments here.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // Runs of blanks and leading blanks give no empty arguments. Quotes have no special meaning,
      // so an option value cannot contain a blank.
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last piece has no blank after it to push it.
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// ffmpeg takes an argument that starts with '-' for an option, also where it expects the output.
std::string asOutputArgument(const std::string& path) {
  // For example "-clip.mkv" becomes "./-clip.mkv", which names the same file; an empty path stays
  // empty.
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

class FFMpegWriterImpl final : public VideoWriter {
 public:
  FFMpegWriterImpl(const std::string& path,
                   const std::string& pixelFormat,
                   int width,
                   int height,
                   int rowStride,
                   double frameRate,
                   const std::string& codec,
                   size_t bytesPerPixel)
      : path_(path),
        frameRate_(frameRate),
        pixelFormat_(pixelFormat),
        width_(static_cast<size_t>(width)),
        height_(static_cast<size_t>(height)),
        codec_(codec),
        bytesPerPixel_(bytesPerPixel) {
    const bool fourBytes = pixelFormat == "rgb32" || pixelFormat == "bgr32";
    // Alpha is dropped only for images announced as tightly packed. With a row stride the
    // four-byte format is kept and piped as it is.
    if (fourBytes && rowStride > 0) {
      util::warn("Recording row stride not supported with alpha channel.\n");
    } else if (fourBytes) {
      pixelFormat_ = pixelFormat == "rgb32" ? "rgb24" : "bgr24";
      bytesPerPixel_ = 3;
      dropAlpha_ = true;
      // Sized once for every image: 640x480 needs 921600 bytes.
      conversion_.resize(width_ * height_ * 3);
    }
  }

  ~FFMpegWriterImpl() override {
    // Without a written image no process was started, so there is nothing to wait for.
    if (!encoder_) return;
    const int status = encoder_->wait();
    if (!failed_ && status != 0) {
      util::warn("ffmpeg ended with status %d while writing %s; the video may be incomplete\n",
                 status,
                 path_.c_str());
    }
  }

  bool write(const std::uint8_t* data, int rowStride) override {
    if (failed_) return false;
    // Starting here means that a missing ffmpeg throws from the first write, not from the
    // constructor. As failed_ stays false then, a later write tries to start again.
    if (!encoder_) start();
    // Bytes per pixel differ between source and pipe when alpha is dropped: at width 640 a packed
    // source row has 2560 bytes and a piped row 1920.
    const size_t sourcePixelBytes = dropAlpha_ ? 4 : bytesPerPixel_;
    const size_t rowBytes = width_ * bytesPerPixel_;
    // A stride of zero or less means tightly packed rows.
    const size_t sourceStride =
        rowStride > 0 ? static_cast<size_t>(rowStride) : width_ * sourcePixelBytes;
    bool written;
    if (dropAlpha_) {
      std::uint8_t* out = conversion_.data();
      for (size_t row = 0; row < height_; ++row) {
        const std::uint8_t* in = data + row * sourceStride;
        for (size_t column = 0; column < width_; ++column, in += 4, out += 3) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
        }
      }
      written = encoder_->write(conversion_.data(), conversion_.size());
    } else if (sourceStride == rowBytes) {
      // Packed rows are contiguous, so the whole image goes out as one block.
      written = encoder_->write(data, rowBytes * height_);
    } else {
      // Only the pixels of each row are sent. At width 100 with 3 bytes per pixel and a stride of
      // 320, each range covers 300 bytes and skips 20; piped padding would shift all pixels after
      // it. The ranges point into the caller's image and are refilled for each one.
      rows_.resize(height_);
      for (size_t row = 0; row < height_; ++row) rows_[row] = {data + row * sourceStride, rowBytes};
      written = encoder_->write(rows_.data(), rows_.size());
    }
    if (!written) {
      // Also keeps the destructor from warning a second time about the same video.
      failed_ = true;
      util::warn("ffmpeg stopped taking images for %s; the rest of this track is not recorded\n",
                 path_.c_str());
      encoder_->wait();
    }
    return written;
  }

 private:
  void start() {
    if (!util::isProgramAvailable(kEncoderProgram)) {
      throw std::runtime_error("Recording requires `ffmpeg` to be installed.");
    }
    // The program name comes first, as ffmpegEncoderArguments returns only what follows it.
    std::vector<std::string> arguments = {kEncoderProgram};
    for (std::string& argument : ffmpegEncoderArguments(path_,
                                                        pixelFormat_,
                                                        static_cast<int>(width_),
                                                        static_cast<int>(height_),
                                                        frameRate_,
                                                        codec_)) {
      arguments.push_back(std::move(argument));
    }
    encoder_ = util::Process::start(arguments, util::Process::Pipe::TO_INPUT);
    if (!encoder_) throw std::runtime_error("ffmpeg: popen() failed");
  }

  std::unique_ptr<util::Process> encoder_;  // null until the first image
  std::string path_;
  double frameRate_;
  std::string pixelFormat_;  // as piped, after dropping the alpha bytes
  size_t width_;
  size_t height_;
  std::string codec_;
  size_t bytesPerPixel_;  // as piped
  bool dropAlpha_ = false;
  std::vector<std::uint8_t> conversion_;  // one image without alpha bytes, when dropping them
  std::vector<util::ByteRange> rows_;     // the rows of a strided image, reused
  bool failed_ = false;                   // the encoder stopped taking images
};

}  // namespace

std::unique_ptr<VideoWriter> createFFMpegWriter(const std::string& path,
                                                const std::string& pixelFormat,
                                                int width,
                                                int height,
                                                int rowStride,
                                                double frameRate,
                                                const std::string& codec,
                                                size_t bytesPerPixel) {
  return std::make_unique<FFMpegWriterImpl>(
      path, pixelFormat, width, height, rowStride, frameRate, codec, bytesPerPixel);
}

std::vector<std::string> ffmpegEncoderArguments(const std::string& path,
                                                const std::string& pixelFormat,
                                                int width,
                                                int height,
                                                double frameRate,
                                                const std::string& codec) {
  // Order matters to ffmpeg: options before "-i" describe the piped input, later ones the output.
  // "-y" overwrites an existing file without asking, since standard input ("-") carries the images
  // and cannot answer a prompt.
  std::vector<std::string> arguments = {"-y",
                                        "-f",
                                        "rawvideo",
                                        "-hide_banner",
                                        "-loglevel",
                                        "warning",
                                        "-stats",
                                        "-pix_fmt",
                                        pixelFormat,
                                        "-s",
                                        std::to_string(width) + "x" + std::to_string(height),
                                        "-r",
                                        doubleToString(frameRate),
                                        "-i",
                                        "-"};
  if (codec == kLosslessCodec) {
    // FFV1 version 3 with every frame a key frame and 24 checksummed slices: each frame decodes
    // on its own and damage stays inside one slice.
    for (const char* argument : {"-level",
                                 "3",
                                 "-context",
                                 "1",
                                 "-g",
                                 "1",
                                 "-coder",
                                 "1",
                                 "-slices",
                                 "24",
                                 "-slicecrc",
                                 "1",
                                 "-threads",
                                 "1",
                                 "-an",
                                 "-vcodec",
                                 "ffv1"}) {
      arguments.emplace_back(argument);
    }
  } else {
    // This second "-pix_fmt" follows the input, so it converts the output to 4:2:0 chroma. "-c:v"
    // must stay last, because the first piece of the codec text becomes its value: "libx264 -crf
    // 18" gives "-c:v", "libx264", "-crf", "18".
    for (const char* argument : {"-pix_fmt", "yuv420p", "-an", "-c:v"}) {
      arguments.emplace_back(argument);
    }
    for (std::string& piece : splitAtBlanks(codec)) arguments.push_back(std::move(piece));
  }
  arguments.push_back(asOutputArgument(path));
  return arguments;
}

// Formats with a decimal point whatever the global locale is; a comma, as in "29,97", would not be
// read as the rate. The stream's default precision keeps six significant digits, so 30.0 gives
// "30" and 29.970029 gives "29.97".
std::string doubleToString(double value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

}  // namespace recorder
