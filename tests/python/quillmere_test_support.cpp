// Native helpers for the Python tests: Python cannot construct outputs, bitmaps or frames, so this
// second extension module makes them (as the engine's types or as small test implementations of
// the public interfaces) and hands them over through the types that `quillmere` registered. It
// also drives callbacks from a native delivery thread, serves the simulator's data, binds the
// session, which the module itself does not offer, and starts OAK plug-in sessions over a fake
// VIO.

#include "api/builder_data.hpp"
#include "api/gnss_vio_output.hpp"
#include "api/output_processor.hpp"
#include "api/types.hpp"
#include "api/vio.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "replay/stub_session.hpp"
#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/wgs_to_local_converter.hpp"

#include "mapping_records.hpp"
#include "python/bitmap.hpp"
#include "python/callback.hpp"
#include "python/conversions.hpp"
#include "python/interpreter_version.hpp"
#include "support/simulator.hpp"
#include "vio_binding.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"
#include <opencv2/core.hpp>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quillmere::ColorFormat;

// Byte i of the packed pixel rows; the tests rebuild the same sequence with numpy.
std::uint8_t patternByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + 3) % 256);
}

// Fills the first `rowBytes` of every row of `mat` with the pattern (counted over packed rows)
// and the rest of the row's stride with 0xEE, which must never reach an array.
void fillPattern(cv::Mat& mat, std::size_t rowBytes) {
  const std::size_t stride = mat.step[0];
  for (int row = 0; row < mat.rows; ++row) {
    std::uint8_t* rowStart = mat.data + row * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      rowStart[i] = i < rowBytes ? patternByte(row * rowBytes + i) : 0xEE;
    }
  }
}

std::shared_ptr<quillmere::Bitmap> makeBitmap(int width,
                                              int height,
                                              int formatCode,
                                              int paddingPixels) {
  const auto format = static_cast<ColorFormat>(formatCode);
  // A wider matrix cut to `width` columns: rows then carry padding, as a cropped view does.
  std::unique_ptr<util::Bitmap> wide =
      util::Bitmap::createZeroed(width + paddingPixels, height, format);
  cv::Mat& wideMat = wide->asMat();
  fillPattern(wideMat, width * wideMat.elemSize());
  if (paddingPixels == 0) return wide;
  const cv::Mat cropped = wideMat(cv::Rect(0, 0, width, height));
  return util::Bitmap::fromOpenCV(cropped);
}

// A public bitmap that is not the engine's: packed rows of `bytesPerPixel` and whatever colour
// format code it is told to report.
class PackedBitmap final : public quillmere::Bitmap {
 public:
  PackedBitmap(int width, int height, int formatCode, int bytesPerPixel)
      : width_(width),
        height_(height),
        format_(static_cast<ColorFormat>(formatCode)),
        pixels_(static_cast<std::size_t>(width) * height * bytesPerPixel) {
    for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = patternByte(i);
  }

  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  ColorFormat getColorFormat() const override { return format_; }
  const std::uint8_t* getData() const override { return pixels_.data(); }
  std::uint8_t* getData() override { return pixels_.data(); }

 private:
  const int width_;
  const int height_;
  const ColorFormat format_;
  std::vector<std::uint8_t> pixels_;
};

quillmere::Matrix4 translation(double x, double y, double z) {
  return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

std::shared_ptr<const quillmere::Camera> pinholeCamera() {
  return quillmere::Camera::buildPinhole({{{400, 0, 320}, {0, 410, 240}, {0, 0, 1}}}, 640, 480);
}

// An output as the session makes one: it owns its camera data, which its GNSS output only
// refers to.
class TestOutput final : public quillmere::VioOutput {
 public:
  std::shared_ptr<const api::OutputCameras> cameras;
  std::string json;

  quillmere::CameraPose getCameraPose(std::int32_t cameraId) const override {
    return cameras->cameraPose(cameraId, pose);
  }
  std::string asJson() const override { return json; }
};

quillmere::Pose makePose(double time, double x, double y, double z) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = {x, y, z};
  pose.orientation = {0.0, 0.0, 0.0, 1.0};
  return pose;
}

