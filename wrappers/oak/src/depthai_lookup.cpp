/*
 * Maps resolution names to sensor sizes and depthai enum members, and reaches those members by
 * walking attribute names from the imported Python module. The mono and colour lookups share one
 * table scan, which turns to Python only after a name has matched, so an unknown name fails with
 * the plug-in error before any import is tried.
 */
#include "wrappers/oak/src/depthai_lookup.hpp"

#include "wrappers/oak/src/plugin_error.hpp"
#include <pybind11/pybind11.h>

#include <cstdio>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

struct ResolutionRow {
  const char* name;
  int width;
  int height;
  const char* member;
};

constexpr ResolutionRow kMonoResolutions[] = {
    {"400p", 640, 400, "THE_400_P"},
    {"800p", 1280, 800, "THE_800_P"},
};

// "720p" is what RAE boards ask for.
constexpr ResolutionRow kColorResolutions[] = {
    {"4K", 3840, 2160, "THE_4_K"},
    {"1080p", 1920, 1080, "THE_1080_P"},
    {"720p", 1280, 720, "THE_720_P"},
};

// N is deduced from the table, so a new row needs no other change here. `properties` names the
// depthai class that owns the SensorResolution enum, while `kind` serves the error text alone.
template <std::size_t N>
SensorResolution lookUp(const ResolutionRow (&rows)[N],
                        const char* properties,
                        const char* kind,
                        const std::string& name) {
  for (const ResolutionRow& row : rows) {
    if (name == row.name) {
      return {row.width, row.height, getDaiAttribute(properties, "SensorResolution", row.member)};
    }
  }
  throw pluginError(std::string("invalid or unsupported ") + kind + " input resolution " + name);
}

}  // namespace

py::object getDaiAttribute(const char* name1, const char* name2) {
  // Python keeps imported modules, so repeating the import on each call costs a lookup rather than
  // a reload.
  return py::module_::import("depthai").attr(name1).attr(name2);
}

py::object getDaiAttribute(const char* name1, const char* name2, const char* name3) {
  return getDaiAttribute(name1, name2).attr(name3);
}

py::object getDaiAttribute(const char* name1,
                           const char* name2,
                           const char* name3,
                           const char* name4) {
  return getDaiAttribute(name1, name2, name3).attr(name4);
}

SensorResolution monoResolution(const std::string& name) {
  return lookUp(kMonoResolutions, "MonoCameraProperties", "mono", name);
}

SensorResolution colorResolution(const std::string& name) {
  return lookUp(kColorResolutions, "ColorCameraProperties", "color", name);
}

// For example, height 400 with "1080p" gives a 1920 x 1080 sensor and a reduced size of 640 x 360,
// since 640 * 9 / 16 = 360.
ColorResolution monoHeightToResolution(int monoHeight, const std::string& colorName) {
  ColorResolution result{colorResolution(colorName)};
  if (monoHeight == 800) {
    result.reducedWidth = 1280;
    result.reducedHeight = 720;
  } else if (monoHeight == 400) {
    result.reducedWidth = 640;
    result.reducedHeight = 360;
  } else {
    std::fprintf(stderr, "Quillmere SDK: WARN: unsuitable mono height %d\n", monoHeight);
    throw pluginError("cannot find suitable color resolution");
  }
  return result;
}

}  // namespace quillmere::daiPlugin
