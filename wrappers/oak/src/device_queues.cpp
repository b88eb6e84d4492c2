/*
 * Opens the host ends of the device streams through the device's Python methods; "imu" becomes
 * "quillmere_imu". Since a failed call throws, a returned queue is marked valid.
 */
#include "wrappers/oak/src/device_queues.hpp"

#include <pybind11/pybind11.h>

namespace quillmere::daiPlugin {

DeviceQueue getOutputQueue(const pybind11::handle& device,
                           const std::string& name,
                           std::uint32_t maxSize) {
  return {true, device.attr("getOutputQueue")(kStreamPrefix + name, maxSize, false)};
}

DeviceQueue getInputQueue(const pybind11::handle& device, const std::string& name) {
  return {true, device.attr("getInputQueue")(kStreamPrefix + name)};
}

}  // namespace quillmere::daiPlugin
