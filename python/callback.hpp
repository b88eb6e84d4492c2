#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <utility>

namespace bindings {

// Wraps a callback converted from a Python callable for calling on the engine's delivery threads.
// The converted function takes the interpreter lock for each call and for each copy and
// destruction of itself. What the callable raises, or an argument that cannot be converted, would
// leave the call as a C++ exception and end the delivery thread and the process; here it is
// reported through sys.unraisablehook (by default printed with `context` and the traceback) and
// the call returns, so delivery goes on. An empty callback stays empty.
template <typename... Args>
std::function<void(Args...)> reportingCallbackErrors(std::function<void(Args...)> callback,
                                                     const char* context) {
  if (!callback) return callback;
  return [callback = std::move(callback), context](Args... args) {
    try {
      callback(std::forward<Args>(args)...);
    } catch (pybind11::error_already_set& error) {
      pybind11::gil_scoped_acquire lock;
      error.discard_as_unraisable(context);
    } catch (const std::exception& error) {
      pybind11::gil_scoped_acquire lock;
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(pybind11::str(context).ptr());
    }
  };
}

}  // namespace bindings
