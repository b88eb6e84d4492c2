#pragma once

#include <pybind11/pytypes.h>

namespace quillmere::daiPlugin {

struct Configuration;

// Checks the depthai `device`'s USB link. An unknown speed (as over Power over Ethernet) only
// warns; a speed below SUPER throws std::runtime_error with the plug-in prefix and a banner when
// ensureSufficientUsbSpeed is set, else warns. silenceUsbWarnings silences both warnings. Needs
// the Python interpreter lock; a depthai call's Python error passes unchanged.
void checkUsbSpeed(const pybind11::handle& device, const Configuration& configuration);

}  // namespace quillmere::daiPlugin
