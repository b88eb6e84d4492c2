/*
 * Asks the device for its USB speed through Python attribute calls and ends in one of three ways:
 * a silent return, a warning on stderr or an exception. Both messages share one banner layout. The
 * silence flag is tested only where a warning is printed, so it never suppresses the exception.
 */
#include "wrappers/oak/src/usb_speed.hpp"

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/depthai_lookup.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

// The title stays above the first rule so that it directly follows the prefix warn prints. The
// result ends in a newline, so warn's own newline leaves a blank line after it.
std::string banner(const char* title, std::initializer_list<std::string> lines) {
  const std::string rule(76, '#');
  std::string text = std::string(title) + "\n\n" + rule + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + rule + "\n";
}

void warn(const Configuration& configuration, const std::string& text) {
  if (!configuration.silenceUsbWarnings) {
    std::fprintf(stderr, "Quillmere SDK: WARN: %s\n", text.c_str());
  }
}

}  // namespace

void checkUsbSpeed(const py::handle& device, const Configuration& configuration) {
  const py::object speed = device.attr("getUsbSpeed")();
  if (speed.is(getDaiAttribute("UsbSpeed", "UNKNOWN"))) {
    warn(configuration,
         banner("UNKNOWN USB SPEED!",
                {"If you are using Power over Ethernet (PoE) device, this warning is likely",
                 "unnecessary. However, if you are seeing this while using USB cable, make",
                 "sure it and the port is USB 3 or better to ensure sufficient bandwidth.",
                 "Disable this warning by setting config.silenceUsbWarnings to true."}));
    return;
  }
  const py::object super = getDaiAttribute("UsbSpeed", "SUPER");
  // Compares the enum's integers, so speeds numbered above SUPER pass without being listed here.
  // This relies on depthai numbering faster links higher.
  if (speed.attr("value").cast<std::int64_t>() >= super.attr("value").cast<std::int64_t>()) {
    return;
  }
  // Built before the choice below because the exception and the warning carry the same text.
  const std::string text =
      banner("LOW USB SPEED!",
             {"Your USB connection speed '" + speed.attr("name").cast<std::string>() +
                  "' is lower than required.",
              "Please check that you have connected the device to an USB 3 port with an",
              "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.",
              "Disable this check by setting config.ensureSufficientUsbSpeed to false."});
  if (configuration.ensureSufficientUsbSpeed) throw pluginError(text);
  warn(configuration, text);
}

}  // namespace quillmere::daiPlugin
