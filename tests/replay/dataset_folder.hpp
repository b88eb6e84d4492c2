#pragma once

#include "replay/input_chain.hpp"
#include "util/process.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace replay_test {

// A dataset folder per test, removed afterwards.
class DatasetFolderTest : public testsupport::TemporaryDirectoryTest {
 protected:
  void writeJsonl(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    writeFile(path("data.jsonl"), text);
  }
};

// Frames with a pattern that tells them apart: pixel (x, y) of frame k is (x + 3 y + 40 k) mod
// 256 in every channel but a colour frame's second (+ 80) and third (+ 160).
inline cv::Mat patternFrame(int k, int width, int height, int type) {
  cv::Mat frame(height, width, type);
  const int channels = frame.channels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int value = (x + 3 * y + 40 * k + 80 * c) % 256;
        if (frame.depth() == CV_16U) {
          frame.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(value * 250);
        } else {
          frame.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return frame;
}

// Encodes `frames` into `file` with ffmpeg, from raw frames of `pixelFormat` ("gray", "rgb24",
// "gray16le") on its standard input; losslessly (FFV1) unless given another `codec`, and stored
// in `storedPixelFormat` when one is given.
inline void encodeVideo(const std::string& file,
                        const std::vector<cv::Mat>& frames,
                        const std::string& pixelFormat,
                        double frameRate = 30.0,
                        const std::string& codec = "ffv1",
                        const std::string& storedPixelFormat = "") {
  ASSERT_FALSE(frames.empty());
  std::vector<std::string> arguments = {
      "ffmpeg",
      "-y",
      "-f",
      "rawvideo",
      "-pix_fmt",
      pixelFormat,
      "-s",
      std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows),
      "-r",
      std::to_string(frameRate),
      "-i",
      "-",
      "-c:v",
      codec,
      // One thread: the same frames give the same bytes.
      "-threads",
      "1"};
  if (!storedPixelFormat.empty()) {
    arguments.insert(arguments.end(), {"-pix_fmt", storedPixelFormat});
  }
  arguments.push_back(file);
  std::unique_ptr<util::Process> ffmpeg =
      util::Process::start(arguments, util::Process::Pipe::TO_INPUT);
  ASSERT_TRUE(ffmpeg);
  for (const cv::Mat& frame : frames) {
    ASSERT_TRUE(frame.isContinuous());
    ASSERT_TRUE(ffmpeg->write(frame.data, frame.total() * frame.elemSize()));
  }
  ASSERT_EQ(ffmpeg->wait(), 0) << file;
}

// A source that hands out a fixed list of samples, and again after each rewind.
class ScriptedSource : public odometry::InputFilter {
 public:
  explicit ScriptedSource(std::vector<odometry::InputSample> samples)
      : samples_(std::move(samples)) {}

  bool next(odometry::InputSample& sample) override {
    if (position_ >= samples_.size()) return false;
    sample = samples_[position_++];
    return true;
  }

  void rewind() override {
    position_ = 0;
    ++rewinds;
  }

  int rewinds = 0;

 private:
  std::vector<odometry::InputSample> samples_;
  size_t position_ = 0;
};

// Samples of one kind, for scripts.
inline odometry::InputSample frameSample(double time, int number, int cameras = 1) {
  odometry::InputSample sample;
  sample.time = time;
  sample.frameNumber = number;
  sample.frames.emplace(cameras);
  for (odometry::InputSampleFrame& frame : *sample.frames) frame.time = time;
  return sample;
}

inline odometry::InputSample gyroscopeSample(double time) {
  odometry::InputSample sample;
  sample.time = time;
  sample.gyroscope = std::array<double, 3>{0.1, 0.2, 0.3};
  return sample;
}

inline odometry::InputSample accelerometerSample(double time) {
  odometry::InputSample sample;
  sample.time = time;
  sample.accelerometer = std::array<double, 3>{0.0, 0.0, 9.81};
  return sample;
}

// Every sample `filter` yields until it reports the end, at most `limit`.
inline std::vector<odometry::InputSample> drain(odometry::InputFilter& filter,
                                                size_t limit = 1000) {
  std::vector<odometry::InputSample> samples;
  odometry::InputSample sample;
  while (samples.size() < limit && filter.next(sample)) {
    samples.push_back(sample);
    sample = odometry::InputSample();
  }
  return samples;
}

}  // namespace replay_test
