/*
 * Times the building of an isosurface mesh from an octree, and the building of its case tables.
 * The replaced global new and delete keep a running byte count and a high-water mark, both shared
 * by the whole process. The mesh benchmark resets that mark before each build and reports the
 * largest growth as a counter beside the triangle count.
 */
#include "dense-rec/iso_octree.hpp"
#include "dense-rec/iso_octree_case_tables.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

// Heap use is followed through the global allocation functions, so the peak of one buildMesh call
// is measured exactly rather than read from the process's resident size.
namespace {
std::atomic<long long> heapBytes{0};
std::atomic<long long> heapPeak{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so at least
  // one byte is requested.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  // Counts the block's usable size, not the requested one: release can read the same figure back
  // from the pointer, so the two cancel exactly.
  const long long now = heapBytes += static_cast<long long>(malloc_usable_size(memory));
  long long peak = heapPeak.load();
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has recorded one at least as high.
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return memory;
}

void release(void* memory) {
  if (memory == nullptr) return;
  // The size has to be read before free, while the block is still valid.
  heapBytes -= static_cast<long long>(malloc_usable_size(memory));
  std::free(memory);
}
}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  release(memory);
}
void operator delete[](void* memory) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  release(memory);
}

namespace {

// A sphere of radius 0.35 in the unit cube, refined where |f(centre)| is below the cell diagonal:
// the tree a distance field of one closed object gives.
class SphereTraverser final : public isoOctree::Octree<float>::Traverser {
 public:
  explicit SphereTraverser(int maxDepth) : octree_{{0.5f, 0.5f, 0.5f}, 1.0f, maxDepth} {}

  const isoOctree::Octree<float>& octree() override { return octree_; }

  bool shouldSubdivide(const isoOctree::CellIndex& cell, const float*) override {
    const float cellSize = std::ldexp(1.0f, -cell.depth);
    const float centre[3] = {(float(cell.x) + 0.5f) * cellSize,
                             (float(cell.y) + 0.5f) * cellSize,
                             (float(cell.z) + 0.5f) * cellSize};
    // At depth 3 the cell size is 0.125, so cells whose centre lies within about 0.217 of the
    // surface split. A cell's corners are only half a diagonal from its centre, so no cell the
    // sphere crosses is missed.
    return std::abs(distance(centre)) < std::sqrt(3.0f) * cellSize;
  }

  float vertexValue(const float* position) override { return distance(position); }

 private:
  static float distance(const float* p) {
    const float dx = p[0] - 0.51f, dy = p[1] - 0.48f, dz = p[2] - 0.505f;
    return std::sqrt(dx * dx + dy * dy + dz * dz) - 0.35f;
  }

  isoOctree::Octree<float> octree_;
};

// Arg: maxDepth.
void BM_IsoOctreeBuildMesh(benchmark::State& state) {
  SphereTraverser traverser(static_cast<int>(state.range(0)));
  // Called ahead of the timed loop, so any first-call work stays out of the measurement.
  isoOctree::caseTables();
  long long peak = 0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    isoOctree::MeshInfo<float> mesh;
    const long long before = heapBytes.load();
    // Restarting the mark at the current level keeps an earlier iteration's peak out of this one.
    heapPeak = before;
    isoOctree::buildMesh(traverser, mesh);
    peak = std::max(peak, heapPeak.load() - before);
    triangles = mesh.triangles.size();
  }
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["peakMiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_IsoOctreeBuildCaseTables(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(isoOctree::buildCaseTables());
}

}  // namespace

BENCHMARK(BM_IsoOctreeBuildMesh)->DenseRange(6, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoOctreeBuildCaseTables)->Unit(benchmark::kMillisecond);
