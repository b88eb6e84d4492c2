/*
 * Exposes the visual-inertial session and its builder to Python through pybind11. A script gets a
 * builder from `Vio.builder()`, chains setters on it and calls `build()`; the resulting session
 * then takes samples, frames, triggers and poses. Images arrive as numpy arrays, which are checked
 * and reduced to a plain size, format and pointer before the session sees them. Python callbacks
 * are wrapped by `reportingCallbackErrors` before they are handed over. What the session methods
 * share is the interpreter lock: work on Python objects comes first, then the lock is released for
 * the engine call.
 */
#include "vio_binding.hpp"

#include "api/mapping.hpp"
#include "api/types.hpp"
#include "api/vio.hpp"
#include "util/bitmap.hpp"

#include "python/callback.hpp"
#include "python/mapping_module.hpp"
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;

namespace bindings {

namespace {

using quillmere::ColorFormat;
using quillmere::Vio;

// Copied into a C-contiguous uint8 array when the caller's is not one; other element types are
// refused rather than cast.
using ImageArray = py::array_t<std::uint8_t, py::array::c_style>;
using OutputCallback = std::function<void(std::shared_ptr<const quillmere::VioOutput>)>;

// What the session needs to know of an image. There is no stride field because `ImageArray` is
// C-contiguous, so rows follow each other without padding.
struct ImageView {
  int width = 0;
  int height = 0;
  ColorFormat colorFormat = ColorFormat::NONE;
  // Borrowed from the array the view was made of, so a view must not outlive that array.
  const std::uint8_t* data = nullptr;
};

// pybind11 turns the `std::runtime_error` into a Python RuntimeError. Being `[[noreturn]]` tells
// the compiler that control does not continue after a call.
[[noreturn]] void throwError(const std::string& message) {
  throw std::runtime_error("Quillmere SDK:  error: " + message);
}

// Writes the shape as Python prints a tuple, for error messages: (480, 640, 3) for a colour image,
// and () for an array without dimensions.
std::string shapeText(const ImageArray& image) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < image.ndim(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(image.shape(i));
  }
  // Python marks a tuple of one element with a trailing comma, so a flat array of 5 bytes gives
  // "(5,)".
  return text + (image.ndim() == 1 ? ",)" : ")");
}

// (height, width) is GRAY, (height, width, 3) RGB and (height, width, 4) RGBA.
ImageView imageView(const ImageArray& image) {
  ImageView view;
  // The number of dimensions is tested before `shape(2)` is read, since pybind11 throws an index
  // error for an axis the array lacks. A single-channel image must have two dimensions: (480, 640,
  // 1) is refused.
  if (image.ndim() == 2) {
    view.colorFormat = ColorFormat::GRAY;
  } else if (image.ndim() == 3 && image.shape(2) == 3) {
    view.colorFormat = ColorFormat::RGB;
  } else if (image.ndim() == 3 && image.shape(2) == 4) {
    view.colorFormat = ColorFormat::RGBA;
  } else {
    throwError(
        "an image is a uint8 array of shape (height, width), (height, width, 3) or "
        "(height, width, 4), not " +
        shapeText(image));
  }
  // A zero extent passes the format test above, as in (0, 640), so it has to be caught here.
  if (image.shape(0) < 1 || image.shape(1) < 1) throwError("empty image " + shapeText(image));
  // numpy lists rows first: shape (480, 640, 3) gives height 480 and width 640.
  view.height = static_cast<int>(image.shape(0));
  view.width = static_cast<int>(image.shape(1));
  view.data = image.data();
  return view;
}

}  // namespace

// Must be called with the interpreter lock held, which is given up during the deletion and taken
// back afterwards. A delivery thread may still need the lock to finish a Python callback; if
// stopping the session waited for that thread while the lock was held here, neither could go on.
void VioDeleter::operator()(Vio* vio) const {
  py::gil_scoped_release release;
  delete vio;
}

