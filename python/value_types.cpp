/*
 * Makes the small value types of the C++ API usable from Python by adding them to the given
 * module. Registration runs from simple to composed types: the vectors and the quaternion are
 * known to pybind11 before Pose, whose properties hold one of each kind. Properties work on the
 * fields of the C++ object itself, so an assignment from Python changes that object. Matrices
 * leave as arrays through matrixToArray.
 */
#include "python/value_types.hpp"

#include "api/types.hpp"
#include "util/bitmap.hpp"
#include "util/wgs_coordinates.hpp"

#include "python/conversions.hpp"

#include <memory>

namespace py = pybind11;

namespace bindings {

// Call it once per interpreter, as pybind11 throws when a C++ type is registered a second time.
// Moving Pose ahead of Vector3d or Quaternion would leave raw C++ type names in the signatures of
// its properties.
void bindValueTypes(py::module_& module) {
  using quillmere::ColorFormat;
  using quillmere::TrackingStatus;

  // No export_values: the enumerators are reached through their enumeration only.
  py::enum_<TrackingStatus>(module, "TrackingStatus")
      .value("INIT", TrackingStatus::INIT)
      .value("TRACKING", TrackingStatus::TRACKING)
      .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);

  // The engine's internal formats stay unnamed; a bitmap reporting one gives a nameless value.
  py::enum_<ColorFormat>(module, "ColorFormat")
      .value("NONE", ColorFormat::NONE)
      .value("GRAY", ColorFormat::GRAY)
      .value("RGB", ColorFormat::RGB)
      .value("RGBA", ColorFormat::RGBA)
      .value("GRAY16", ColorFormat::GRAY16);

  using quillmere::Vector3d;
  // The shared_ptr holder lets bound functions take or return std::shared_ptr<Vector3d> and share
  // ownership with Python.
  py::class_<Vector3d, std::shared_ptr<Vector3d>>(
      module,
      "Vector3d",
      "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property "
      "is a ``float``.")
      .def(py::init<>())
      .def(py::init<double, double, double>())
      .def_readwrite("x", &Vector3d::x)
      .def_readwrite("y", &Vector3d::y)
      .def_readwrite("z", &Vector3d::z);

  using quillmere::Vector3f;
  // Python floats are rounded to single precision on the way in: x = 0.1 reads back as
  // 0.10000000149011612.
  py::class_<Vector3f, std::shared_ptr<Vector3f>>(
      module, "Vector3f", "Vector in R^3. Single precision.")
      .def(py::init<>())
      .def(py::init<float, float, float>())
      .def_readwrite("x", &Vector3f::x)
      .def_readwrite("y", &Vector3f::y)
      .def_readwrite("z", &Vector3f::z);

  using quillmere::Quaternion;
  // No constructor is bound here, so Python gets a Quaternion from C++, for example as the
  // orientation of a Pose.
  py::class_<Quaternion>(
      module,
      "Quaternion",
      "Quaternion representation of a rotation. Hamilton convention. Each property is a "
      "``float``.")
      .def_readwrite("w", &Quaternion::w)
      .def_readwrite("x", &Quaternion::x)
      .def_readwrite("y", &Quaternion::y)
      .def_readwrite("z", &Quaternion::z);

  using quillmere::Pose;
  // Reading position or orientation gives a reference into the pose and keeps the pose alive, so
  // pose.position.x = 1.0 changes the pose itself; assigning a whole Vector3d copies its values
  // in.
  py::class_<Pose>(module,
                   "Pose",
                   "Represents the pose (position & orientation) of a device at a given time. This "
                   "typically corresponds the pose of the IMU (configurable). See "
                   ":class:`.CameraPose` for exact poses of the cameras. ")
      .def_readwrite("time",
                     &Pose::time,
                     "``float`` timestamp in seconds, synchronized with device monotonic time (not "
                     "host)")
      .def_readwrite("position", &Pose::position, ":class:`.Vector3d` position of the IMU / camera")
      .def_readwrite("orientation",
                     &Pose::orientation,
                     ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
      .def(
          "asMatrix",
          [](const Pose& pose) { return matrixToArray(pose.asMatrix()); },
          "4x4 matrix that converts homogeneous local coordinates to homogeneous world "
          "coordinates")
      // Bound as a method, not a static method, so it is called through the class:
      // Pose.fromMatrix(t, matrix).
      .def("fromMatrix",
           &Pose::fromMatrix,
           "Create a pose from a timestamp and 4x4 local-to-world matrix");

  using quillmere::WgsCoordinates;
  // Coordinates are filled field by field after the empty constructor; assignment checks the type
  // but not the range.
  py::class_<WgsCoordinates>(
      module,
      "WgsCoordinates",
      "WGS84 position: latitude and longitude in degrees, altitude in metres.")
      .def(py::init<>())
      .def_readwrite("latitude", &WgsCoordinates::latitude)
      .def_readwrite("longitude", &WgsCoordinates::longitude)
      .def_readwrite("altitude", &WgsCoordinates::altitude);
}

}  // namespace bindings
