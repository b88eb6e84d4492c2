#include "wrappers/oak/src/session.hpp"

#include "api/output_conversion.hpp"
#include "api/type_convert.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/device_reader.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include "wrappers/oak/src/usb_speed.hpp"
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

// The queue is bounded so that a reader that stops reading does not fill the memory.
constexpr std::size_t kMaxQueuedOutputs = 32;
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

// Raises `error` on a thread that holds the interpreter lock. A Python error is raised anew each
// time with its own type, value and traceback.
[[noreturn]] void raise(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set& pythonError) {
    PyErr_Restore(pythonError.type().inc_ref().ptr(),
                  pythonError.value().inc_ref().ptr(),
                  pythonError.trace().inc_ref().ptr());
    throw py::error_already_set();
  }
}

// Reports an error that nobody raised, with the interpreter lock held.
void report(const std::exception_ptr& error) {
  try {
    raise(error);
  } catch (py::error_already_set& pythonError) {
    pythonError.discard_as_unraisable("quillmere.depthai.Session reader thread");
  } catch (const std::exception& other) {
    std::fprintf(stderr, "Quillmere SDK: WARN: session reader stopped: %s\n", other.what());
  } catch (...) {
    std::fprintf(stderr, "Quillmere SDK: WARN: session reader stopped by an unknown error\n");
  }
}

class SessionImpl final : public Session {
 public:
  // The steps that start nothing: calibration, device queues and the reader's state.
  SessionImpl(const Pipeline& pipeline, const py::object& device)
      : configuration_(pipeline.configuration),
        calibration_(readDeviceCalibration(configuration_, pipeline.imuToCameraLeft, device)),
        rgbToPrimary_(calibration_.rgbToPrimary),
        rgbCamera_(Camera::buildPinhole(
            calibration_.rgbIntrinsics, calibration_.rgbSize.width, calibration_.rgbSize.height)),
        reader_(std::make_unique<DeviceReader>(configuration_,
                                               openReaderDevice(pipeline, device, calibration_))) {}

