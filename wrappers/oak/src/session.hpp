#pragma once

#include "api/types.hpp"
#include "api/vio.hpp"

#include <pybind11/pytypes.h>

#include <functional>
#include <memory>

namespace quillmere::daiPlugin {

class Pipeline;

// A running VIO session on an OAK device: one reader thread feeds the device's IMU packets and
// synchronised frames to a Vio, whose outputs queue here until the caller takes them (at most 32;
// beyond that the oldest is dropped with a warning). They are copies out of the Vio's pool, so a
// caller may keep as many as it likes. Made by Pipeline::startSession.
//
// Every operation is called with the Python interpreter lock held, from any Python thread;
// waitForOutput and close release it while they wait. An error that stops the reader thread (a
// hook that raises, a device message of the wrong size) is raised once the queued outputs are
// taken: by getOutput and waitForOutput, which then raise it at every call, or by close when no
// call has.
class Session {
 public:
  // Whether an output is queued, or an error of the reader waits to be raised. Never waits.
  virtual bool hasOutput() = 0;
  // The oldest queued output, or null at once when there is none. Never waits.
  virtual std::shared_ptr<const VioOutput> getOutput() = 0;
  // The oldest queued output, waiting for one. Throws std::runtime_error with the plug-in prefix
  // when the session is closed before or while it waits.
  virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
  // Always throws: deprecated.
  virtual bool work() = 0;
  // Forwards to the Vio operations of the same names; times are seconds on the device clock.
  // Throw std::runtime_error with the plug-in prefix after close.
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addAbsolutePose(const Pose& pose,
                               const Matrix3& positionCovariance,
                               double orientationVariance) = 0;
  virtual void addGnss(double time,
                       const WgsCoordinates& coordinates,
                       const Matrix3& enuPositionCovariance) = 0;
  // The colour camera's pose and model at `output` (camera 0's pose times the colour-to-primary
  // transform of the device calibration). Works after close too.
  virtual CameraPose getRgbCameraPose(const VioOutput& output) = 0;
  // Closes the session if close has not. A reader error nobody raised is reported: a Python one
  // through sys.unraisablehook, another as a warning line.
  virtual ~Session() = default;
  // Stops the reader thread, drops the queued outputs, wakes every waiter and destroys the Vio.
  // Raises a reader error that no call has raised. A second call does nothing.
  virtual void close() = 0;
};

// Makes the session's Vio from a builder holding the configuration, calibration and callbacks.
using VioFactory = std::function<std::unique_ptr<Vio>(Vio::Builder& builder)>;

// The default factory: builder.build().
std::unique_ptr<Vio> buildVio(Vio::Builder& builder);

// A session on the depthai `device`, with what `pipeline` holds now and its Vio from `factory`.
// Reads the device calibration, opens the device queues of the streams the pipeline created,
// checks the USB link, builds the Vio and starts the reader thread. Throws std::runtime_error with
// the plug-in prefix for a device below USB 3 (with ensureSufficientUsbSpeed) or what the
// calibration, the factory or the Vio refuse; a depthai call's Python error passes unchanged.
// Nothing keeps running after a failure.
std::unique_ptr<Session> startSession(const Pipeline& pipeline,
                                      pybind11::object device,
                                      const VioFactory& factory);

}  // namespace quillmere::daiPlugin
