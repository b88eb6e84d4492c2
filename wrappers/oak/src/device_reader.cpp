#include "device_reader.hpp"

#include "api/vio.hpp"

#include "method_call.hpp"
#include "pipeline.hpp"
#include "plugin_error.hpp"
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

using Pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

constexpr int kGrayBytes = 1;
constexpr int kRgbBytes = 3;
constexpr int kDepthBytes = 2;  // 16-bit depth

constexpr std::uint32_t kInitialExposureMicroseconds = 1000;
constexpr std::uint32_t kInitialSensitivity = 800;  // ISO

const py::object* find(const std::map<std::string, py::object>& frames, const char* name) {
  const auto found = frames.find(name);
  return found == frames.end() ? nullptr : &found->second;
}

py::object message(const std::map<std::string, py::object>& frames, const char* name) {
  const py::object* found = find(frames, name);
  return found ? *found : py::object();
}

// A message the set must hold for the input the configuration calls for; a pipeline whose
// streams were replaced may not deliver it.
const py::object& required(const py::object& message, const char* label) {
  if (!message) throw pluginError(std::string("no ") + label + " image in the frame set");
  return message;
}

std::string sizeError(const char* label) {
  return std::string("unexpected dimensions in ") + label + " image";
}

}  // namespace

// Names of the attributes and methods read per message, made once.
struct DeviceReader::Names {
  py::str has{"has"};
  py::str get{"get"};
  py::str packets{"packets"};
  py::str acceleroMeter{"acceleroMeter"};
  py::str gyroscope{"gyroscope"};
  py::str x{"x"};
  py::str y{"y"};
  py::str z{"z"};
  py::str id{"id"};
  py::str position{"position"};
  py::str getTimestampDevice{"getTimestampDevice"};
  py::str getExposureTime{"getExposureTime"};
  py::str totalSeconds{"total_seconds"};
  py::str microseconds{"microseconds"};
  py::str getSensitivity{"getSensitivity"};
  py::str getWidth{"getWidth"};
  py::str getHeight{"getHeight"};
  py::str getData{"getData"};
};

ReaderDevice openReaderDevice(const Pipeline& pipeline,
                              const py::object& device,
                              const DeviceCalibration& calibration) {
  const Configuration& c = pipeline.configuration;
  ReaderDevice opened;
  opened.hooks = pipeline.hooks;
  opened.cameraControl = py::module_::import("depthai").attr("CameraControl")();
  opened.imageSize = c.useColor ? calibration.rgbSize : calibration.monoSize;
  opened.depthSize = calibration.monoSize;
  opened.depthScale = calibration.depthScale;
  // A RAE's streams differ in sequence numbers: group by time there.
  auto sync = internal::QueueSync::create(device, isRae(c) ? 0.01 : -1.0);
  if (pipeline.xoutPrimary.valid) sync->addQueue("primary", c.monoQueueSize, false);
  if (pipeline.xoutSecondary.valid) sync->addQueue("secondary", c.monoQueueSize, false);
  if (pipeline.xoutPrimaryScript.valid) sync->addQueue("primaryScript", c.monoQueueSize, true);
  if (pipeline.xoutSecondaryScript.valid) {
    sync->addQueue("secondaryScript", c.monoQueueSize, true);
  }
  if (pipeline.xoutDepth.valid) sync->addQueue("depth", c.depthQueueSize, false);
  if (pipeline.xoutFeatures.valid) sync->addFeatureQueue("trackedFeatures", c.depthQueueSize);
  opened.queueSync = std::move(sync);
  opened.imuQueue = getOutputQueue(device, "imu", c.imuQueueSize).queue;
  if (pipeline.xinControl.valid) opened.controlQueue = getInputQueue(device, "control");
  return opened;
}

DeviceReader::DeviceReader(const Configuration& configuration, ReaderDevice device)
    : configuration_(configuration),
      device_(std::move(device)),
      names_(std::make_unique<const Names>()) {}

DeviceReader::~DeviceReader() = default;

bool DeviceReader::pass(Vio& vio) {
  if (!callMethod(device_.imuQueue, names_->has).cast<bool>()) {
    return !configuration_.disableCameras && processFrames(vio);
  }
  feedImu(vio);
  if (!configuration_.disableCameras) processFrames(vio);
  return true;
}

void DeviceReader::feedImu(Vio& vio) {
  const Names& n = *names_;
  const py::object imuMessage = callMethod(device_.imuQueue, n.get);
  const py::object packets = imuMessage.attr(n.packets);
  callHook(device_.hooks.imu, imuMessage);
  struct Sample {
    double time;
    Vector3d value;
  };
  const auto read = [&](const py::handle& sample) {
    const py::object timestamp = callMethod(sample, n.getTimestampDevice);
    // The device reports single precision.
    return Sample{callMethod(timestamp, n.totalSeconds).cast<double>(),
                  {sample.attr(n.x).cast<float>(),
                   sample.attr(n.y).cast<float>(),
                   sample.attr(n.z).cast<float>()}};
  };
  for (const py::handle packet : packets) {
    const Sample acc = read(packet.attr(n.acceleroMeter));
    const Sample gyro = read(packet.attr(n.gyroscope));
    vio.addAcc(acc.time, acc.value);
    vio.addGyro(gyro.time, gyro.value);
  }
}

