#include "api/calibration.hpp"

#include "api/camera_calibration.hpp"
#include "api/json_number.hpp"
#include "codegen/parameter_header.hpp"
#include "codegen/tracker_camera_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "util/lidar_kind.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <istream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace api {

namespace {

using json = nlohmann::json;

struct ModelName {
  const char* name;
  tracker::CameraModel model;
  bool fisheye;  // sets `fisheyeCamera` when it is camera 0 or 1
};

constexpr ModelName kModelNames[] = {
    {"pinhole", tracker::CameraModel::PINHOLE, false},
    {"kannala-brandt4", tracker::CameraModel::KANNALA_BRANDT, true},
    {"kannala-brandt18", tracker::CameraModel::KANNALA_BRANDT, true},
    {"brown-conrady", tracker::CameraModel::BROWN_CONRADY, false},
    {"omnidir", tracker::CameraModel::OMNIDIR, true},
};

// Only the first two cameras are the tracked pair whose model the tracker needs to know.
constexpr size_t kTrackedCameraCount = 2;

const ModelName* findModel(const std::string& name) {
  for (const ModelName& model : kModelNames) {
    if (name == model.name) return &model;
  }
  return nullptr;
}

// Element (i, j) of the matrix is value[i][j]. `object` is read through const operator[], so an
// object that is not a JSON object throws the library's type error.
Eigen::Matrix4d readMatrix(const json& object, const char* key, const std::string& owner) {
  if (object.is_object() && !object.contains(key)) {
    throw std::runtime_error(util::format("Json has no key: %s", key));
  }
  const json& value = object[key];
  bool fourByFour = value.is_array() && value.size() == 4;
  for (size_t row = 0; fourByFour && row < 4; ++row) {
    fourByFour = value[row].is_array() && value[row].size() == 4;
  }
  if (!fourByFour) {
    throw std::runtime_error(util::format(
        "calibration.json: `%s` of %s must be 4 rows of 4 numbers.", key, owner.c_str()));
  }
  Eigen::Matrix4d matrix;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const json& number = value[row][column];
      if (!number.is_number()) {
        throw std::runtime_error(util::format(
            "calibration.json: `%s` of %s must be 4 rows of 4 numbers.", key, owner.c_str()));
      }
      matrix(row, column) = number.get<double>();
    }
  }
  return matrix;
}

// The JSON type a field must have, for messages.
template <typename T>
const char* typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "a number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a text";
  } else {
    return "a list of numbers";
  }
}

// The field `key` of `owner` into `target` when present; a value of another type throws with
// the field's name, not the library's text.
template <typename T>
void readIfPresent(const json& object, const char* key, T& target, const std::string& owner) {
  if (!object.contains(key)) return;
  const auto refuse = [&] {
    throw std::runtime_error(util::format(
        "calibration.json: `%s` of %s must be %s.", key, owner.c_str(), typeName<T>()));
  };
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    if (!jsonNumber(object[key], target)) refuse();
  } else {
    try {
      target = object[key].get<T>();
    } catch (const json::exception&) {
      refuse();
    }
  }
}

CameraCalibration readCamera(const json& entry,
                             size_t index,
                             odometry::TrackerCameraParameters& tracker) {
  CameraCalibration calibration;
  if (!entry.contains("imuToCamera")) {
    throw std::runtime_error(
        util::format("calibration.json: Field `imuToCamera` is missing for camera %zu.", index));
  }
  calibration.imuToCamera = readMatrix(entry, "imuToCamera", util::format("camera %zu", index));

  if (!entry.contains("model")) {
    throw std::runtime_error(
        util::format("calibration.json: Field `model` missing for camera %zu. Expected "
                     "`pinhole`, `kannala-brandt4` or `brown-conrady`.",
                     index));
  }
  const std::string owner = util::format("camera %zu", index);
  std::string modelName;
  readIfPresent(entry, "model", modelName, owner);
  const ModelName* model = findModel(modelName);
  if (!model) {
    // Taking it for another model would ignore its distortion without a word.
    throw std::runtime_error(
        util::format("calibration.json: camera %zu has the model `%s`. Expected `pinhole`, "
                     "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`.",
                     index,
                     modelName.c_str()));
  }
  CameraModelParameters& intrinsics = calibration.modelParameters;
  intrinsics.model = static_cast<int>(model->model);
  if (model->fisheye && index < kTrackedCameraCount) {
    tracker.fisheyeCamera = true;
  }

  readIfPresent(entry, "focalLengthX", intrinsics.focalLengthX, owner);
  readIfPresent(entry, "focalLengthY", intrinsics.focalLengthY, owner);
  readIfPresent(entry, "principalPointX", intrinsics.principalPointX, owner);
  readIfPresent(entry, "principalPointY", intrinsics.principalPointY, owner);
  readIfPresent(entry, "shutterRollTimeSeconds", calibration.shutterRollTimeSeconds, owner);
  readIfPresent(entry, "rollingShutterLeftToRight", calibration.rollingShutterLeftToRight, owner);
  // The singular key, read last, wins when a document has both.
  readIfPresent(entry, "distortionCoefficients", intrinsics.distortionCoefficients, owner);
  readIfPresent(entry, "distortionCoefficient", intrinsics.distortionCoefficients, owner);
  readIfPresent(entry, "imageWidth", calibration.imageWidth, owner);
  // Scaling works from widths alone; the height is only checked against. (The JSON parser
  // refuses numbers beyond double's range, so what is read is finite.)
  readIfPresent(entry, "imageHeight", calibration.imageHeight, owner);
  return calibration;
}

