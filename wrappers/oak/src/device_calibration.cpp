/*
 * Reads the factory calibration through the device's Python methods and writes the JSON document
 * straight into a text stream. The entry function chooses the camera sockets and writes the outer
 * frame; the inner reader composes the transforms, appends the camera objects to the same stream
 * and returns the colour-camera values. Those values then feed the "auxiliary" object, so the
 * inner reader must run first. Transforms are 4 x 4 matrices applied right to left, and
 * rectification rotations are multiplied in front once the IMU-to-camera chain is complete.
 */
#include "wrappers/oak/src/device_calibration.hpp"

#include "api/type_convert.hpp"
#include "util/pose_math.hpp"

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/depthai_lookup.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <sstream>

namespace py = pybind11;

namespace quillmere::daiPlugin {

namespace {

using RowMajor4d = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// The device gives extrinsic translations in centimetres.
constexpr float kCentimetresToMetres = 0.01f;
// This limit applies to the document; the vector in DeviceCalibration keeps the full list the
// device gave.
constexpr std::size_t kWrittenCoefficients = 8;

// IMU to left camera by board model, rows as the boards are built.
constexpr double kBwImuToLeft[16] = {
    0, -1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, 1, 0.0025, 0, 0, 0, 1};
// Same translation as the BW matrix, but with the IMU turned half a turn about its x axis: the y
// and z columns change sign.
constexpr double kDmImuToLeft[16] = {
    0, 1, 0, 0.052, 1, 0, 0, 0.013662, 0, 0, -1, 0.0025, 0, 0, 0, 1};
constexpr double kRaeImuToLeft[16] = {-0.026782301252137763,
                                      0.9996169846558838,
                                      -0.006970819687709129,
                                      0.021948639715667087,
                                      0.49301449762079336,
                                      0.01927471696901628,
                                      0.8698075594184504,
                                      -0.024889825829214833,
                                      0.8696087703532873,
                                      0.019858732921390454,
                                      -0.4933418867797468,
                                      -0.049834371192552886,
                                      0,
                                      0,
                                      0,
                                      1};

// `imuToLeft` points at 16 numbers in row-major order, which is how boardImuToLeft maps them; a
// column-major table would be read transposed.
struct BoardRow {
  const char* prefix;
  const double* imuToLeft;
};

// The first row whose prefix starts the board name wins.
constexpr BoardRow kBoards[] = {
    {"BW", kBwImuToLeft},
    {"DM", kDmImuToLeft},
    {"OAK-D-S2", kDmImuToLeft},
    {"RAE", kRaeImuToLeft},
};

// With a start position of 0, rfind can match at index 0 alone, so the rest of the text is not
// searched. The comparison is case-sensitive.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// An unknown board does not stop the session: it prints a warning and gets the BW transform. A
// caller avoids this lookup by passing its own IMU to left camera matrix.
Eigen::Matrix4d boardImuToLeft(const std::string& boardName) {
  for (const BoardRow& row : kBoards) {
    if (startsWith(boardName, row.prefix)) return Eigen::Map<const RowMajor4d>(row.imuToLeft);
  }
  std::fprintf(stderr,
               "Quillmere SDK: WARN: unrecoginzed OAK board name '%s'\nyou may need to manually "
               "set IMU-to-camera extrinsics (configuration.imuToCameraLeft)\n",
               boardName.c_str());
  return Eigen::Map<const RowMajor4d>(kBwImuToLeft);
}

// An n x n device matrix (n = 3 or 4; any sequence of sequences of numbers) in the upper left of
// an identity. Every number passes through single precision, as the device stores it; `scale`
// multiplies the last column of the first n - 1 rows.
Eigen::Matrix4d readCalibrationMatrix(const py::handle& value,
                                      int n,
                                      float scale,
                                      const char* what) {
  // The list constructor copies any Python sequence into a list, and a list is taken as it is.
  // Rows and columns beyond n are ignored; too few raise the plug-in error before an index could
  // run past the end.
  const py::list rows(py::reinterpret_borrow<py::object>(value));
  if (rows.size() < static_cast<std::size_t>(n)) {
    throw pluginError(std::string(what) + " gave " + std::to_string(rows.size()) +
                      " rows, expected " + std::to_string(n));
  }
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  for (int r = 0; r < n; ++r) {
    const py::list row(rows[r]);
    if (row.size() < static_cast<std::size_t>(n)) {
      throw pluginError(std::string(what) + " gave a row of " + std::to_string(row.size()) +
                        " numbers, expected " + std::to_string(n));
    }
    for (int c = 0; c < n; ++c) matrix(r, c) = row[c].cast<float>();
  }
  // With n = 4 this is the translation column, so 7.5 cm becomes about 0.075 m while the corner
  // element stays 1. With n = 3 the same block covers the top two numbers of the third column, the
  // principal point of an intrinsic matrix, so 3 x 3 callers pass a scale of 1.
  matrix.block(0, n - 1, n - 1, 1) *= static_cast<double>(scale);
  return matrix;
}

// Clears `out` first, so a reused vector holds the coefficients of this socket alone. The length
// is whatever the device returns; writeCoefficients brings it to a fixed size later.
void readDistortionCoefficients(const py::handle& calibration,
                                const py::handle& socket,
                                std::vector<float>& out) {
  out.clear();
  for (const py::handle coefficient :
       py::list(calibration.attr("getDistortionCoefficients")(socket))) {
    out.push_back(coefficient.cast<float>());
  }
}

// Going through the dictionary's `get` with a default means an absent "boardName" does not raise a
// KeyError. A value of another type, None included, becomes a plug-in error that shows the value.
std::string readBoardName(const py::handle& calibration) {
  const py::dict eeprom(calibration.attr("eepromToJson")());
  const py::object name = eeprom.attr("get")("boardName", "");
  if (!py::isinstance<py::str>(name)) {
    throw pluginError("the device's board name is not a text: " +
                      py::repr(name).cast<std::string>());
  }
  return name.cast<std::string>();
}

// Numbers as a default stream writes them: at most 6 significant digits, "-0" kept.
void writeMatrix(std::ostream& out, const Eigen::Matrix4d& matrix) {
  // Nested arrays, one per row; the identity comes out as
  // [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]].
  out << '[';
  for (int r = 0; r < 4; ++r) {
    out << (r > 0 ? ",[" : "[");
    for (int c = 0; c < 4; ++c) out << (c > 0 ? "," : "") << matrix(r, c);
    out << ']';
  }
  out << ']';
}

// The first 8 coefficients; a shorter list is padded with zeros (no distortion in those terms).
void writeCoefficients(std::ostream& out, const std::vector<float>& coefficients) {
  out << '[';
  for (std::size_t i = 0; i < kWrittenCoefficients; ++i) {
    // Five coefficients are followed by three zeros, and a list of 14 loses its last six. The
    // bounds test comes before the element access, so a short or empty list is not read past its
    // end.
    out << (i > 0 ? "," : "") << (i < coefficients.size() ? coefficients[i] : 0.0f);
  }
  out << ']';
}

// Writes bare members with no braces and no comma at either end, so the caller opens the object
// first and starts its next member with a comma.
void writeIntrinsics(std::ostream& out, const Eigen::Matrix3d& k, const ImageSize& size) {
  out << "\"focalLengthX\":" << k(0, 0) << ",\"focalLengthY\":" << k(1, 1)
      << ",\"principalPointX\":" << k(0, 2) << ",\"principalPointY\":" << k(1, 2)
      << ",\"imageWidth\":" << size.width << ",\"imageHeight\":" << size.height;
}

// One camera object: a "pinhole" model for rectified images, else "brown-conrady" with the
// distortion coefficients.
void writeCameraJson(std::ostream& out,
                     const Eigen::Matrix4d& imuToCamera,
                     const py::handle& calibration,
                     const py::handle& socket,
                     const ImageSize& size,
                     bool rectified) {
  // The image size goes along with the request, so focal lengths and principal point come back in
  // pixels of that size rather than of the full sensor.
  const Eigen::Matrix4d intrinsics = readCalibrationMatrix(
      calibration.attr("getCameraIntrinsics")(socket, size.width, size.height),
      3,
      1.0f,
      "getCameraIntrinsics");
  out << '{';
  writeIntrinsics(out, intrinsics.topLeftCorner<3, 3>(), size);
  out << ",\"imuToCamera\":";
  writeMatrix(out, imuToCamera);
  if (rectified) {
    out << ",\"model\":\"pinhole\"";
  } else {
    std::vector<float> coefficients;
    readDistortionCoefficients(calibration, socket, coefficients);
    out << ",\"model\":\"brown-conrady\",\"distortionCoefficients\":";
    writeCoefficients(out, coefficients);
  }
  out << '}';
}

// `imuToCamera` already contains the rectification rotation when images are rectified. `socket`
// remains the physical camera, which extrinsic queries need even where the intrinsics come from
// another socket.
struct MonoCamera {
  Eigen::Matrix4d imuToCamera;
  py::object socket;
  py::object intrinsicsSocket;  // rectified images share the right camera's intrinsics
};

// Everything but the document's frame: appends the camera objects to `out`.
DeviceCalibration readCameraCalibration(const Configuration& configuration,
                                        const Matrix4& imuToCameraLeft,
                                        const py::handle& device,
                                        const py::object& leftSocket,
                                        const py::object& rightSocket,
                                        bool stereo,
                                        const char* colorResolutionName,
                                        std::ostream& out) {
  const bool rae = isRae(configuration);
  const py::object calibration = device.attr("readCalibration")();
  const Eigen::Matrix4d leftToRight =
      readCalibrationMatrix(calibration.attr("getCameraExtrinsics")(leftSocket, rightSocket),
                            4,
                            kCentimetresToMetres,
                            "getCameraExtrinsics");
  // Read even when the caller supplies the IMU transform, so a board name that is not text fails
  // in both cases.
  const std::string boardName = readBoardName(calibration);
  // NaN counts as set, as any non-zero value.
  Eigen::Matrix4d imuToLeft =
      imuToCameraLeft[3][3] != 0.0 ? api::toEigen(imuToCameraLeft) : boardImuToLeft(boardName);
  // Takes a point from the IMU to the left camera and on to the right one. This must come before
  // the rectification below, because the factory left-to-right transform relates the unrectified
  // cameras.
  Eigen::Matrix4d imuToRight = leftToRight * imuToLeft;

  // Stereo is rectified by default and monocular is not. `forceRectified` turns it on for
  // monocular, and `forceUnrectified` wins over both other flags.
  const bool rectified =
      (configuration.useStereo || configuration.forceRectified) && !configuration.forceUnrectified;
  Eigen::Matrix4d leftRectification = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d rightRectification = Eigen::Matrix4d::Identity();
  // The rotations act on camera coordinates, hence the multiplication from the left. They are read
  // as 3 x 3 matrices into an identity, so they add no translation and the camera centres stay
  // where they were.
  if (rectified) {
    leftRectification =
        readCalibrationMatrix(calibration.attr("getStereoLeftRectificationRotation")(),
                              3,
                              1.0f,
                              "getStereoLeftRectificationRotation");
    rightRectification =
        readCalibrationMatrix(calibration.attr("getStereoRightRectificationRotation")(),
                              3,
                              1.0f,
                              "getStereoRightRectificationRotation");
    imuToLeft = leftRectification * imuToLeft;
    imuToRight = rightRectification * imuToRight;
  }
  // Both records copy the transforms, so they have to be made after the rectification step.
  const MonoCamera left{imuToLeft, leftSocket, rectified ? rightSocket : leftSocket};
  const MonoCamera right{imuToRight, rightSocket, rightSocket};
  // In stereo the left camera is primary, in monocular the right one. `stereo` is also true for
  // RAE boards with useStereo off, so it can differ from `rectified`.
  const MonoCamera& primary = stereo ? left : right;
  const MonoCamera& secondary = stereo ? right : left;

  const py::object colorSocket = getDaiAttribute("CameraBoardSocket", "CAM_A");
  Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
  if (rae) {
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: Setting color->primary calibration to identity matrix!\n");
  } else {
    rgbToPrimary =
        readCalibrationMatrix(calibration.attr("getCameraExtrinsics")(colorSocket, primary.socket),
                              4,
                              kCentimetresToMetres,
                              "getCameraExtrinsics");
  }
  // The primary camera's axes were turned by its rectification, so the colour transform must end
  // in the same turned axes. On RAE the identity is replaced by that rotation here.
  if (rectified) rgbToPrimary = (stereo ? leftRectification : rightRectification) * rgbToPrimary;

  DeviceCalibration result;
  // Neither record is const, because their Python members are moved into the result below. An
  // unknown resolution name is therefore reported only after the device's extrinsics have been
  // read.
  SensorResolution mono = monoResolution(configuration.inputResolution);
  ColorResolution color = monoHeightToResolution(mono.height, colorResolutionName);
  result.monoSize = {mono.width, mono.height};
  result.monoSensorResolution = std::move(mono.member);
  result.rgbSensorSize = {color.sensor.width, color.sensor.height};
  result.rgbSensorResolution = std::move(color.sensor.member);
  readDistortionCoefficients(calibration, colorSocket, result.rgbDistortionCoefficients);
  // With 400p mono input a tracked colour image is 640 x 360; an untracked one keeps the sensor
  // size, such as 1920 x 1080. The intrinsics below are requested at this size, so it must be set
  // first.
  result.rgbSize = configuration.useColor ? ImageSize{color.reducedWidth, color.reducedHeight}
                                          : result.rgbSensorSize;
  // On RAE the result keeps focal lengths of 1 and a principal point of 0. A tracked colour camera
  // still gets the device's own intrinsics in the document, since writeCameraJson queries them
  // itself.
  Eigen::Matrix4d rgbIntrinsics = Eigen::Matrix4d::Identity();
  if (rae) {
    std::fprintf(stderr,
                 "Quillmere SDK: WARN: Setting color camera intrinsics to identity matrix!\n");
  } else {
    rgbIntrinsics =
        readCalibrationMatrix(calibration.attr("getCameraIntrinsics")(
                                  colorSocket, result.rgbSize.width, result.rgbSize.height),
                              3,
                              1.0f,
                              "getCameraIntrinsics");
  }
  result.rgbIntrinsics = api::toMatrix3(rgbIntrinsics.topLeftCorner<3, 3>());

  // Captures by reference, so `result.monoSize` has to be filled before the first call.
  auto writeMono = [&](const MonoCamera& camera) {
    writeCameraJson(
        out, camera.imuToCamera, calibration, camera.intrinsicsSocket, result.monoSize, rectified);
  };
  if (configuration.useColor) {
    // Goes from the IMU to the primary camera and back out to the colour camera. When rectified,
    // both factors carry the same rotation R, and inverse(R * T) * (R * P) = inverse(T) * P, so
    // the colour pose is free of rectification. That matches writing this camera as unrectified on
    // the next line.
    const Eigen::Matrix4d imuToColor = util::rigidInverseMatrix(rgbToPrimary) * primary.imuToCamera;
    writeCameraJson(out, imuToColor, calibration, colorSocket, result.rgbSize, false);
    out << ',';
    writeMono(primary);
    // The colour camera is now itself the primary, so its transform to the primary is the
    // identity. Resetting it any earlier would spoil `imuToColor`.
    rgbToPrimary = Eigen::Matrix4d::Identity();
  } else {
    writeMono(primary);
    out << ',';
    writeMono(secondary);
  }
  result.rgbToPrimary = api::toMatrix4(rgbToPrimary);
  return result;
}

}  // namespace

DeviceCalibration readDeviceCalibration(const Configuration& configuration,
                                        const Matrix4& imuToCameraLeft,
                                        const py::handle& device) {
  const bool rae = isRae(configuration);
  // The back-camera flag counts only on RAE boards; on other boards it is ignored and the sockets
  // stay CAM_B and CAM_C.
  const bool backCameras = rae && useRaeBackCameras(configuration);
  const py::object leftSocket =
      getDaiAttribute("CameraBoardSocket", backCameras ? "CAM_D" : "CAM_B");
  const py::object rightSocket =
      getDaiAttribute("CameraBoardSocket", backCameras ? "CAM_E" : "CAM_C");
  const bool stereo = rae || configuration.useStereo;

  std::ostringstream json;
  json << "{\"cameras\":[";
  DeviceCalibration result = readCameraCalibration(configuration,
                                                   imuToCameraLeft,
                                                   device,
                                                   leftSocket,
                                                   rightSocket,
                                                   stereo,
                                                   rae ? "720p" : "1080p",
                                                   json);
  json << ']';
  // A tracked colour camera is already the first entry of "cameras", so it is not listed a second
  // time.
  if (!configuration.useColor) {
    json << ",\"auxiliary\":[{";
    writeIntrinsics(json, api::toEigen(result.rgbIntrinsics), result.rgbSize);
    json << ",\"rgbToPrimary\":";
    writeMatrix(json, api::toEigen(result.rgbToPrimary));
    json << ",\"model\":\"brown-conrady\",\"distortionCoefficients\":";
    writeCoefficients(json, result.rgbDistortionCoefficients);
    json << "}]";
  }
  // A null offset leaves the key out entirely instead of writing zeros, which would claim an
  // antenna located at the IMU.
  if (configuration.imuToGnss) {
    const Vector3d& offset = *configuration.imuToGnss;
    json << ",\"imuToGnss\":[" << offset.x << ',' << offset.y << ',' << offset.z << ']';
  }
  json << '}';
  result.calibrationJson = json.str();
  return result;
}

}  // namespace quillmere::daiPlugin