double DeviceReader::frameTime(const py::handle& message) const {
  const Names& n = *names_;
  const double timestamp =
      callMethod(callMethod(message, n.getTimestampDevice), n.totalSeconds).cast<double>();
  const double exposure =
      callMethod(callMethod(message, n.getExposureTime), n.totalSeconds).cast<double>();
  return timestamp - 0.5 * exposure;
}

void DeviceReader::callHook(const py::object& hook, const py::handle& message) const {
  if (hook) hook(message);
}

bool DeviceReader::processFrames(Vio& vio) {
  internal::QueueSync& sync = *device_.queueSync;
  if (!sync.poll() || !sync.isReady()) return false;
  const internal::QueueSync::SyncedSet set = sync.takeSynced();
  const py::object primary = message(set.frames, "primary");
  const py::object secondary = message(set.frames, "secondary");
  const py::object depth = message(set.frames, "depth");
  const py::object primaryScript = message(set.frames, "primaryScript");
  const py::object secondaryScript = message(set.frames, "secondaryScript");
  const auto trackedFeatures = set.trackedFeatures.find("trackedFeatures");
  const bool hasFeatures = trackedFeatures != set.trackedFeatures.end();
  const Configuration& c = configuration_;
  const Hooks& hooks = device_.hooks;

  double time = primary ? frameTime(primary) : -1.0;
  if (depth) {
    time = frameTime(depth);
    callHook(hooks.depth, depth);
  }
  if (primaryScript) callHook(c.useColor ? hooks.color : hooks.monoPrimary, primaryScript);
  if (secondaryScript) callHook(hooks.monoSecondary, secondaryScript);
  if (c.useVioAutoExposure) {
    const py::object& source = primary ? primary : primaryScript;
    if (source) {
      const Names& n = *names_;
      const auto sensitivity = callMethod(source, n.getSensitivity).cast<std::uint32_t>();
      const auto exposure =
          callMethod(source, n.getExposureTime).attr(n.microseconds).cast<std::uint32_t>();
      exposureHistory_.add(exposure, sensitivity, time);
    }
  }

  // The size-checked pixels of a message; the array keeps them alive through the Vio call.
  const auto pixels =
      [&](const py::object& frame, const char* label, const ImageSize& size, int bytesPerPixel) {
        const Names& n = *names_;
        if (callMethod(frame, n.getWidth).cast<int>() != size.width ||
            callMethod(frame, n.getHeight).cast<int>() != size.height) {
          throw pluginError(sizeError(label));
        }
        Pixels data = Pixels::ensure(callMethod(frame, n.getData));
        if (!data ||
            data.size() != static_cast<py::ssize_t>(size.width) * size.height * bytesPerPixel) {
          throw pluginError(sizeError(label));
        }
        return data;
      };
  const auto input = [&](auto&& call) {
    {
      py::gil_scoped_release release;
      call();
    }
    rethrowExposureError();
  };
  const ImageSize& imageSize = device_.imageSize;
  const ImageSize& depthSize = device_.depthSize;
  const ColorFormat cameraFormat = c.useColor ? ColorFormat::RGB : ColorFormat::GRAY;
  const int cameraBytes = c.useColor ? kRgbBytes : kGrayBytes;

  if (c.useStereo && !c.useFeatureTracker && c.useGrayDepth) {
    const Pixels depthImage = pixels(required(depth, "depth"), "depth", depthSize, kDepthBytes);
    const Pixels image =
        pixels(required(primary, "primary"), "primary stereo", imageSize, kGrayBytes);
    callHook(hooks.monoPrimary, primary);
    input([&] {
      vio.addFrameWithDepth(imageSize.width,
                            imageSize.height,
                            image.data(),
                            depthImage.data(),
                            ColorFormat::GRAY,
                            ColorFormat::GRAY16,
                            0,
                            time,
                            device_.depthScale);
    });
  } else if (c.useStereo && !c.useFeatureTracker) {
    const Pixels left =
        pixels(required(primary, "primary"), "primary stereo", imageSize, kGrayBytes);
    const Pixels right =
        pixels(required(secondary, "secondary"), "secondary stereo", imageSize, kGrayBytes);
    callHook(hooks.monoPrimary, primary);
    callHook(hooks.monoSecondary, secondary);
    input([&] {
      vio.addStereoFrame(
          imageSize.width, imageSize.height, left.data(), right.data(), ColorFormat::GRAY, 0, time);
    });
  } else if (!hasFeatures) {
    const Pixels image =
        pixels(required(primary, "primary"), "primary mono", imageSize, cameraBytes);
    callHook(c.useColor ? hooks.color : hooks.monoPrimary, primary);
    input([&] {
      vio.addMonoFrame(imageSize.width, imageSize.height, image.data(), cameraFormat, 0, time);
    });
  } else if (!c.useStereo) {
    callHook(hooks.trackedFeatures, trackedFeatures->second.message);
    readFeatures(trackedFeatures->second.trackedFeatures);
    const Names& n = *names_;
    const py::object& meta = required(primary, "primary");
    if (callMethod(meta, n.getWidth).cast<int>() != imageSize.width ||
        callMethod(meta, n.getHeight).cast<int>() != imageSize.height) {
      throw pluginError(sizeError("primary mono (meta)"));
    }
    if (primaryScript && callMethod(primaryScript, n.getWidth).cast<int>() > 0) {
      throw pluginError("Mono SLAM not supported here");
    }
    input([&] {
      vio.addMonoFeatures(
          imageSize.width, imageSize.height, features_.data(), features_.size(), 0, time);
    });
  } else if (c.useColor) {
    callHook(hooks.trackedFeatures, trackedFeatures->second.message);
    readFeatures(trackedFeatures->second.trackedFeatures);
    const py::object key = keyImage(primaryScript);
    const Pixels depthImage = pixels(required(depth, "depth"), "depth", depthSize, kDepthBytes);
    const Pixels keyPixels = key ? pixels(key, "primary key", imageSize, kRgbBytes) : Pixels();
    input([&] {
      vio.addMonoFeaturesWithDepthCamera(imageSize.width,
                                         imageSize.height,
                                         features_.data(),
                                         features_.size(),
                                         depthSize.width,
                                         depthSize.height,
                                         depthImage.data(),
                                         ColorFormat::GRAY16,
                                         key ? keyPixels.data() : nullptr,
                                         key ? ColorFormat::RGB : ColorFormat::NONE,
                                         0,
                                         time,
                                         device_.depthScale);
    });
  } else {
    callHook(hooks.trackedFeatures, trackedFeatures->second.message);
    readFeatures(trackedFeatures->second.trackedFeatures);
    const py::object primaryKey = keyImage(primaryScript);
    const Pixels depthImage = pixels(required(depth, "depth"), "depth", depthSize, kDepthBytes);
    const py::object secondaryKey = keyImage(secondaryScript);
    // Key images go to SLAM as a pair or not at all.
    const bool both = primaryKey && secondaryKey;
    const Pixels first = both ? pixels(primaryKey, "primary key", imageSize, kGrayBytes) : Pixels();
    const Pixels second =
        both ? pixels(secondaryKey, "secondary key", imageSize, kGrayBytes) : Pixels();
    input([&] {
      vio.addMonoFeaturesWithDepth(depthSize.width,
                                   depthSize.height,
                                   features_.data(),
                                   features_.size(),
                                   depthImage.data(),
                                   ColorFormat::GRAY16,
                                   both ? first.data() : nullptr,
                                   both ? second.data() : nullptr,
                                   both ? ColorFormat::GRAY : ColorFormat::NONE,
                                   0,
                                   time,
                                   device_.depthScale);
    });
  }
  return true;
}

