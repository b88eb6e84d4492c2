#include "codegen/parameters.hpp"
#include "recorder/ffmpeg_writer.hpp"
#include "replay/video_input.hpp"

#include "cpu_seconds.hpp"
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

// A 640x480 video of a textured scene drifting sideways, written by the recorder's own writer with
// its default codec: grey images become 4:2:0 luma and chroma, which the replay decodes through
// the luma plane.
std::string writeVideo(const std::string& folder, bool colour) {
  const std::string file = folder + (colour ? "/colour.mkv" : "/grey.mkv");
  if (std::filesystem::exists(file)) return file;
  const int channels = colour ? 3 : 1;
  std::unique_ptr<recorder::VideoWriter> writer =
      recorder::createFFMpegWriter(file,
                                   colour ? "rgb24" : "gray",
                                   kWidth,
                                   kHeight,
                                   0,
                                   30.0,
                                   odometry::Parameters().odometry.ffmpegVideoCodec,
                                   channels);
  std::mt19937 random(3);
  cv::Mat texture(kHeight, kWidth * 2, colour ? CV_8UC3 : CV_8UC1);
  cv::randu(texture, 0, 255);
  for (int f = 0; f < kFrames; ++f) {
    const cv::Mat frame = texture(cv::Rect(f, 0, kWidth, kHeight)).clone();
    writer->write(frame.data, 0);
  }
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
// decoding runs in the ffmpeg child and the reader thread. The counters give CPU milliseconds per
// frame, which the load of a shared machine changes much less: "decoderCpuMs" of the ffmpeg
// process (its start and first frame included), "readerCpuMs" of this process (the pipe reads, the
// luma stretch, the queue). A grey video is read as the replay reads a camera recorded grey.
void BM_VideoInputDecode(benchmark::State& state, bool colour, bool readerThread) {
  replay::VideoInputOptions options;
  options.path = writeVideo(benchFolder(), colour);
  options.convertToGray = !colour;
  options.useReaderThread = readerThread;
  double decoderSeconds = 0.0;
  double readerSeconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(options);
    // The probes have been waited for; the decoder is counted once it is.
    const double decoderAtStart = bench::cpuSeconds(RUSAGE_CHILDREN);
    const double readerAtStart = bench::cpuSeconds(RUSAGE_SELF);
    state.ResumeTiming();
    int frames = 0;
    while (input->getFrame(frames)->getWidth() > 0) ++frames;
    if (frames != kFrames) state.SkipWithError("short decode");
    state.PauseTiming();
    readerSeconds += bench::cpuSeconds(RUSAGE_SELF) - readerAtStart;
    input.reset();
    decoderSeconds += bench::cpuSeconds(RUSAGE_CHILDREN) - decoderAtStart;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["decoderCpuMs"] = 1000.0 * decoderSeconds / frames;
  state.counters["readerCpuMs"] = 1000.0 * readerSeconds / frames;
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
