#pragma once

#include <pybind11/pybind11.h>

namespace quillmere::daiPlugin {

// object.name() through the interpreter's method-call path, which makes neither a bound method
// nor an argument tuple: for calls made per message. Keep `name` (a pybind11::str made once) to
// skip building the text each time. Needs the interpreter lock; a Python error is thrown as
// pybind11::error_already_set.
inline pybind11::object callMethod(const pybind11::handle& object, const pybind11::str& name) {
  PyObject* result = PyObject_CallMethodObjArgs(object.ptr(), name.ptr(), nullptr);
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace quillmere::daiPlugin