void DeviceReader::readFeatures(const py::handle& trackedFeatures) {
  const Names& n = *names_;
  features_.clear();
  for (const py::handle feature : trackedFeatures) {
    const py::object position = feature.attr(n.position);
    features_.push_back({feature.attr(n.id).cast<std::int32_t>(),
                         position.attr(n.x).cast<float>(),
                         position.attr(n.y).cast<float>()});
  }
}

py::object DeviceReader::keyImage(const py::object& message) const {
  if (!message || callMethod(message, names_->getWidth).cast<int>() <= 0) return py::object();
  return message;
}

void DeviceReader::setInitialExposure() {
  device_.cameraControl.attr("setManualExposure")(kInitialExposureMicroseconds,
                                                  kInitialSensitivity);
  device_.controlQueue.queue.attr("send")(device_.cameraControl);
}

void DeviceReader::onAutoExposure(const AutoExposureOutput& output) {
  // Thrown by the reader once the Vio has returned, rather than through the Vio's frame input.
  try {
    sendExposure(output);
  } catch (...) {
    if (!exposureError_) exposureError_ = std::current_exception();
  }
}

void DeviceReader::sendExposure(const AutoExposureOutput& output) {
  py::gil_scoped_acquire lock;
  const std::optional<ExposureEntry> entry = exposureHistory_.take(output.time);
  if (!entry) {
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: Could not get exposure time and gain for image with "
                 "timestamp=%f\n",
                 output.time);
    return;
  }
  if (!device_.controlQueue.valid) return;
  const ManualExposure exposure = manualExposure(output, *entry);
  device_.cameraControl.attr("setManualExposure")(exposure.exposureMicroseconds,
                                                  exposure.sensitivity);
  device_.controlQueue.queue.attr("send")(device_.cameraControl);
}

void DeviceReader::rethrowExposureError() {
  if (!exposureError_) return;
  std::exception_ptr error = std::move(exposureError_);
  exposureError_ = nullptr;
  std::rethrow_exception(error);
}

}  // namespace quillmere::daiPlugin
