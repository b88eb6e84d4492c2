#pragma once

#include <pybind11/pytypes.h>

#include <string>

// Every call here needs the Python interpreter lock, and a failing import of "depthai" or a
// missing attribute raises the Python error unchanged.

namespace quillmere::daiPlugin {

// The attribute of the Python module "depthai" reached through the names in turn, for example
// getDaiAttribute("CameraBoardSocket", "CAM_B").
pybind11::object getDaiAttribute(const char* name1, const char* name2);
pybind11::object getDaiAttribute(const char* name1, const char* name2, const char* name3);
pybind11::object getDaiAttribute(const char* name1,
                                 const char* name2,
                                 const char* name3,
                                 const char* name4);

// A sensor size in pixels with its depthai sensor-resolution member.
struct SensorResolution {
  int width = 0;
  int height = 0;
  pybind11::object member;
};

// The mono sensor of an `inputResolution` name: "400p" or "800p", case-sensitive. Other names
// throw std::runtime_error with the plug-in prefix.
SensorResolution monoResolution(const std::string& name);

// The colour sensor of a resolution name: "4K", "1080p" or "720p". Other names throw
// std::runtime_error with the plug-in prefix.
SensorResolution colorResolution(const std::string& name);

struct ColorResolution {
  SensorResolution sensor;
  // The colour image size that goes with the mono images: 16:9 at the mono image width.
  int reducedWidth = 0;
  int reducedHeight = 0;
};

// The colour sensor of `colorName` and the reduced size for mono images `monoHeight` high (400
// or 800). The name is checked first; another height warns and throws std::runtime_error.
ColorResolution monoHeightToResolution(int monoHeight, const std::string& colorName);

}  // namespace quillmere::daiPlugin
