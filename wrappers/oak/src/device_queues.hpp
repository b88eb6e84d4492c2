#pragma once

#include <pybind11/pytypes.h>

#include <cstdint>
#include <string>

namespace quillmere::daiPlugin {

// Every stream between host and device is named this prefix and a suffix ("imu", "primary",
// "depth", ...); the pipeline names the XLink nodes the same way.
constexpr const char* kStreamPrefix = "quillmere_";

struct DeviceQueue {
  bool valid = false;  // true once the device opened it
  pybind11::object queue;
};

// Opens the non-blocking host queue of the device output stream `name` (without the prefix),
// keeping at most `maxSize` messages. Needs the Python interpreter lock; the device's Python
// error passes unchanged.
DeviceQueue getOutputQueue(const pybind11::handle& device,
                           const std::string& name,
                           std::uint32_t maxSize);

// Opens the host queue of the device input stream `name` (without the prefix). Needs the Python
// interpreter lock; the device's Python error passes unchanged.
DeviceQueue getInputQueue(const pybind11::handle& device, const std::string& name);

}  // namespace quillmere::daiPlugin
