/*
 * Exposes a running VIO session to Python: a script feeds it triggers, poses and GNSS input, polls
 * or waits for outputs, and closes it. Apart from the two methods of the `with` statement, the
 * methods are bound straight to the native ones, without an adapting layer.
 */
#include "python/dai_session.hpp"

#include "api/types.hpp"

#include "wrappers/oak/src/session.hpp"
#include <pybind11/stl.h>

namespace py = pybind11;

namespace bindings {

// No constructor is registered, so calling Session() in Python raises TypeError. `__enter__` takes
// and returns the Python object itself, so the name after `as` is the same session and not a copy.
// `__exit__` ignores the three exception arguments and returns None, so an exception raised inside
// the block continues once the session is closed.
void bindDaiSession(py::module_& depthai) {
  using quillmere::daiPlugin::Session;
  // The native session releases the interpreter lock itself where it waits.
  py::class_<Session>(
      depthai,
      "Session",
      "VIO session. Should be created via :func:`quillmere.depthai.Pipeline.startSession`")
      .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
      .def("work", &Session::work, "DEPRECATED")
      .def("getOutput",
           &Session::getOutput,
           "Removes the first unread output from an internal queue and returns it")
      .def("waitForOutput",
           &Session::waitForOutput,
           "Waits until there is new output available and returns it")
      .def("addTrigger",
           &Session::addTrigger,
           "Add an external trigger input. Causes additional output corresponding to a certain "
           "timestamp to be generated. ")
      .def("addAbsolutePose",
           &Session::addAbsolutePose,
           "Add external pose information.VIO will correct its estimates to match the pose.")
      .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
      .def("getRgbCameraPose",
           &Session::getRgbCameraPose,
           "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
           ":class:`.VioOutput`. ")
      .def("close",
           &Session::close,
           "Close VIO session and free resources. Also consider using the ``with`` statement")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Session& self, py::object, py::object, py::object) { self.close(); });
}

}  // namespace bindings
