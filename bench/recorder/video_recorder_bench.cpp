#include "recorder/video_recorder.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFramesPerTrack = 150;  // five seconds at 30 frames per second

// A grey scene drifting sideways under sensor noise: some texture, some change between frames.
std::vector<std::vector<std::uint8_t>> sceneImages(int count) {
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::vector<std::vector<std::uint8_t>> images(count);
  for (int f = 0; f < count; ++f) {
    images[f].resize(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double value =
            128 + 60 * ((((x + 4 * f) / 32) + (y / 32)) % 2 ? 1 : -1) + 0.1 * y + noise(random);
        images[f][y * kWidth + x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  return images;
}

// One 640x480 grey track of kFramesPerTrack frames per iteration, from the first frame to the
// closed file: items per second are encoded frames per second; "callerMicroseconds" is the time
// one addMonoFrame call takes on the caller's thread (the pipe blocks while the encoder is behind).
void BM_VideoRecorderGrayTrack(benchmark::State& state, const char* codec) {
  const std::vector<std::vector<std::uint8_t>> images = sceneImages(30);
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere_bench_XXXXXX";
  const std::string folder = mkdtemp(pattern.data());
  double callerSeconds = 0.0;
  for (auto _ : state) {
    auto videos = recorder::createVideoRecorder(folder, codec, "mkv", false);
    for (int i = 0; i < kFramesPerTrack; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool stored =
          videos->addMonoFrame(kWidth, kHeight, images[i % images.size()].data(), 1, 30.0);
      callerSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!stored) state.SkipWithError("the encoder refused a frame");
    }
    videos.reset();
  }
  const double frames = static_cast<double>(state.iterations()) * kFramesPerTrack;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["callerMicroseconds"] = 1e6 * callerSeconds / frames;
  std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_VideoRecorderGrayTrack, libx264, "libx264 -crf 15")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoRecorderGrayTrack, ffv1, "ffv1")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
