#pragma once

#include <pybind11/pytypes.h>

namespace quillmere::daiPlugin {

// The user's callables that see the raw device messages, each called with one depthai message on
// the session's reader thread (interpreter lock held); results are ignored. A null member (not
// None) is not called. Copies share the callables; copy and destroy with the interpreter lock.
struct Hooks {
  pybind11::object imu;              // every IMU message, before its packets reach the VIO
  pybind11::object monoPrimary;      // primary mono frames
  pybind11::object monoSecondary;    // secondary mono frames
  pybind11::object depth;            // depth frames
  pybind11::object color;            // colour frames, in place of monoPrimary with useColor
  pybind11::object trackedFeatures;  // tracked-feature messages
};

}  // namespace quillmere::daiPlugin
