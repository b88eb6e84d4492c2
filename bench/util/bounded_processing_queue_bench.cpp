#include "util/bounded_processing_queue.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// Throughput of small jobs posted without waiting, for a queue of `capacity` slots; the barrier at
// the end of each batch counts the jobs still in flight.
void BM_BoundedProcessingQueueThroughput(benchmark::State& state) {
  util::BoundedProcessingQueue queue(static_cast<size_t>(state.range(0)), "bench");
  constexpr int kBatch = 1000;
  uint64_t sum = 0;  // touched by the worker only
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      queue.enqueue([&sum, i] { sum += static_cast<uint64_t>(i); }, false);
    }
    queue.enqueue([] {}, true);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BoundedProcessingQueueThroughput)->Arg(0)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

}  // namespace
