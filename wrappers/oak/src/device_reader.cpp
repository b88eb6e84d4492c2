/*
 * Carries messages from the device's queues into the Vio. Each pass takes at most one IMU message
 * and then at most one synchronised frame set, which is sorted by stream name, given a time and
 * passed on either as images or as tracked features. Frame calls run with the Python interpreter
 * lock released, while all other Python work here needs it held. The Vio's exposure requests come
 * back through a callback that looks up the recorded exposure of the frame and sends new settings
 * to the camera; an error there is stored and rethrown after the frame call returns.
 */
#include "wrappers/oak/src/device_reader.hpp"

#include "api/vio.hpp"

#include "wrappers/oak/src/method_call.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quillmere::daiPlugin {

// Names of the attributes and methods read per message, made once.
struct MessageNames {
  // The members are Python strings, so this struct must be created and destroyed with the
  // interpreter lock held.
  py::str has{"has"};
  py::str get{"get"};
  py::str packets{"packets"};
  // The capital M is depthai's own spelling of the attribute; a corrected spelling would not be
  // found.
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
  // On a Python timedelta this attribute is the part below one second, 0 to 999999, unlike
  // total_seconds, which covers the whole duration.
  py::str microseconds{"microseconds"};
  py::str getSensitivity{"getSensitivity"};
  py::str getWidth{"getWidth"};
  py::str getHeight{"getHeight"};
  py::str getData{"getData"};
};

namespace {

// Pixels as bytes, converted to a C-contiguous array when they are not one.
using Pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// Bytes per pixel, used to check buffer lengths: a 640 x 400 image has 256000 bytes in grey and
// 512000 as depth.
constexpr int kGrayBytes = 1;
constexpr int kRgbBytes = 3;
constexpr int kDepthBytes = 2;  // 16-bit depth

constexpr std::uint32_t kInitialExposureMicroseconds = 1000;
constexpr std::uint32_t kInitialSensitivity = 800;  // ISO

// The set's message of stream `name`, or null.
py::object message(const std::map<std::string, py::object>& frames, const char* name) {
  const auto found = frames.find(name);
  return found == frames.end() ? py::object() : found->second;
}

// A message the set must hold for the input the configuration calls for; a pipeline whose
// streams were replaced may not deliver it.
const py::object& required(const py::object& message, const char* label) {
  // Returns the reference it was given, so the argument has to outlive the use; callers pass
  // members of the current message set.
  if (!message) throw pluginError(std::string("no ") + label + " image in the frame set");
  return message;
}

std::string sizeError(const char* label) {
  return std::string("unexpected dimensions in ") + label + " image";
}

// Throws the size error naming `label` unless `frame` is `size`.
void checkSize(const MessageNames& n,
               const py::handle& frame,
               const char* label,
               const ImageSize& size) {
  if (callMethod(frame, n.getWidth).cast<int>() != size.width ||
      callMethod(frame, n.getHeight).cast<int>() != size.height) {
    throw pluginError(sizeError(label));
  }
}

// The pixels of `frame`, size-checked, bytes included; the array keeps them alive through the Vio
// call.
Pixels pixels(const MessageNames& n,
              const py::handle& frame,
              const char* label,
              const ImageSize& size,
              int bytesPerPixel) {
  checkSize(n, frame, label, size);
  // `ensure` returns a null array and clears the Python error when the data cannot be converted,
  // so that case ends in the size error below.
  Pixels data = Pixels::ensure(callMethod(frame, n.getData));
  // The array's elements are single bytes, so its element count is its byte count. Casting the
  // first factor makes the whole product use the wide signed type.
  if (!data || data.size() != static_cast<py::ssize_t>(size.width) * size.height * bytesPerPixel) {
    throw pluginError(sizeError(label));
  }
  return data;
}

}  // namespace

