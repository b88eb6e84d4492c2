#pragma once

#include "api/mono_feature.hpp"
#include "api/types.hpp"

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/device_queues.hpp"
#include "wrappers/oak/src/exposure_control.hpp"
#include "wrappers/oak/src/hooks.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include <pybind11/pytypes.h>

#include <exception>
#include <memory>
#include <vector>

namespace quillmere {
class Vio;
}

namespace quillmere::daiPlugin {

// What the reader reads from and drives on the device, and the sizes its images must have.
struct ReaderDevice {
  Hooks hooks;
  pybind11::object imuQueue;  // output queue "quillmere_imu"
  std::unique_ptr<internal::QueueSync> queueSync;
  pybind11::object cameraControl;  // a depthai CameraControl, reused for every command
  DeviceQueue controlQueue;        // input queue "quillmere_control", when the pipeline has it
  ImageSize imageSize;             // camera images
  ImageSize depthSize;             // depth images
  double depthScale = 0.001;       // metres per depth unit
};

class Pipeline;
struct MessageNames;

// Opens the device queues of the streams `pipeline` created, with copies of its hooks: the
// frame streams grouped by sequence number (by device time on RAE boards), the IMU stream and,
// when the pipeline has it, the camera-control stream. Images must have the calibration's mono
// size, or its reduced colour size with useColor; depth images the mono size. Needs the
// interpreter lock; a depthai call's Python error passes unchanged.
ReaderDevice openReaderDevice(const Pipeline& pipeline,
                              const pybind11::object& device,
                              const DeviceCalibration& calibration);

// Feeds a Vio from the device: each IMU packet, and each synchronised set of frames, depth and
// tracked features as the one Vio input the configuration calls for, calling the user's hooks
// with the raw messages. Device times become seconds; a frame's time is the middle of its
// exposure. Images go to the Vio as pointers into the messages' buffers.
//
// Runs on the session's reader thread with the interpreter lock held (as do its construction
// and destruction), except onAutoExposure. Errors (a message of the wrong size, a hook's or a
// depthai call's exception) are thrown to the caller of pass or processFrames.
class DeviceReader {
 public:
  DeviceReader(const Configuration& configuration, ReaderDevice device);
  ~DeviceReader();

  // One pass: takes one IMU message when there is one, gives its packets to `vio` and then polls
  // the frames once; otherwise only polls the frames. False when nothing at all was available.
  // The interpreter lock is released during the Vio's frame inputs.
  bool pass(Vio& vio);

  // Polls the frame synchronisation once and, when a set is complete, hands it to `vio`. True
  // when a set was processed.
  bool processFrames(Vio& vio);

  // Whether the device takes exposure commands (it has the camera-control stream).
  bool controlsExposure() const { return device_.controlQueue.valid; }

  // Sends the exposure the engine's auto exposure starts from.
  void setInitialExposure();

  // The Vio's auto-exposure result, called inside a frame input on the reader thread while the
  // interpreter lock is released: sends the exposure that realises it to the device. A result
  // for a frame the history does not know only warns. An error here is thrown by the frame
  // input's caller (pass or processFrames) once the Vio has returned.
  void onAutoExposure(const AutoExposureOutput& output);

  const ExposureHistory& exposureHistory() const { return exposureHistory_; }
  const ImageSize& imageSize() const { return device_.imageSize; }

 private:
  // The messages of one synchronised set, each null when absent, and the set's time.
  struct Messages {
    pybind11::object primary;
    pybind11::object secondary;
    pybind11::object depth;
    pybind11::object primaryScript;
    pybind11::object secondaryScript;
    const internal::QueueSync::PendingFeatures* trackedFeatures = nullptr;
    double time = -1.0;
  };

  void feedImu(Vio& vio);
  // The Vio input of a set: of camera images (with depth), or of tracked features.
  void feedImages(Vio& vio, const Messages& messages);
  void feedFeatures(Vio& vio, const Messages& messages);
  // Runs a Vio frame input without the interpreter lock, then throws what the auto-exposure hook
  // met meanwhile.
  template <typename Call>
  void input(const Call& call);
  double frameTime(const pybind11::handle& message) const;
  void callHook(const pybind11::object& hook, const pybind11::handle& message) const;
  void readFeatures(const pybind11::handle& trackedFeatures);
  // `message` when it holds a key image of the decimation script; null for no message or the
  // script's empty placeholder (width 0).
  pybind11::object keyImage(const pybind11::object& message) const;
  void sendExposure(const AutoExposureOutput& output);
  void rethrowExposureError();

  const Configuration configuration_;
  ReaderDevice device_;
  std::unique_ptr<const MessageNames> names_;
  ExposureHistory exposureHistory_;
  std::vector<MonoFeature> features_;  // refilled for every set, keeping its capacity
  std::exception_ptr exposureError_;   // from onAutoExposure, thrown after the frame input
};

}  // namespace quillmere::daiPlugin
