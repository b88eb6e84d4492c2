// The session's reader thread against the tests' depthai stand-in, with the recording fake VIO:
// how soon an IMU packet the device delivers reaches the VIO, and what the reader costs while the
// device delivers nothing. Run on one core (taskset -c N): the reader then shares it with the
// thread that plays the device, as with a busy host.

#include "api/types.hpp"
#include "replay/stub_session.hpp"

#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"
#include "wrappers/oak/stand_in.hpp"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;
using quillmere::daiPlugin::Pipeline;
using quillmere::daiPlugin::Session;

// The fake VIO, telling when an accelerometer reading arrives.
class TimedSession final : public replay_test::StubSession {
 public:
  TimedSession() : StubSession(std::make_shared<replay_test::SessionLog>()) {}

  void addAcc(double, const quillmere::Vector3d&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_ = Clock::now();
    ++count_;
    changed_.notify_all();
  }

  // Waits, without the interpreter lock, for accelerometer reading number `count`.
  Clock::time_point waitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point arrived_;
  long count_ = 0;
};

// A session of the default pipeline (stereo, device feature tracker) on a stand-in device.
struct Rig {
  Rig() {
    depthai.attr("log_calls")(false);
    const py::object daiPipeline = depthai.attr("Pipeline")();
    pipeline = std::make_unique<Pipeline>(daiPipeline);
    device = depthai.attr("Device")(daiPipeline, fixtures.attr("calibration")());
    session = quillmere::daiPlugin::startSession(*pipeline, device, [&](quillmere::Vio::Builder&) {
      auto made = std::make_unique<TimedSession>();
      vio = made.get();
      return made;
    });
  }

  ~Rig() {
    session->close();
    depthai.attr("log_calls")(true);
  }

  py::module_ depthai = oak_test::standInDepthai();
  py::module_ fixtures = py::module_::import("oak_fixtures");
  std::unique_ptr<Pipeline> pipeline;
  py::object device;
  TimedSession* vio = nullptr;
  std::unique_ptr<Session> session;
};

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// From the device pushing a one-packet IMU message to the VIO's addAcc. Messages come at random
// moments of the reader's 1 ms idle sleep, as a device's do.
void BM_SessionImuToAddAcc(benchmark::State& state) {
  Rig rig;
  std::mt19937 random(1);
  std::uniform_int_distribution<int> pause(0, 2000);  // microseconds
  std::vector<double> latencies;
  long sent = 0;
  for (auto _ : state) {
    {
      py::gil_scoped_release release;
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    const double time = 0.005 * static_cast<double>(sent);
    rig.device.attr("push")("quillmere_imu",
                            rig.fixtures.attr("imu_message")(py::make_tuple(time, 0.1, 0.2)));
    const Clock::time_point pushed = Clock::now();
    ++sent;
    Clock::time_point arrived;
    {
      py::gil_scoped_release release;
      arrived = rig.vio->waitFor(sent);
    }
    const double seconds = std::chrono::duration<double>(arrived - pushed).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["median_ms"] = 1e3 * percentile(latencies, 0.5);
  state.counters["p99_ms"] = 1e3 * percentile(latencies, 0.99);
}
BENCHMARK(BM_SessionImuToAddAcc)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMillisecond);

double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The process's CPU time while the reader waits for a device that sends nothing, as a share of
// the wall-clock time: the reader's polling is all that runs.
void BM_SessionIdleReader(benchmark::State& state) {
  Rig rig;
  constexpr auto kSpan = std::chrono::seconds(1);
  double cpu = 0.0;
  double wall = 0.0;
  for (auto _ : state) {
    py::gil_scoped_release release;
    const double cpuBefore = processSeconds();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(kSpan);
    cpu += processSeconds() - cpuBefore;
    wall += std::chrono::duration<double>(Clock::now() - wallBefore).count();
  }
  state.counters["core_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_SessionIdleReader)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