ReaderDevice openReaderDevice(const Pipeline& pipeline,
                              const py::object& device,
                              const DeviceCalibration& calibration) {
  const Configuration& c = pipeline.configuration;
  ReaderDevice opened;
  opened.hooks = pipeline.hooks;
  // One control object is kept and reused for each exposure command, rather than importing depthai
  // again per frame.
  opened.cameraControl = py::module_::import("depthai").attr("CameraControl")();
  // The tracked image has the colour size or the mono size, whereas depth is expected at mono size
  // either way. With 400p and colour tracking that means 640 x 360 images beside 640 x 400 depth.
  opened.imageSize = c.useColor ? calibration.rgbSize : calibration.monoSize;
  opened.depthSize = calibration.monoSize;
  opened.depthScale = calibration.depthScale;
  // RAE boards group by device time, within 10 ms.
  auto sync = internal::QueueSync::create(device, isRae(c) ? 0.01 : -1.0);
  // A queue is added only for a stream the pipeline has created. The names given here are the keys
  // processFrames looks up, so both places must change together.
  if (pipeline.xoutPrimary.valid) sync->addQueue("primary", c.monoQueueSize, false);
  if (pipeline.xoutSecondary.valid) sync->addQueue("secondary", c.monoQueueSize, false);
  if (pipeline.xoutPrimaryScript.valid) sync->addQueue("primaryScript", c.monoQueueSize, true);
  if (pipeline.xoutSecondaryScript.valid) {
    sync->addQueue("secondaryScript", c.monoQueueSize, true);
  }
  if (pipeline.xoutDepth.valid) sync->addQueue("depth", c.depthQueueSize, false);
  if (pipeline.xoutFeatures.valid) sync->addFeatureQueue("trackedFeatures", c.depthQueueSize);
  opened.queueSync = std::move(sync);
  // The IMU queue stays outside the synchroniser: its messages are consumed as they arrive and do
  // not wait for a frame set.
  opened.imuQueue = getOutputQueue(device, "imu", c.imuQueueSize).queue;
  // Without a control stream `controlQueue` keeps valid = false, which sendExposure tests before
  // sending.
  if (pipeline.xinControl.valid) opened.controlQueue = getInputQueue(device, "control");
  return opened;
}

// Creates the Python name strings, so construction needs the interpreter lock.
DeviceReader::DeviceReader(const Configuration& configuration, ReaderDevice device)
    : configuration_(configuration),
      device_(std::move(device)),
      names_(std::make_unique<const MessageNames>()) {}

// Defaulted here, where MessageNames is a complete type, as deleting it through a unique pointer
// requires.
DeviceReader::~DeviceReader() = default;

// Returns true when it consumed an IMU message or a frame set, so false means there was nothing to
// do. The caller must hold the interpreter lock.
bool DeviceReader::pass(Vio& vio) {
  // Asking `has` first means the later `get` finds a message waiting and need not block.
  if (!callMethod(device_.imuQueue, names_->has).cast<bool>()) {
    return !configuration_.disableCameras && processFrames(vio);
  }
  feedImu(vio);
  // The result is dropped because the IMU message alone already counts as work done.
  if (!configuration_.disableCameras) processFrames(vio);
  return true;
}

