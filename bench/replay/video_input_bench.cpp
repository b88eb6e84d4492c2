#include "replay/video_input.hpp"
#include "util/process.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 300;

// A 640x480 H.264 video of a textured scene drifting sideways, as the recorder writes them.
std::string writeVideo(const std::string& folder, bool colour) {
  const std::string file = folder + (colour ? "/colour.mkv" : "/grey.mkv");
  if (std::filesystem::exists(file)) return file;
  std::unique_ptr<util::Process> ffmpeg = util::Process::start({"ffmpeg",
                                                                "-y",
                                                                "-f",
                                                                "rawvideo",
                                                                "-pix_fmt",
                                                                colour ? "rgb24" : "gray",
                                                                "-s",
                                                                "640x480",
                                                                "-r",
                                                                "30",
                                                                "-i",
                                                                "-",
                                                                "-c:v",
                                                                "libx264",
                                                                "-crf",
                                                                "15",
                                                                "-pix_fmt",
                                                                colour ? "yuv420p" : "gray",
                                                                file},
                                                               util::Process::Pipe::TO_INPUT);
  std::mt19937 random(3);
  cv::Mat texture(kHeight, kWidth * 2, colour ? CV_8UC3 : CV_8UC1);
  cv::randu(texture, 0, 255);
  for (int f = 0; f < kFrames; ++f) {
    const cv::Mat frame = texture(cv::Rect(f, 0, kWidth, kHeight)).clone();
    ffmpeg->write(frame.data, frame.total() * frame.elemSize());
  }
  ffmpeg->wait();
  return file;
}

const std::string& benchFolder() {
  static const std::string folder = [] {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/quillmere_bench_XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  return folder;
}

// Items per second are decoded frames handed to the consumer, from the first getFrame to the end
// of the video; opening the input (ffprobe, starting ffmpeg) is not timed. Wall-clock time: the
// decoding runs in the ffmpeg child and the reader thread, whose CPU this process does not count.
void BM_VideoInputDecode(benchmark::State& state, bool colour, bool readerThread) {
  replay::VideoInputOptions options;
  options.path = writeVideo(benchFolder(), colour);
  options.useReaderThread = readerThread;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(options);
    state.ResumeTiming();
    int frames = 0;
    while (input->getFrame(frames)->getWidth() > 0) ++frames;
    if (frames != kFrames) state.SkipWithError("short decode");
    state.PauseTiming();
    input.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK_CAPTURE(BM_VideoInputDecode, GreyWithReaderThread, false, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoInputDecode, GreyOnConsumerThread, false, false)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoInputDecode, RgbWithReaderThread, true, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoInputDecode, RgbOnConsumerThread, true, false)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