// Pose (1, 2, 3) at 1.5 s, unrotated; camera 0 sits 0.25 m along the output frame's x axis.
// Covariance entries are 10·row + column + 1 (position) and their negatives (velocity).
std::shared_ptr<quillmere::VioOutput> makeOutput(int trailLength,
                                                 bool withGnss,
                                                 const std::string& json) {
  auto output = std::make_shared<TestOutput>();
  output->status = quillmere::TrackingStatus::TRACKING;
  output->pose = makePose(1.5, 1.0, 2.0, 3.0);
  output->velocity = {0.5, -0.5, 0.25};
  output->angularVelocity = {0.0, 0.0, 0.1};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      output->positionCovariance[row][column] = 10.0 * row + column + 1.0;
      output->velocityCovariance[row][column] = -(10.0 * row + column + 1.0);
    }
  }
  for (int i = 0; i < trailLength; ++i) output->poseTrail.push_back(makePose(i, i, 0.0, 0.0));
  output->tag = 7;
  output->json = json;
  auto cameras = std::make_shared<api::OutputCameras>();
  cameras->cameraToOutput = {translation(0.25, 0.0, 0.0)};
  cameras->cameras = {pinholeCamera()};
  output->cameras = cameras;
  if (withGnss) {
    const std::unique_ptr<util::WgsToLocalConverter> converter =
        util::WgsToLocalConverter::create();
    quillmere::WgsCoordinates origin;
    origin.latitude = 60.0;
    origin.longitude = 25.0;
    origin.altitude = 10.0;
    converter->toLocal(origin, 1.0, -1.0);
    Eigen::Matrix3d positionCovariance;
    positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;  // row-major in the public record
    output->globalPose = api::createGnssVioOutput(cameras,
                                                  output->pose,
                                                  Eigen::Vector3d(0.5, -0.5, 0.25),
                                                  positionCovariance,
                                                  -positionCovariance,
                                                  *converter);
  }
  return output;
}

std::shared_ptr<quillmere::Frame> makeFrame(bool withImage) {
  auto frame = std::make_shared<quillmere::Frame>();
  frame->index = 1;
  frame->cameraPose = {makePose(2.0, 0.0, 1.0, 0.0), pinholeCamera()};
  if (withImage) frame->image = util::Bitmap::createZeroed(4, 3, ColorFormat::GRAY);
  return frame;
}

// Hands `outputs` to an output processor, whose own delivery thread calls `callback` with each,
// and returns how many calls came back once all have. The interpreter lock is released meanwhile,
// as the engine's threads run without it.
std::size_t deliverOnOutputThread(
    api::OutputCallback callback,
    const std::vector<std::shared_ptr<quillmere::VioOutput>>& outputs) {
  const api::OutputCallback reporting =
      bindings::reportingCallbackErrors(std::move(callback), "output callback");
  std::mutex mutex;
  std::condition_variable returnedChanged;
  std::size_t returned = 0;
  {
    py::gil_scoped_release release;
    const std::unique_ptr<api::OutputProcessor> processor =
        api::createOutputProcessor(outputs.size(), 1, false, false);
    processor->setOutputCallback([&](std::shared_ptr<const quillmere::VioOutput> output) {
      reporting(std::move(output));
      std::lock_guard<std::mutex> lock(mutex);
      ++returned;
      returnedChanged.notify_all();
    });
    for (const auto& output : outputs) processor->addOutput(output);
    std::unique_lock<std::mutex> lock(mutex);
    returnedChanged.wait(lock, [&] { return returned == outputs.size(); });
  }
  return returned;
}

// A back end that answers every frame at once with a tracking output at the frame's time, placed
// at (time, 0, 0) and unrotated, so that session tests need no odometry.
class ScriptedBackEnd final : public odometry::BackEnd {
 public:
  void clearImuBiasCovariance() override {}
  void conditionOnLastPose() override {}
  void setDebugVisualizer(std::shared_ptr<odometry::DebugVisualizer>) override {}
  std::string statusText() const override { return "scripted"; }