// One message can carry several packets, and each packet gives one accelerometer and one gyroscope
// sample with separate timestamps. The hook sees the whole message before any sample reaches the
// Vio. Unlike frames, samples are passed on with the interpreter lock still held.
void DeviceReader::feedImu(Vio& vio) {
  const MessageNames& n = *names_;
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

// Moves the device timestamp back by half the exposure time: 10.000 s with an exposure of 8 ms
// gives 9.996 s. Both values are Python durations converted to seconds.
double DeviceReader::frameTime(const py::handle& message) const {
  const MessageNames& n = *names_;
  const double timestamp =
      callMethod(callMethod(message, n.getTimestampDevice), n.totalSeconds).cast<double>();
  const double exposure =
      callMethod(callMethod(message, n.getExposureTime), n.totalSeconds).cast<double>();
  return timestamp - 0.5 * exposure;
}

void DeviceReader::callHook(const py::object& hook, const py::handle& message) const {
  // The test is for a null object. Python's None is not null and would be called, so an unset hook
  // has to be a null object. An exception from a hook leaves the pass.
  if (hook) hook(message);
}

bool DeviceReader::processFrames(Vio& vio) {
  internal::QueueSync& sync = *device_.queueSync;
  // isReady is asked only after poll has returned true. False tells pass() that no frame set was
  // consumed.
  if (!sync.poll() || !sync.isReady()) return false;
  // Must stay alive until the feed calls return, because `m.trackedFeatures` points into this set
  // instead of copying from it.
  const internal::QueueSync::SyncedSet set = sync.takeSynced();
  Messages m;
  m.primary = message(set.frames, "primary");
  m.secondary = message(set.frames, "secondary");
  m.depth = message(set.frames, "depth");
  m.primaryScript = message(set.frames, "primaryScript");
  m.secondaryScript = message(set.frames, "secondaryScript");
  const auto tracked = set.trackedFeatures.find("trackedFeatures");
  if (tracked != set.trackedFeatures.end()) m.trackedFeatures = &tracked->second;
  const Configuration& c = configuration_;
  const Hooks& hooks = device_.hooks;

  // The -1 is a placeholder. It does not reach a Vio frame call, since every feed path first
  // requires the primary or the depth message, and either one sets a real time.
  m.time = m.primary ? frameTime(m.primary) : -1.0;
  if (m.depth) {
    // When a depth image is present its time replaces the primary's, for the Vio call as well as
    // for the exposure history.
    m.time = frameTime(m.depth);
    callHook(hooks.depth, m.depth);
  }
  if (m.primaryScript) callHook(c.useColor ? hooks.color : hooks.monoPrimary, m.primaryScript);
  if (m.secondaryScript) callHook(hooks.monoSecondary, m.secondaryScript);
  if (c.useVioAutoExposure) {
    // The script stream stands in when the set has no primary message; with neither, no exposure
    // is recorded for this set.
    const py::object& source = m.primary ? m.primary : m.primaryScript;
    if (source) {
      const MessageNames& n = *names_;
      const auto sensitivity = callMethod(source, n.getSensitivity).cast<std::uint32_t>();
      const auto exposure =
          callMethod(source, n.getExposureTime).attr(n.microseconds).cast<std::uint32_t>();
      // Recorded before the frame is fed, because the Vio may request a new exposure during that
      // very call and sendExposure then looks this entry up by time. The time has to be the same
      // value the Vio receives.
      exposureHistory_.add(exposure, sensitivity, m.time);
    }
  }
  // Stereo images go in as such even beside a tracked-features stream.
  if (m.trackedFeatures && !(c.useStereo && !c.useFeatureTracker)) {
    feedFeatures(vio, m);
  } else {
    feedImages(vio, m);
  }
  return true;
}

// Chooses by configuration between grey plus depth, a stereo pair and a single image. In each case
// the buffers are checked before a hook runs, so a message of the wrong size reaches neither the
// image hooks here nor the Vio.
void DeviceReader::feedImages(Vio& vio, const Messages& m) {
  const Configuration& c = configuration_;
  const Hooks& hooks = device_.hooks;
  const ImageSize& size = device_.imageSize;
  if (c.useStereo && !c.useFeatureTracker && c.useGrayDepth) {
    const Pixels depth =
        pixels(*names_, required(m.depth, "depth"), "depth", device_.depthSize, kDepthBytes);
    const Pixels image =
        pixels(*names_, required(m.primary, "primary"), "primary stereo", size, kGrayBytes);
    callHook(hooks.monoPrimary, m.primary);
    input([&] {
      vio.addFrameWithDepth(size.width,
                            size.height,
                            image.data(),
                            depth.data(),
                            ColorFormat::GRAY,
                            ColorFormat::GRAY16,
                            0,
                            m.time,
                            device_.depthScale);
    });
  } else if (c.useStereo && !c.useFeatureTracker) {
    const Pixels left =
        pixels(*names_, required(m.primary, "primary"), "primary stereo", size, kGrayBytes);
    const Pixels right =
        pixels(*names_, required(m.secondary, "secondary"), "secondary stereo", size, kGrayBytes);
    callHook(hooks.monoPrimary, m.primary);
    callHook(hooks.monoSecondary, m.secondary);
    input([&] {
      vio.addStereoFrame(
          size.width, size.height, left.data(), right.data(), ColorFormat::GRAY, 0, m.time);
    });
  } else {
    // A tracked colour image of 640 x 360 must hold 691200 bytes, three per pixel; grey needs a
    // third of that.
    const Pixels image = pixels(*names_,
                                required(m.primary, "primary"),
                                "primary mono",
                                size,
                                c.useColor ? kRgbBytes : kGrayBytes);
    callHook(c.useColor ? hooks.color : hooks.monoPrimary, m.primary);
    input([&] {
      vio.addMonoFrame(size.width,
                       size.height,
                       image.data(),
                       c.useColor ? ColorFormat::RGB : ColorFormat::GRAY,
                       0,
                       m.time);
    });
  }
}

// Passes features in place of the tracked image. Monocular needs just the features, while the two
// stereo forms also require a depth image and can add key images for SLAM. The hook gets the raw
// message before the features are unpacked.
void DeviceReader::feedFeatures(Vio& vio, const Messages& m) {
  const Configuration& c = configuration_;
  const ImageSize& size = device_.imageSize;
  const ImageSize& depthSize = device_.depthSize;
  callHook(device_.hooks.trackedFeatures, m.trackedFeatures->message);
  readFeatures(m.trackedFeatures->trackedFeatures);
  const py::object primaryKey = keyImage(m.primaryScript);
  if (!c.useStereo) {
    // The primary stream carries the tracked image's metadata only.
    checkSize(*names_, required(m.primary, "primary"), "primary mono (meta)", size);
    // The monocular feature call has no parameter for a key image, so one arriving here is refused
    // rather than silently dropped.
    if (primaryKey) throw pluginError("Mono SLAM not supported here");
    input([&] {
      vio.addMonoFeatures(size.width, size.height, features_.data(), features_.size(), 0, m.time);
    });
  } else if (c.useColor) {
    const Pixels depth =
        pixels(*names_, required(m.depth, "depth"), "depth", depthSize, kDepthBytes);
    // An absent key image gives an empty array, which the call below turns into a null pointer
    // with format NONE.
    const Pixels key =
        primaryKey ? pixels(*names_, primaryKey, "primary key", size, kRgbBytes) : Pixels();
    // This call takes two sizes because the colour image and the depth image differ, for example
    // 640 x 360 against 640 x 400.
    input([&] {
      vio.addMonoFeaturesWithDepthCamera(size.width,
                                         size.height,
                                         features_.data(),
                                         features_.size(),
                                         depthSize.width,
                                         depthSize.height,
                                         depth.data(),
                                         ColorFormat::GRAY16,
                                         primaryKey ? key.data() : nullptr,
                                         primaryKey ? ColorFormat::RGB : ColorFormat::NONE,
                                         0,
                                         m.time,
                                         device_.depthScale);
    });
  } else {
    const Pixels depth =
        pixels(*names_, required(m.depth, "depth"), "depth", depthSize, kDepthBytes);
    const py::object secondaryKey = keyImage(m.secondaryScript);
    // Key images go to SLAM as a pair or not at all.
    const bool both = primaryKey && secondaryKey;
    const Pixels first =
        both ? pixels(*names_, primaryKey, "primary key", size, kGrayBytes) : Pixels();
    const Pixels second =
        both ? pixels(*names_, secondaryKey, "secondary key", size, kGrayBytes) : Pixels();
    // One size is enough here: without colour tracking openReaderDevice gives the tracked image
    // and the depth image the same mono size.
    input([&] {
      vio.addMonoFeaturesWithDepth(depthSize.width,
                                   depthSize.height,
                                   features_.data(),
                                   features_.size(),
                                   depth.data(),
                                   ColorFormat::GRAY16,
                                   both ? first.data() : nullptr,
                                   both ? second.data() : nullptr,
                                   both ? ColorFormat::GRAY : ColorFormat::NONE,
                                   0,
                                   m.time,
                                   device_.depthScale);
    });
  }
}

// Runs one Vio frame call without the interpreter lock, so other Python threads can proceed and
// the exposure callback can take the lock. The call may read buffers through pointers but must not
// create or release Python references.
template <typename Call>
void DeviceReader::input(const Call& call) {
  {
    py::gil_scoped_release release;
    call();
  }
  // Placed after the inner scope, so the lock is held again when a stored Python error is
  // rethrown. If the Vio call itself throws, this is skipped and a stored error waits for the next
  // frame.
  rethrowExposureError();
}

// Refills the member buffer, whose pointer goes to the Vio, so its contents last until the next
// features message.
void DeviceReader::readFeatures(const py::handle& trackedFeatures) {
  const MessageNames& n = *names_;
  features_.clear();
  for (const py::handle feature : trackedFeatures) {
    const py::object position = feature.attr(n.position);
    features_.push_back({feature.attr(n.id).cast<std::int32_t>(),
                         position.attr(n.x).cast<float>(),
                         position.attr(n.y).cast<float>()});
  }
}

// A message without a positive width counts as no key image. Callers therefore need only test the
// returned object for null.
py::object DeviceReader::keyImage(const py::object& message) const {
  if (!message || callMethod(message, names_->getWidth).cast<int>() <= 0) return py::object();
  return message;
}

// Gives the camera a fixed starting point of 1 ms at ISO 800. The control queue is used without a
// check, so call this only when the pipeline has a control stream, and with the interpreter lock
// held.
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
    // Keeps the first error until it is rethrown and drops later ones, so the report shows where
    // the trouble began.
    if (!exposureError_) exposureError_ = std::current_exception();
  }
}