void readLidars(const json& lidars, odometry::ParameterHeader& header) {
  std::set<int> kinds;
  for (size_t index = 0; index < lidars.size(); ++index) {
    const json& entry = lidars[index];
    const std::string owner = util::format("lidar %zu", index);
    if (!entry.is_object()) {
      throw std::runtime_error(
          util::format("calibration.json: %s must be a JSON object.", owner.c_str()));
    }
    odometry::ParameterHeader::Lidar lidar;
    lidar.imuToLidar = readMatrix(entry, "imuToLidar", owner);
    if (!entry.contains("model")) {
      throw std::runtime_error(
          util::format("calibration.json: Field `model` missing for lidar %zu.", index));
    }
    std::string name;
    readIfPresent(entry, "model", name, owner);
    const std::optional<int> kind = util::findLidarKind(name);
    if (!kind) throw std::runtime_error(util::format("Unknown lidar model `%s`.", name.c_str()));
    if (!kinds.insert(*kind).second) {
      throw std::runtime_error("Multiple lidars with the same model are not supported.");
    }
    lidar.kind = *kind;
    header.lidars.push_back(lidar);
  }
}

}  // namespace

void parseCalibrationJson(
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>& cameraCalibrations,
    odometry::ParameterHeader& header,
    odometry::TrackerCameraParameters& tracker,
    std::istream& stream) {
  // Without exceptions, so that any syntax error, trailing text included, gets one message.
  const json document = json::parse(stream, nullptr, false);
  if (document.is_discarded()) throw std::runtime_error("Malformed calibration.json file.");

  // Const access throughout: on a const value, operator[] of the wrong kind of value throws the
  // library's type error, where the mutable one would turn a null into an object or array. Keys
  // are checked with contains() first, as a const lookup of a missing key is undefined.
  if (!document.is_object()) {
    throw std::runtime_error("calibration.json: the document must be a JSON object.");
  }
  cameraCalibrations.clear();
  if (document.contains("cameras")) {
    const json& cameras = document["cameras"];
    if (!cameras.is_array() && !cameras.is_null()) {
      throw std::runtime_error("calibration.json: `cameras` must be a list of camera objects.");
    }
    for (size_t index = 0; index < cameras.size(); ++index) {
      if (!cameras[index].is_object()) {
        throw std::runtime_error(
            util::format("calibration.json: camera %zu must be a JSON object.", index));
      }
      cameraCalibrations.push_back(readCamera(cameras[index], index, tracker));
    }
  }

  if (document.contains("lidars")) {
    if (!document["lidars"].is_array()) {
      throw std::runtime_error("calibration.json: `lidars` must be a list of lidar objects.");
    }
    readLidars(document["lidars"], header);
  }

  header.imuToOutput = document.contains("imuToOutput")
                           ? readMatrix(document, "imuToOutput", "the document")
                           : Eigen::Matrix4d::Identity();

  if (document.contains("imuToGnss")) {
    const json& imuToGnss = document["imuToGnss"];
    if (!imuToGnss.is_array() || imuToGnss.size() != 3) {
      throw std::runtime_error("calibration.json: `imuToGnss` must be an array of 3 numbers.");
    }
    for (int i = 0; i < 3; ++i) {
      if (!imuToGnss[i].is_number()) {
        throw std::runtime_error("calibration.json: `imuToGnss` must be an array of 3 numbers.");
      }
      header.imuToGnss(i) = imuToGnss[i].get<double>();
    }
  }
}

}  // namespace api