  int processSample(const odometry::SyncedSample& sample, odometry::Output& output) override {
    if (!sample.frameSet) return 0;
    time_ = sample.frameSet->time;
    computeOutput(output, false, time_);
    return 1;
  }

  void addExternalPose(const odometry::SampleSync::PoseSample&) override {}

  void computeOutput(odometry::Output& output, bool, double time) override {
    output.time = time;
    output.status = 2;
    output.position = Eigen::Vector3d(time, 0.0, 0.0);
    output.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  }

  void setInitialPose(const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  bool getTime(double& time) const override {
    time = time_;
    return time_ >= 0.0;
  }
  bool startFailed() const override { return false; }
  double getImuToCameraTimeShift() const override { return 0.0; }
  Eigen::Vector3d getPosition() const override { return Eigen::Vector3d(time_, 0.0, 0.0); }
  Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(1.0, 0.0, 0.0, 0.0); }
  Eigen::MatrixXd getCovariance() const override { return Eigen::MatrixXd(); }
  int getFirstMapPointIndex() const override { return 0; }
  void getCoordinateTransformerState(Eigen::VectorXd& state,
                                     Eigen::MatrixXd& covariance) const override {
    state.resize(0);
    covariance.resize(0, 0);
  }

 private:
  double time_ = -1.0;
};

// What Vio::Builder::build makes of `builder`'s settings, over the scripted back end.
bindings::VioHolder buildScriptedVio(const quillmere::Vio::Builder& builder) {
  odometry::VioPipeline::BackEndFactory factory;
  factory.create = [](const odometry::Parameters&) { return std::make_unique<ScriptedBackEnd>(); };
  factory.createFrom = [](const odometry::Parameters&, std::unique_ptr<odometry::BackEnd>&) {
    return std::make_unique<ScriptedBackEnd>();
  };
  return bindings::VioHolder(
      api::buildSession(api::builderData(builder), std::move(factory)).release());
}

}  // namespace

