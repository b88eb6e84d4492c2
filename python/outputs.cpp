/*
 * Registers the read-only classes through which Python sees the engine's results. A VioOutput
 * leads to poses, covariances and an optional global pose, a CameraPose to its Camera, and a Frame
 * to a CameraPose and an image. Square matrices that pass through matrixToArray arrive as numpy
 * arrays. The work is split in two functions so that the caller can register Bitmap between them,
 * after CameraPose and before Frame.
 */
#include "python/outputs.hpp"

#include "api/types.hpp"
#include "util/bitmap.hpp"

#include "python/conversions.hpp"

#include <memory>

namespace py = pybind11;

namespace bindings {

// Fields of a registered class are returned as references into their record (keeping its Python
// object alive); shared_ptr fields as shares; values returned by the native methods as new
// objects. Matrices always leave as copies.
void bindOutputs(py::module_& module) {
  using quillmere::GnssVioOutput;
  // Registered ahead of VioOutput, whose globalPose mentions it. def_readonly blocks only
  // assignment to the attribute: an object it returns by reference still belongs to this record,
  // and holding it in Python keeps the whole output in memory. The covariances here are plain
  // fields with pybind11's own conversion, so a change to matrixToArray does not reach them.
  py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(
      module, "GnssVioOutput", "GNSS-VIO output")
      .def_readonly("coordinates", &GnssVioOutput::coordinates, "current :class:`.WgsCoordinates`")
      .def_readonly("orientation", &GnssVioOutput::orientation, "current :class:`.Quaternion`")
      .def_readonly("velocity", &GnssVioOutput::velocity, "current :class:`.Vector3d`")
      .def_readonly("enuPositionCovariance",
                    &GnssVioOutput::enuPositionCovariance,
                    "enu position uncertainty, 3x3 covariance matrix")
      .def_readonly("velocityCovariance",
                    &GnssVioOutput::velocityCovariance,
                    "velocity uncertainty, 3x3 covariance matrix")
      // Once the output that carried this one is released the native call throws
      // std::runtime_error, which reaches Python as RuntimeError.
      .def("getEnuCameraPose",
           &GnssVioOutput::getEnuCameraPose,
           "Get the global pose of a particular camera. The \"world\" coordinate system of the "
           "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
           "coordinates.");

  using quillmere::Camera;
  // The shared_ptr holder lets a Python object share a camera with native code. The lambdas are
  // there for matrixToArray: bound directly, the native methods would give nested lists instead of
  // numpy arrays.
  py::class_<Camera, std::shared_ptr<Camera>>(
      module,
      "Camera",
      "Represents the intrinsic parameters of a particular camera. If the input image is "
      "distorted, the camera and projection matrices correspond to the undistorted / rectified "
      "image. ")
      .def(
          "getIntrinsicMatrix",
          [](const Camera& camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
          "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
      // The clip distances pass through single precision, as callers of this signature expect.
      .def(
          "getProjectionMatrixOpenGL",
          [](const Camera& camera, float nearClip, float farClip) {
            // A clip distance of 0.1 arrives as the nearest float, about 0.1000000015, so results
            // can differ in the last digits from a calculation done in Python's double precision.
            return matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
          },
          "4x4 projection matrix for OpenGL (undistorted)");

  using quillmere::CameraPose;
  // Registered after Camera, so that the signature of `camera` shows the Python name. It keeps
  // pybind11's default holder, so it cannot be passed as a std::shared_ptr without changing the
  // registration. Both matrix methods build a new array for each call, and writing into one leaves
  // the pose as it was.
  py::class_<CameraPose>(
      module,
      "CameraPose",
      "Represents the pose (position & orientation) and other parameters of a particular camera.")
      .def_readonly("pose", &CameraPose::pose, "latest :class:`.Pose`")
      .def_readonly("camera", &CameraPose::camera, ":class:`.Camera`: camera parameteres")
      .def(
          "getWorldToCameraMatrix",
          [](const CameraPose& pose) { return matrixToArray(pose.getWorldToCameraMatrix()); },
          "4x4 homogeneous world-to-camera matrix")
      .def(
          "getCameraToWorldMatrix",
          [](const CameraPose& pose) { return matrixToArray(pose.getCameraToWorldMatrix()); },
          "4x4 homogeneous camera-to-world matrix")
      .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera");

  using quillmere::VioOutput;
  // Comes last in this function because its members mention GnssVioOutput and CameraPose. The
  // covariances are properties and not plain fields, since they pass through matrixToArray at each
  // read: `output.positionCovariance[0, 0] = 1` changes a temporary array, and the next read shows
  // the old value. A caller that uses one in a loop does better to read it once.
  py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
      .def_readonly("status", &VioOutput::status, "current :class:`.TrackingStatus`")
      .def_readonly("pose", &VioOutput::pose, "latest :class:`.Pose`")
      .def_property_readonly(
          "positionCovariance",
          [](const VioOutput& output) { return matrixToArray(output.positionCovariance); },
          "position uncertainty, 3x3 covariance matrix")
      .def_property_readonly(
          "velocityCovariance",
          [](const VioOutput& output) { return matrixToArray(output.velocityCovariance); },
          "velocity uncertainty, 3x3 covariance matrix")
      .def_readonly("velocity", &VioOutput::velocity, "current velocity (:class:`.Vector3d`)")
      .def_readonly("angularVelocity",
                    &VioOutput::angularVelocity,
                    "angular velocity vector in SI units (:class:`.Vector3d`)")
      // A new list whose poses are references into the output's trail.
      .def_readonly("poseTrail",
                    &VioOutput::poseTrail,
                    "trail of smoothed historical poses (list of :class:`.Pose` objects)")
      .def_readonly(
          "tag", &VioOutput::tag, "input tag from ``addTrigger``. Set to 0 for other outputs.")
      .def_readonly("globalPose",
                    &VioOutput::globalPose,
                    "Global pose, only returned if GNSS information is provided via "
                    ":class:`.Session`.addGnss(...)")
      .def("getCameraPose",
           &VioOutput::getCameraPose,
           ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. "
           "Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. ")
      .def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

// Kept apart from bindOutputs because it also needs Bitmap. Called before Bitmap or CameraPose is
// registered, it would still succeed, but the signatures of `image` and `cameraPose` would show
// native type names.
void bindFrame(py::module_& module) {
  using quillmere::Frame;
  // `cameraPose` is a reference into the frame, so a script that stores only the pose still keeps
  // the frame alive, together with the image it holds. The shared_ptr holder allows native code
  // and Python to hold the same frame.
  py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
      .def_readonly("index", &Frame::index, "Camera index")
      .def_readonly(
          "cameraPose", &Frame::cameraPose, ":class:`.CameraPose` corresponding this camera")
      .def_readonly("image",
                    &Frame::image,
                    ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace bindings
