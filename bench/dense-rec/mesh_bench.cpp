#include "dense-rec/mesh.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// A reconstruction-sized mesh: random positions and normals, every face with its own normal
// triple, so that numbers of every magnitude and long index runs are formatted.
denserec::Mesh randomMesh(std::size_t faceCount, bool withNormals) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
  std::uniform_int_distribution<std::uint32_t> index(0, faceCount / 2 - 1);
  denserec::Mesh mesh;
  for (std::size_t i = 0; i < faceCount / 2; ++i) {
    mesh.vertices.emplace_back(coordinate(random), coordinate(random), coordinate(random));
    if (withNormals) mesh.normals.push_back(mesh.vertices.back().normalized());
  }
  for (std::size_t i = 0; i < faceCount; ++i) {
    mesh.faces.push_back({index(random), index(random), index(random)});
    if (withNormals) mesh.faceNormals.push_back(mesh.faces.back());
  }
  return mesh;
}

// Args: face count, normals (0 or 1). Written to a temporary file, so the page cache's speed.
void BM_MeshSaveObj(benchmark::State& state) {
  const denserec::Mesh mesh =
      randomMesh(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  char directory[] = "/tmp/quillmere_mesh_bench_XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(directory) + "/mesh.obj";
  for (auto _ : state) mesh.saveObj(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
  rmdir(directory);
}

}  // namespace

BENCHMARK(BM_MeshSaveObj)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);