PYBIND11_MODULE(quillmere_test_support, module) {
  // The records below cross as the types `quillmere` registers.
  py::module_::import("quillmere");

  module.def("interpreterVersionMatches", &bindings::interpreterVersionMatches);
  module.def("makeBitmap",
             &makeBitmap,
             py::arg("width"),
             py::arg("height"),
             py::arg("formatCode"),
             py::arg("paddingPixels") = 0);
  module.def("makeEmptyBitmap",
             []() -> std::shared_ptr<quillmere::Bitmap> { return util::Bitmap::createEmpty(); });
  module.def(
      "makePackedBitmap",
      [](int width, int height, int formatCode, int bytesPerPixel)
          -> std::shared_ptr<quillmere::Bitmap> {
        return std::make_shared<PackedBitmap>(width, height, formatCode, bytesPerPixel);
      },
      py::arg("width"),
      py::arg("height"),
      py::arg("formatCode"),
      py::arg("bytesPerPixel"));
  module.def("makeOutput",
             &makeOutput,
             py::arg("trailLength") = 2,
             py::arg("withGnss") = false,
             py::arg("json") = std::string("{}"));
  module.def("makeFrame", &makeFrame, py::arg("withImage"));
  // The key-frame ids of the map file at `path`, ascending; RuntimeError when it cannot be read.
  module.def("mapFileKeyFrameIds", [](const std::string& path) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::readBinaryMap(*map, path);
    std::vector<std::int64_t> ids;
    for (const auto& [id, keyFrame] : map->keyFrames()) ids.push_back(id);
    return ids;
  });
  module.def("nativeProjection",
             [](const quillmere::Camera& camera, double nearClip, double farClip) {
               return bindings::matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
             });
  module.def("deliverOnOutputThread", &deliverOnOutputThread);
  bindings::bindVio(module);
  testsupport::bindMappingRecords(module);
  module.def("buildScriptedVio", &buildScriptedVio);
  // A session whose Vio is the recording stub: it answers each trigger at once, on the calling
  // thread, with an output carrying the trigger's time and tag, and each frame input likewise.
  // `onBuild`, when given, is called as the Vio is made, with what the builder holds.
  module.def(
      "startStubSession",
      [](const quillmere::daiPlugin::Pipeline& pipeline,
         py::object device,
         const py::object& onBuild) {
        return quillmere::daiPlugin::startSession(
            pipeline, std::move(device), [&](quillmere::Vio::Builder& builder) {
              if (!onBuild.is_none()) {
                const api::BuilderData& data = api::builderData(builder);
                py::dict settings;
                settings["configurationYAML"] = data.configurationYAML;
                settings["recordingFolder"] = data.recordingFolder;
                settings["recordingOnly"] = data.recordingOnly;
                settings["scaledImageWidth"] = data.scaledImageWidth;
                settings["mapperCallback"] = static_cast<bool>(data.mapperCallback);
                settings["autoExposureCallback"] = static_cast<bool>(data.autoExposureCallback);
                onBuild(settings);
              }
              return std::make_unique<replay_test::StubSession>(
                  std::make_shared<replay_test::SessionLog>());
            });
      },
      py::arg("pipeline"),
      py::arg("device"),
      py::arg("onBuild") = py::none());

  py::class_<sim::Simulator>(module, "Simulator")
      .def(py::init([](double duration, int imageWidth, int imageHeight, bool rectifiedPair) {
             sim::SimulatorSettings settings;
             settings.duration = duration;
             settings.imageWidth = imageWidth;
             settings.imageHeight = imageHeight;
             settings.rectifiedPair = rectifiedPair;
             return sim::buildSimulator(settings);
           }),
           py::arg("duration"),
           py::arg("imageWidth") = 640,
           py::arg("imageHeight") = 480,
           py::arg("rectifiedPair") = false)
      .def("calibrationJson", &sim::Simulator::calibrationJson)
      // One row per sample: time, gyroscope x y z, accelerometer x y z.
      .def("imuSamples",
           [](const sim::Simulator& simulator) {
             const std::vector<sim::ImuSample>& samples = simulator.imuSamples();
             py::array_t<double> array({static_cast<py::ssize_t>(samples.size()), py::ssize_t{7}});
             auto rows = array.mutable_unchecked<2>();
             for (std::size_t i = 0; i < samples.size(); ++i) {
               const sim::ImuSample& sample = samples[i];
               const double values[7] = {sample.time,
                                         sample.gyro.x(),
                                         sample.gyro.y(),
                                         sample.gyro.z(),
                                         sample.acc.x(),
                                         sample.acc.y(),
                                         sample.acc.z()};
               for (int j = 0; j < 7; ++j) rows(i, j) = values[j];
             }
             return array;
           })
      .def("frameCount", &sim::Simulator::frameCount)
      .def("travelledDistance", &sim::Simulator::travelledDistance)
      // The IMU's true position at `time` as (x, y, z), metres in the simulator's world.
      .def("truePosition",
           [](const sim::Simulator& simulator, double time) {
             const Eigen::Vector3d position = simulator.stateAt(time).position;
             return std::array<double, 3>{position.x(), position.y(), position.z()};
           })
      .def("frameTime", &sim::Simulator::frameTime)
      // Camera `camera`'s true position at frame `frameIndex` as (x, y, z).
      .def("trueCameraPosition",
           [](const sim::Simulator& simulator, std::size_t frameIndex, int camera) {
             const Eigen::Vector3d position =
                 sim::worldFromCamera(simulator, frameIndex, camera).topRightCorner<3, 1>();
             return std::array<double, 3>{position.x(), position.y(), position.z()};
           })
      .def("image", [](const sim::Simulator& simulator, std::size_t frameIndex, int cameraIndex) {
        return bindings::bitmapToArray(*simulator.renderImage(frameIndex, cameraIndex));
      });
}