// Inputs release the interpreter lock while the session runs: the session may process the sample
// on the calling thread and wait for room in the output queue, which a delivery thread makes only
// after it has run the Python callback, which needs the lock.
void bindVio(py::module_& module) {
  py::class_<Vio, VioHolder> vio(
      module,
      "Vio",
      "Visual-inertial odometry session, made with ``Vio.builder()``, the builder's setters and "
      "``build()``. It takes IMU samples and camera frames and hands each output to the output "
      "callback on a thread of its own; destroying it stops the session.");

  using Builder = Vio::Builder;
  // Registered before the methods that return a builder, so that pybind11 can show its Python name
  // in their generated signatures.
  py::class_<Builder>(vio,
                      "Builder",
                      "Settings of a new :class:`.Vio`. Every setter changes the settings and "
                      "returns a builder sharing them, so calls chain.")
      .def("setConfigurationYAML",
           &Builder::setConfigurationYAML,
           "Parameters as YAML text. Cannot be combined with a JSON configuration.")
      .def("setConfigurationJSON",
           &Builder::setConfigurationJSON,
           "Parameters as a flat JSON object. Cannot be combined with a YAML configuration.")
      .def("setCalibrationJSON",
           &Builder::setCalibrationJSON,
           "The calibration document (contents of ``calibration.json``). Required.")
      .def("setRecordingFolder",
           &Builder::setRecordingFolder,
           "Record every input and output into this folder")
      .def("setRecordingOnly",
           &Builder::setRecordingOnly,
           "Only record the inputs: no odometry and no outputs")
      .def(
          "setMapperCallback",
          [](Builder& builder, MapperCallback callback) {
            // The lambda's deduced return type is a value, not a reference, so Python receives a
            // builder object of its own rather than an alias of this one.
            return builder.setMapperCallback(
                reportingCallbackErrors(std::move(callback), "Vio mapper callback"));
          },
          "Set a callback that receives the SLAM map after every SLAM step")
      .def(
          "build",
          [](Builder& builder) { return VioHolder(builder.build().release()); },
          "A new session with the engine's odometry; settings it cannot run with raise "
          "RuntimeError");

  vio.def_static(
         "builder", [] { return Vio::builder(); }, "A builder over the default settings")
      .def(
          "setOutputCallback",
          [](Vio& session, OutputCallback callback) {
            // Wrapped while the lock is still held. `reporting` is declared before `release`, so
            // it is also destroyed after the lock has been taken back. pybind11 converts None to
            // an empty function, so `callback` can be empty here.
            OutputCallback reporting =
                reportingCallbackErrors(std::move(callback), "Vio output callback");
            // Waits for a running callback, which needs the lock.
            py::gil_scoped_release release;
            session.setOutputCallback(reporting);
          },
          "Set a callback that's called for new output; None removes it. Must not be called "
          "from within the callback.")
      .def(
          "addAcc",
          [](Vio& session, double time, const quillmere::Vector3d& acceleration) {
            // pybind11 has converted the arguments before the body runs, so nothing after this
            // point touches a Python object. If the session throws, unwinding takes the lock back
            // before pybind11 translates the exception.
            py::gil_scoped_release release;
            session.addAcc(time, acceleration);
          },
          "Accelerometer sample: time in seconds, acceleration in m/s^2 with gravity included "
          "(:class:`.Vector3d`)")
      .def(
          "addGyro",
          [](Vio& session, double time, const quillmere::Vector3d& angularRate) {
            py::gil_scoped_release release;
            session.addGyro(time, angularRate);
          },
          "Gyroscope sample: time in seconds, angular rate in rad/s (:class:`.Vector3d`)")
      .def(
          "addGnss",
          [](Vio& session,
             double time,
             const quillmere::WgsCoordinates& coordinates,
             const quillmere::Matrix3& enuPositionCovariance) {
            py::gil_scoped_release release;
            session.addGnss(time, coordinates, enuPositionCovariance);
          },
          "GNSS fix: time in seconds, :class:`.WgsCoordinates` and the 3x3 east-north-up "
          "position covariance in m^2")
      .def(
          "addMonoFrame",
          [](Vio& session, const ImageArray& image, int frameNumber, double time) {
            // The array is inspected, and possibly refused, before the lock is released; after
            // that only numbers and a raw pointer are used. The call's own argument keeps `image`
            // alive, so `view.data` stays valid until `addMonoFrame` returns.
            const ImageView view = imageView(image);
            py::gil_scoped_release release;
            session.addMonoFrame(
                view.width, view.height, view.data, view.colorFormat, frameNumber, time);
          },
          "Camera image as a uint8 array of shape (height, width) (gray), (height, width, 3) "
          "(RGB) or (height, width, 4) (RGBA), the caller's frame number and the time in "
          "seconds")
      .def(
          "addStereoFrame",
          [](Vio& session,
             const ImageArray& left,
             const ImageArray& right,
             int frameNumber,
             double time) {
            // Each image is checked by itself first, so an empty or unsupported one is reported
            // with its own shape before the two are compared.
            const ImageView leftView = imageView(left);
            const ImageView rightView = imageView(right);
            if (left.ndim() != right.ndim() || leftView.width != rightView.width ||
                leftView.height != rightView.height) {
              throwError("stereo images of different shapes " + shapeText(left) + " and " +
                         shapeText(right));
            }
            // Released only after the checks above, whose error messages read the arrays' shapes.
            py::gil_scoped_release release;
            session.addStereoFrame(leftView.width,
                                   leftView.height,
                                   leftView.data,
                                   rightView.data,
                                   leftView.colorFormat,
                                   frameNumber,
                                   time);
          },
          "Left and right camera images of one moment, of the same shape (see addMonoFrame), "
          "the caller's frame number and the time in seconds")
      .def(
          "addTrigger",
          [](Vio& session, double time, int tag) {
            py::gil_scoped_release release;
            session.addTrigger(time, tag);
          },
          "Ask for an output at the given time (seconds) that carries the tag")
      .def(
          "addAbsolutePose",
          [](Vio& session,
             const quillmere::Pose& pose,
             const quillmere::Matrix3& positionCovariance,
             double orientationVariance) {
            py::gil_scoped_release release;
            session.addAbsolutePose(pose, positionCovariance, orientationVariance);
          },
          "External local-to-world :class:`.Pose` with its 3x3 position covariance (m^2) and "
          "orientation variance");
}

}  // namespace bindings