void DeviceReader::sendExposure(const AutoExposureOutput& output) {
  // Needed because the frame input released the lock before calling the Vio. It is taken before
  // anything else, so the whole body, early returns included, runs under it.
  py::gil_scoped_acquire lock;
  // Fetches the exposure and sensitivity the frame was taken with, since the new setting is
  // computed from them. Without an entry there is no base to adjust, so the camera keeps its
  // current setting.
  const std::optional<ExposureEntry> entry = exposureHistory_.take(output.time);
  if (!entry) {
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: Could not get exposure time and gain for image with "
                 "timestamp=%f\n",
                 output.time);
    return;
  }
  // Tested after the history lookup, so the warning about an unknown time appears even when there
  // is no control stream.
  if (!device_.controlQueue.valid) return;
  const ManualExposure exposure = manualExposure(output, *entry);
  device_.cameraControl.attr("setManualExposure")(exposure.exposureMicroseconds,
                                                  exposure.sensitivity);
  device_.controlQueue.queue.attr("send")(device_.cameraControl);
}

void DeviceReader::rethrowExposureError() {
  if (!exposureError_) return;
  // The member is cleared before the throw, so one failure is reported once and the next frame
  // starts without it.
  std::exception_ptr error = std::move(exposureError_);
  exposureError_ = nullptr;
  std::rethrow_exception(error);
}

}  // namespace quillmere::daiPlugin
