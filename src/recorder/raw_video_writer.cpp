/*
 * Stores a track as packed raw images, with a JSON file beside it that describes the layout. The
 * data file is opened by the first write, and the destructor closes it and then writes the layout.
 */
#include "recorder/raw_video_writer.hpp"

#include "recorder/jsonl_format.hpp"
#include "util/diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace recorder {

namespace {

class RawVideoWriterImpl final : public VideoWriter {
 public:
  RawVideoWriterImpl(const std::string& path,
                     const std::string& pixelFormat,
                     int width,
                     int height,
                     size_t bytesPerPixel,
                     int framesPerSecond)
      : path_(path),
        pixelFormat_(pixelFormat),
        width_(static_cast<size_t>(width)),
        height_(static_cast<size_t>(height)),
        bytesPerPixel_(bytesPerPixel),
        framesPerSecond_(framesPerSecond) {}

  ~RawVideoWriterImpl() override {
    // A track that never received an image leaves no files behind.
    if (!started_) return;
    if (file_.is_open()) {
      file_.close();
      // Buffered bytes may reach the disk only on close, so errors are checked once more. A track
      // that already failed has had its warning, which failed_ keeps from being repeated.
      if (file_.fail() && !failed_) util::warn("Couldn't finish writing %s\n", path_.c_str());
    }
    const nlohmann::json layout = {{"fps", framesPerSecond_},
                                   {"height", height_},
                                   {"pixelFormat", pixelFormat_},
                                   {"width", width_}};
    const std::string metadataPath = path_ + ".json";
    std::ofstream metadata(metadataPath);
    metadata << dumpJsonLine(layout) << '\n';
    metadata.close();
    if (metadata.fail()) util::warn("Couldn't write %s\n", metadataPath.c_str());
  }

  bool write(const std::uint8_t* data, int rowStride) override {
    if (!started_) {
      // Set before opening, so a failed open is not tried again for every image.
      started_ = true;
      file_.open(path_, std::ios::binary | std::ios::trunc);
      if (!file_.is_open()) {
        failed_ = true;
        util::warn("Couldn't open %s; the images of this track are lost\n", path_.c_str());
      }
    }
    if (failed_) return false;
    const size_t rowBytes = width_ * bytesPerPixel_;
    // A stride of 0 or less means packed rows, which can be written in one call. Otherwise the
    // padding is skipped row by row: at width 640 with 3 bytes per pixel and stride 2048, 1920
    // bytes are written and 128 skipped.
    if (rowStride <= 0 || static_cast<size_t>(rowStride) == rowBytes) {
      file_.write(reinterpret_cast<const char*>(data),
                  static_cast<std::streamsize>(rowBytes * height_));
    } else {
      for (size_t row = 0; row < height_; ++row) {
        file_.write(reinterpret_cast<const char*>(data + row * static_cast<size_t>(rowStride)),
                    static_cast<std::streamsize>(rowBytes));
      }
    }
    if (!file_) {
      // The failure is permanent: later calls return false before touching the file, so the
      // warning appears once.
      failed_ = true;
      util::warn("Couldn't write to %s; the rest of this track is lost\n", path_.c_str());
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::string pixelFormat_;
  size_t width_;
  size_t height_;
  size_t bytesPerPixel_;
  int framesPerSecond_;
  std::ofstream file_;
  bool started_ = false;  // the first image came
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<VideoWriter> createRawVideoWriter(const std::string& path,
                                                  const std::string& pixelFormat,
                                                  int width,
                                                  int height,
                                                  size_t bytesPerPixel,
                                                  int framesPerSecond) {
  return std::make_unique<RawVideoWriterImpl>(
      path, pixelFormat, width, height, bytesPerPixel, framesPerSecond);
}

}  // namespace recorder
