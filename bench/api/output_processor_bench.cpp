#include "api/output_processor.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Every allocation of the process, on any thread, to show that delivery makes none.
std::atomic<long> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that the replaced new
// allocates with malloc, and would warn about the free in the matching delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

class BenchOutput : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("no cameras");
  }
};

std::int64_t nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

// One output at a time: the producer adds it and spins until the callback has run, as when
// outputs come at frame rate and the delivery thread sleeps between them. The reported time is
// addOutput's own cost; the counters give its quantiles and those of the time from the call to
// the callback. Arg: 1 separate threads, 0 one shared thread.
void BM_OutputProcessorEnqueueAndLatency(benchmark::State& state) {
  const bool separate = state.range(0) != 0;
  const auto processor = api::createOutputProcessor(30, 4, false, separate);
  std::atomic<std::int64_t> deliveredAt{0};
  std::atomic<std::int64_t> deliveredCount{0};
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput>) {
    deliveredAt.store(nanoseconds(Clock::now()), std::memory_order_relaxed);
    deliveredCount.fetch_add(1, std::memory_order_release);
  });
  const std::shared_ptr<const quillmere::VioOutput> output = std::make_shared<BenchOutput>();
  std::vector<double> enqueueNs;
  std::vector<double> latencyNs;
  enqueueNs.reserve(static_cast<size_t>(state.max_iterations));
  latencyNs.reserve(static_cast<size_t>(state.max_iterations));

  std::int64_t expected = 0;
  const long allocationsBefore = allocations.load();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    processor->addOutput(output);
    const Clock::time_point enqueued = Clock::now();
    ++expected;
    while (deliveredCount.load(std::memory_order_acquire) != expected) {
    }
    const double enqueue = static_cast<double>(nanoseconds(enqueued) - nanoseconds(start));
    state.SetIterationTime(enqueue * 1e-9);
    enqueueNs.push_back(enqueue);
    latencyNs.push_back(
        static_cast<double>(deliveredAt.load(std::memory_order_relaxed) - nanoseconds(start)));
  }
  const long allocationsDuring = allocations.load() - allocationsBefore;

  state.counters["enqueue_p50_ns"] = quantile(enqueueNs, 0.5);
  state.counters["enqueue_p99_ns"] = quantile(enqueueNs, 0.99);
  state.counters["latency_p50_us"] = quantile(latencyNs, 0.5) * 1e-3;
  state.counters["latency_p99_us"] = quantile(latencyNs, 0.99) * 1e-3;
  state.counters["allocations_per_item"] =
      static_cast<double>(allocationsDuring) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OutputProcessorEnqueueAndLatency)->Arg(1)->Arg(0)->Iterations(200000)->UseManualTime();

// Outputs added as fast as the producer can, waiting for room in the ring of 30 when the delivery
// thread falls behind: the sustained rate. Arg: 1 separate threads, 0 one shared thread.
void BM_OutputProcessorThroughput(benchmark::State& state) {
  const bool separate = state.range(0) != 0;
  const auto processor = api::createOutputProcessor(30, 4, false, separate);
  std::atomic<std::int64_t> deliveredCount{0};
  processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput>) {
    deliveredCount.fetch_add(1, std::memory_order_release);
  });
  const std::shared_ptr<const quillmere::VioOutput> output = std::make_shared<BenchOutput>();
  constexpr int kBatch = 1000;
  std::int64_t expected = 0;
  const long allocationsBefore = allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) processor->addOutput(output);
    expected += kBatch;
    while (deliveredCount.load(std::memory_order_acquire) != expected) {
    }
  }
  const long allocationsDuring = allocations.load() - allocationsBefore;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocations_per_item"] =
      static_cast<double>(allocationsDuring) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_OutputProcessorThroughput)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
