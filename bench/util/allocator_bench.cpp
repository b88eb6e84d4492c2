#include "util/allocator.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

struct Record {
  std::vector<float> samples = std::vector<float>(64);
};

// Steady state: the pool is warm and `held` of its objects stay handed out, so each next() scans
// past them before it finds a free one. Nothing is allocated in the timed loop.
void BM_AllocatorNextSteadyState(benchmark::State& state) {
  util::Allocator<Record> pool("bench");
  std::vector<std::shared_ptr<Record>> held;
  for (int i = 0; i < state.range(0); ++i) {
    held.push_back(pool.next());
  }
  pool.next();  // grows the pool to hold one free object more
  for (auto _ : state) {
    std::shared_ptr<Record> record = pool.next();
    benchmark::DoNotOptimize(record.get());
  }
}
BENCHMARK(BM_AllocatorNextSteadyState)->Arg(0)->Arg(4)->Arg(50)->Arg(98);

}  // namespace
