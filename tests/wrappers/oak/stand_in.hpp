#pragma once

#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

namespace oak_test {

// The `depthai` stand-in of the tests, imported into an interpreter this process starts on first
// use and keeps until it exits. Its call log is emptied on every call. Throws when `import
// depthai` would find anything else, so no test can run against a real package.
inline pybind11::module_ standInDepthai() {
  static pybind11::scoped_interpreter interpreter;
  namespace py = pybind11;
  const py::module_ sys = py::module_::import("sys");
  // No bytecode caches in the source tree.
  sys.attr("dont_write_bytecode") = true;
  py::list path = sys.attr("path");
  if (path.empty() || path[0].cast<std::string>() != QUILLMERE_DEPTHAI_STAND_IN_DIR) {
    path.insert(0, QUILLMERE_DEPTHAI_STAND_IN_DIR);
  }
  py::module_ depthai = py::module_::import("depthai");
  const std::string file = depthai.attr("__file__").cast<std::string>();
  if (!py::hasattr(depthai, "IS_QUILLMERE_STAND_IN") ||
      file.rfind(QUILLMERE_DEPTHAI_STAND_IN_DIR, 0) != 0) {
    throw std::runtime_error("imported a depthai that is not the stand-in: " + file);
  }
  depthai.attr("calls").attr("clear")();
  return depthai;
}

}  // namespace oak_test