  // The steps that start the Vio and the reader thread. On failure nothing keeps running.
  void start(const Pipeline& pipeline, const py::object& device, const VioFactory& factory) {
    checkUsbSpeed(device, configuration_);
    const Configuration& c = configuration_;
    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.quillmereConfigurationYAML)
                               .setCalibrationJSONScaled(calibration_.calibrationJson,
                                                         reader_->imageSize().width,
                                                         reader_->imageSize().height)
                               .setRecordingFolder(c.recordingFolder)
                               .setRecordingOnly(c.recordingOnly || c.disableCameras);
    if (pipeline.mapperCallback) builder.setMapperCallback(pipeline.mapperCallback);
    try {
      // Without the camera-control stream (disableCameras) there is nothing to steer.
      if (c.useVioAutoExposure && reader_->controlsExposure()) {
        reader_->setInitialExposure();
        DeviceReader* reader = reader_.get();
        builder.setAutoExposureCallback(
            [reader](const AutoExposureOutput& output) { reader->onAutoExposure(output); });
      }
      vio_ = factory(builder);
      QUILLMERE_CHECK(vio_ != nullptr);
      vio_->setOutputCallback(
          [this](std::shared_ptr<const VioOutput> output) { onOutput(std::move(output)); });
      checkUsbSpeed(device, configuration_);
    } catch (...) {
      destroyVio();
      throw;
    }
    closing_ = false;
    readerThread_ = std::thread(&SessionImpl::readerLoop, this);
  }

  ~SessionImpl() override {
    if (vio_ || readerThread_.joinable()) stop();  // not closed
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      if (!readerErrorRaised_) error = readerError_;
    }
    if (error) report(error);
  }

  bool hasOutput() override {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return !outputs_.empty() || (readerError_ && !stopped_);
  }

  std::shared_ptr<const VioOutput> getOutput() override {
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      if (!outputs_.empty()) return takeOldest();
      if (stopped_ || !readerError_) return nullptr;
      error = readerError_;
      readerErrorRaised_ = true;
    }
    raise(error);
  }

  std::shared_ptr<const VioOutput> waitForOutput() override {
    std::shared_ptr<const VioOutput> output;
    std::exception_ptr error;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(outputMutex_);
      while (!stopped_) {
        if (!outputs_.empty()) {
          output = takeOldest();
          break;
        }
        if (readerError_) {
          error = readerError_;
          readerErrorRaised_ = true;
          break;
        }
        outputCondition_.wait(lock);
      }
    }
    if (closing_) throw pluginError("terminated during waitForOutput (not safe)");
    if (error) raise(error);
    return output;
  }

  bool work() override { throw pluginError("Session::work() is DEPRECATED"); }

  void addTrigger(double time, int tag) override { openVio().addTrigger(time, tag); }

  void addAbsolutePose(const Pose& pose,
                       const Matrix3& positionCovariance,
                       double orientationVariance) override {
    openVio().addAbsolutePose(pose, positionCovariance, orientationVariance);
  }

  void addGnss(double time,
               const WgsCoordinates& coordinates,
               const Matrix3& enuPositionCovariance) override {
    openVio().addGnss(time, coordinates, enuPositionCovariance);
  }

  CameraPose getRgbCameraPose(const VioOutput& output) override {
    const CameraPose primary = output.getCameraPose(0);
    // Colour camera to world = primary camera to world · colour camera to primary camera.
    const Eigen::Matrix4d rgbToWorld =
        api::toEigen(primary.pose.asMatrix()) * api::toEigen(rgbToPrimary_);
    return {Pose::fromMatrix(output.pose.time, api::toMatrix4(rgbToWorld)), rgbCamera_};
  }

  void close() override {
    stop();
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      if (!readerErrorRaised_) error = readerError_;
      readerErrorRaised_ = true;
    }
    if (error) raise(error);
  }

 private:
  // Called with outputMutex_ held and outputs_ not empty.
  std::shared_ptr<const VioOutput> takeOldest() {
    std::shared_ptr<const VioOutput> output = std::move(outputs_.front());
    outputs_.pop_front();
    return output;
  }

  Vio& openVio() {
    if (!vio_) throw pluginError("session is closed");
    return *vio_;
  }

  // On the Vio's delivery thread: takes only the output mutex, never the interpreter lock.
  // Python keeps outputs as long as it likes, so it gets copies of its own: a caller holding
  // outputs never makes the Vio's pool run dry and drop later ones.
  void onOutput(std::shared_ptr<const VioOutput> pooled) {
    std::shared_ptr<const VioOutput> output = api::unpooledOutput(std::move(pooled));
    std::shared_ptr<const VioOutput> dropped;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      if (stopped_) return;
      if (outputs_.size() >= kMaxQueuedOutputs) {
        dropped = takeOldest();
        std::fprintf(stderr,
                     "Quillmere SDK: WARN: Discarding output! You are not reading outputs fast "
                     "enough.\n");
      }
      outputs_.push_back(std::move(output));
    }
    outputCondition_.notify_one();
  }

  // The reader thread. It holds the interpreter lock for each whole pass but for the Vio's frame
  // inputs, and between passes lets other threads in.
  void readerLoop() {
    util::setThreadName("oak-reader");
    try {
      py::gil_scoped_acquire lock;  // also the thread's Python state, kept for its life
      while (!closing_) {
        const bool busy = reader_->pass(*vio_);
        py::gil_scoped_release release;
        if (!busy) std::this_thread::sleep_for(kIdleSleep);
      }
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter ending the thread at its exit
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(outputMutex_);
        readerError_ = std::current_exception();
      }
      outputCondition_.notify_all();
    }
  }

  // The steps of close but raising: called with the interpreter lock held.
  void stop() {
    closing_ = true;
    std::deque<std::shared_ptr<const VioOutput>> dropped;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      dropped.swap(outputs_);
      stopped_ = true;
    }
    outputCondition_.notify_all();
    {
      py::gil_scoped_release release;
      // Closing threads join one at a time; the later ones find nothing to join.
      std::lock_guard<std::mutex> lock(joinMutex_);
      if (readerThread_.joinable()) readerThread_.join();
    }
    destroyVio();
  }

  // Out of reach of the forwards first, then destroyed without the interpreter lock: its threads
  // may be waiting for it (a Python mapper callback).
  void destroyVio() {
    std::unique_ptr<Vio> vio = std::move(vio_);
    py::gil_scoped_release release;
    vio.reset();
  }

  const Configuration configuration_;
  DeviceCalibration calibration_;
  ImageSize imageSize_;     // of the camera images
  Matrix4 rgbToPrimary_{};  // colour camera to primary camera
  std::shared_ptr<const Camera> rgbCamera_;
  std::unique_ptr<DeviceReader> reader_;
  std::unique_ptr<Vio> vio_;  // null after close; set and read with the interpreter lock held

  std::mutex outputMutex_;  // guards outputs_, stopped_, readerError_, readerErrorRaised_
  std::condition_variable outputCondition_;
  std::deque<std::shared_ptr<const VioOutput>> outputs_;  // oldest first
  bool stopped_ = false;
  std::exception_ptr readerError_;  // what ended the reader thread
  bool readerErrorRaised_ = false;

  std::atomic<bool> closing_{false};
  std::mutex joinMutex_;  // guards joining readerThread_; taken without the interpreter lock
  std::thread readerThread_;
};

}  // namespace

std::unique_ptr<Vio> buildVio(Vio::Builder& builder) {
  return builder.build();
}

std::unique_ptr<Session> startSession(const Pipeline& pipeline,
                                      py::object device,
                                      const VioFactory& factory) {
  auto session = std::make_unique<SessionImpl>(pipeline, device);
  session->start(pipeline, device, factory);
  return session;
}

}  // namespace quillmere::daiPlugin
