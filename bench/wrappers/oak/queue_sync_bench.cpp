// One synchronised set of three streams (a frame, a depth map, tracked features) per iteration,
// as the session's reader loop takes it: poll, isReady, takeSynced. The device is the tests'
// depthai stand-in, so the figure includes its Python calls; BM_StandInCallsOnly makes the same
// calls without the grouping, to show the stand-in's share.

#include "wrappers/oak/src/method_call.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/stand_in.hpp"
#include <benchmark/benchmark.h>

#include <cstdint>

namespace py = pybind11;

namespace {

using quillmere::daiPlugin::callMethod;
using quillmere::daiPlugin::internal::QueueSync;

constexpr std::int64_t kBatch = 1000;  // sets pushed per refill, outside the timing

const char* const kFrameStreams[] = {"depth", "primary"};

struct Device {
  Device() {
    py::list streams;
    for (const char* name : kFrameStreams) streams.append(name);
    streams.append("trackedFeatures");
    device = fixtures.attr("device_with_streams")(*streams);
  }

  // Opens the queues as the session does, large enough for a batch.
  std::unique_ptr<QueueSync> sync() {
    auto sync = QueueSync::create(device, -1.0);
    for (const char* name : kFrameStreams) sync->addQueue(name, 2 * kBatch, false);
    sync->addFeatureQueue("trackedFeatures", 2 * kBatch);
    return sync;
  }

  // A new batch when the last one is used up, outside the timing.
  void refill(benchmark::State& state, std::int64_t sequenceNumber) {
    if (sequenceNumber % kBatch != 0) return;
    state.PauseTiming();
    push(sequenceNumber);
    state.ResumeTiming();
  }

  // One batch of sets from `sequenceNumber` on, 1/30 s apart, 20 features each.
  void push(std::int64_t sequenceNumber) {
    depthai.attr("calls").attr("clear")();
    const py::object image = py::module_::import("numpy").attr("zeros")(py::make_tuple(4, 4));
    py::list features;
    for (int i = 0; i < 20; ++i) features.append(py::make_tuple(i, 1.5 * i, 2.5 * i));
    for (std::int64_t i = sequenceNumber; i < sequenceNumber + kBatch; ++i) {
      const double time = static_cast<double>(i) / 30.0;
      for (const char* name : kFrameStreams) {
        device.attr("push")(std::string("quillmere_") + name,
                            depthai.attr("ImgFrame")(i, time, 0.004, 100, image));
      }
      device.attr("push")("quillmere_trackedFeatures",
                          depthai.attr("TrackedFeatures")(i, time, features));
    }
  }

  py::module_ depthai = oak_test::standInDepthai();
  py::module_ fixtures = py::module_::import("oak_fixtures");
  py::object device;
};

void BM_QueueSyncPollPerSet(benchmark::State& state) {
  Device device;
  const std::unique_ptr<QueueSync> sync = device.sync();
  std::int64_t sequenceNumber = 0;
  for (auto _ : state) {
    device.refill(state, sequenceNumber);
    const bool polled = sync->poll();
    if (!polled || !sync->isReady()) state.SkipWithError("no complete set");
    benchmark::DoNotOptimize(sync->takeSynced());
    ++sequenceNumber;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSyncPollPerSet);

// The Python calls one set costs QueueSync, made straight from C++ the way it makes them.
void BM_StandInCallsOnly(benchmark::State& state) {
  Device device;
  py::list queues;
  for (const char* name : {"depth", "primary", "trackedFeatures"}) {
    queues.append(
        device.device.attr("getOutputQueue")(std::string("quillmere_") + name, 2 * kBatch, false));
  }
  const py::str has("has"), get("get"), getTimestampDevice("getTimestampDevice"),
      totalSeconds("total_seconds"), getSequenceNum("getSequenceNum"),
      trackedFeatures("trackedFeatures");
  std::int64_t sequenceNumber = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    device.refill(state, sequenceNumber);
    py::object messages[3];
    for (int i = 0; i < 3; ++i) {
      const py::handle queue = queues[i];
      if (!callMethod(queue, has).cast<bool>()) state.SkipWithError("empty queue");
      messages[i] = callMethod(queue, get);
      if (i == 2) benchmark::DoNotOptimize(messages[i].attr(trackedFeatures));
      const py::object timestamp = callMethod(messages[i], getTimestampDevice);
      benchmark::DoNotOptimize(callMethod(timestamp, totalSeconds).cast<double>());
      sum += callMethod(messages[i], getSequenceNum).cast<std::int64_t>();
    }
    // The synchronisation check of the taken set.
    for (const py::object& message : messages) {
      sum += callMethod(message, getSequenceNum).cast<std::int64_t>();
    }
    ++sequenceNumber;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StandInCallsOnly);

}  // namespace
