/*
 * Times the remap call for one gray and one RGB picture layout. Both benchmarks go through
 * runRemap, which builds the coordinate table and a source of seeded noise before the loop, so
 * neither the table construction nor the random fill is timed. The loop then remaps the same
 * source into the same target over and over.
 */
#include "util/image_remap.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// Undistortion-like geometry: a mild barrel distortion about the centre, so that the table reads
// the source out of order near the edges and marks a border without source.
std::unique_ptr<util::ImageRemap> barrelRemap(int width, int height) {
  const float cx = 0.5f * static_cast<float>(width);
  const float cy = 0.5f * static_cast<float>(height);
  // Dividing by cx squared ties the distortion to the width. At the middle of the left edge dx is
  // -cx, so scale is 1.1, and a 1280-wide picture asks for x = 640 - 704 = -64, which lies outside
  // the source.
  const float k = 0.1f / (cx * cx);
  return util::ImageRemap::create(
      width, height, width, height, [cx, cy, k](const int& x, const int& y) {
        const float dx = static_cast<float>(x) - cx;
        const float dy = static_cast<float>(y) - cy;
        const float scale = 1.0f + k * (dx * dx + dy * dy);
        return Eigen::Vector2f(cx + scale * dx, cy + scale * dy);
      });
}

// Args: width, height, interpolate (0 or 1); 8-bit channels.
void runRemap(benchmark::State& state, int channels) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool interpolate = state.range(2) != 0;
  const auto remap = barrelRemap(width, height);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> value(0, 255);
  std::vector<uint8_t> source(static_cast<size_t>(width * height * channels));
  for (uint8_t& byte : source) byte = static_cast<uint8_t>(value(random));
  std::vector<uint8_t> target(source.size());
  for (auto _ : state) {
    remap->remap(source.data(), channels, 1, interpolate, target.data());
    benchmark::DoNotOptimize(target.data());
    // Makes the compiler treat the bytes behind the pointer as read, so the writes into target
    // can't be dropped.
    benchmark::ClobberMemory();
  }
  // Items are pixels whatever the channel count, so gray and RGB rates compare per pixel.
  state.SetItemsProcessed(state.iterations() * width * height);
}

void BM_ImageRemapGray(benchmark::State& state) {
  runRemap(state, 1);
}
void BM_ImageRemapRgb(benchmark::State& state) {
  runRemap(state, 3);
}

BENCHMARK(BM_ImageRemapGray)
    ->ArgNames({"width", "height", "interpolate"})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRemapRgb)
    ->ArgNames({"width", "height", "interpolate"})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
