#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "util/text.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// A back end that processes nothing: the benchmarks measure the session, not the odometry.
class IdleBackEnd final : public odometry::BackEnd {
 public:
  void clearImuBiasCovariance() override {}
  void conditionOnLastPose() override {}
  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer>) override {}
  std::string statusText() const override { return ""; }
  int processSample(const odometry::SyncedSample&, odometry::Output&) override { return 0; }
  void addExternalPose(const odometry::SampleSync::PoseSample&) override {}
  void computeOutput(odometry::Output&, bool, double) override {}
  void setInitialPose(const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  bool getTime(double&) const override { return false; }
  bool startFailed() const override { return false; }
  double getImuToCameraTimeShift() const override { return 0.0; }
  Eigen::Vector3d getPosition() const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
  Eigen::MatrixXd getCovariance() const override { return Eigen::MatrixXd(); }
  int getFirstMapPointIndex() const override { return 0; }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    state.resize(0);
    covariance.resize(0, 0);
  }
};

odometry::VioPipeline::BackEndFactory idleBackEnds() {
  odometry::VioPipeline::BackEndFactory factory;
  factory.create = [](const odometry::Parameters&) { return std::make_unique<IdleBackEnd>(); };
  factory.createFrom = [](const odometry::Parameters&, std::unique_ptr<odometry::BackEnd>&) {
    return std::make_unique<IdleBackEnd>();
  };
  return factory;
}

// Two pinhole cameras of `width` x `height` pixels, 10 cm apart.
std::string calibration(int width, int height) {
  std::string cameras;
  for (int n = 0; n < 2; ++n) {
    cameras += util::format(
        R"(%s{"model": "pinhole", "focalLengthX": %f, "focalLengthY": %f, "principalPointX": %f,
            "principalPointY": %f, "imageWidth": %d, "imageHeight": %d,
            "imuToCamera": [[1, 0, 0, %f], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]})",
        n == 0 ? "" : ", ",
        0.8 * width,
        0.8 * width,
        width / 2.0,
        height / 2.0,
        width,
        height,
        -0.1 * n);
  }
  return "{\"cameras\": [" + cameras + "]}";
}

std::unique_ptr<quillmere::Vio> session(const std::string& yaml,
                                        int width,
                                        int height,
                                        const std::string& recordingFolder = "") {
  quillmere::Vio::Builder builder = quillmere::Vio::builder()
                                        .setCalibrationJSON(calibration(width, height))
                                        .setConfigurationYAML(yaml)
                                        .setRecordingFolder(recordingFolder);
  return api::buildSession(api::builderData(builder), idleBackEnds());
}

// A recording folder removed at the end of the benchmark.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/vio_bench_XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TemporaryFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole build sequence with default parameters, up to a running session, and its teardown.
void BM_InternalApiBuildDefault(benchmark::State& state) {
  const std::string calibrationText = calibration(640, 400);
  for (auto _ : state) {
    quillmere::Vio::Builder builder = quillmere::Vio::builder().setCalibrationJSON(calibrationText);
    benchmark::DoNotOptimize(api::buildSession(api::builderData(builder), idleBackEnds()));
  }
}
BENCHMARK(BM_InternalApiBuildDefault)->Unit(benchmark::kMillisecond);

// One addGyro and one addAcc call at 200 Hz sample times. Arg: 1 records into a folder.
void BM_InternalApiImuPair(benchmark::State& state) {
  TemporaryFolder folder;
  const std::unique_ptr<quillmere::Vio> vio =
      session("", 640, 400, state.range(0) != 0 ? folder.path() + "/rec" : "");
  double time = 0.0;
  for (auto _ : state) {
    time += 0.005;
    vio->addGyro(time, {0.01, -0.02, 0.03});
    vio->addAcc(time, {0.1, 0.2, 9.81});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternalApiImuPair)->Arg(0)->Arg(1);

// One frame input, mono (Args: 0, road) at 640 x 400 or stereo (1, road) at 1280 x 800; road 1
// is the prepared-image road (`useLegacyTracker`), 0 the frame-set road. Between frames, outside
// the timing, IMU samples let the odometry take the frames in (inline, on this thread).
void BM_InternalApiFrame(benchmark::State& state) {
  const bool stereo = state.range(0) != 0;
  const bool prepared = state.range(1) != 0;
  const int width = stereo ? 1280 : 640;
  const int height = stereo ? 800 : 400;
  // Inline processing: the odometry takes the frames in while the IMU samples are added.
  std::string yaml = "vioThread: false\n";
  yaml += prepared ? "useLegacyTracker: true\n" : "useLegacyTracker: false\n";
  if (!stereo) yaml += "useStereo: false\n";
  const std::unique_ptr<quillmere::Vio> vio = session(yaml, width, height);
  std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  double time = 0.0;
  int number = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 6; ++i) {
      time += 0.005;
      vio->addGyro(time, {0, 0, 0});
      vio->addAcc(time, {0, 0, 9.81});
    }
    state.ResumeTiming();
    if (stereo) {
      vio->addStereoFrame(width,
                          height,
                          pixels.data(),
                          pixels.data(),
                          quillmere::ColorFormat::GRAY,
                          number++,
                          time);
    } else {
      vio->addMonoFrame(width, height, pixels.data(), quillmere::ColorFormat::GRAY, number++, time);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternalApiFrame)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
