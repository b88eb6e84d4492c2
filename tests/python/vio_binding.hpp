#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace quillmere {
class Vio;
}

namespace bindings {

// Destroys a session with the interpreter lock released: destruction joins the delivery threads,
// which take the lock to run Python callbacks.
struct VioDeleter {
  void operator()(quillmere::Vio* vio) const;
};

// The holder of the Python class Vio.
using VioHolder = std::unique_ptr<quillmere::Vio, VioDeleter>;

// Registers Vio with its nested Builder in the test support module, so that Python tests can run
// a session: build it, feed it numpy images and IMU samples, and take its outputs in a Python
// callback. Needs `quillmere` imported first, for the records the session takes and hands out.
void bindVio(pybind11::module_& module);

}  // namespace bindings
