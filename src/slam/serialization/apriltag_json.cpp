/*
 * Turns a JSON list of tags into descriptions and refuses the whole file at the first element that
 * breaks a rule. Parsing comes first, then each element has its id, matrix and remaining fields
 * tested in a fixed order, which decides the message a file with several mistakes produces.
 * Finished descriptions gather in a local list that joins the caller's only after the last element
 * has passed. The loader on top decides from the session's parameters whether to read at all, then
 * has the result checked against the landmark settings.
 */
#include "slam/serialization/apriltag_json.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "util/text.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace slam {

namespace {

using json = nlohmann::json;

// Largest deviation of the rotation block from a rotation, both in its determinant and in the
// Frobenius norm of R Rᵀ - I: a matrix written with six or seven digits passes.
constexpr double kRotationTolerance = 0.001;

// Being noreturn lets callers such as `parseFile` end in a call to it without a return statement.
[[noreturn]] void reject(const std::string& message) {
  throw std::runtime_error(message);
}

bool isNumberOrBoolean(const json& value) {
  return value.is_number() || value.is_boolean();
}

// A JSON number or boolean as a double (true and false as 1 and 0).
double numberValue(const json& value) {
  return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

// "id" as a 32-bit integer: booleans count as 1 and 0, fractions truncate toward zero.
std::int32_t readId(const json& value, const std::string& path) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int32_t>::max();
  const auto outOfRange = [&]() {
    reject(util::format("AprilTag id %s out of range in %s", value.dump().c_str(), path.c_str()));
  };
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned values are handled first because the library's is_number_integer is true for them as
  // well, and reading one above the signed 64-bit maximum as int64 would wrap to a negative
  // number.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kHighest)) outOfRange();
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    const std::int64_t id = value.get<std::int64_t>();
    if (id < kLowest || id > kHighest) outOfRange();
    return static_cast<std::int32_t>(id);
  }
  // 2.9 becomes 2 and -2.9 becomes -2. The range is tested on the double, before the cast, because
  // casting a value that does not fit an int32 is undefined; both limits are exact as doubles.
  const double truncated = std::trunc(value.get<double>());
  // Also false for a NaN.
  if (!(truncated >= static_cast<double>(kLowest) && truncated <= static_cast<double>(kHighest))) {
    outOfRange();
  }
  return static_cast<std::int32_t>(truncated);
}

bool isValidTransform(const Eigen::Matrix4d& transform) {
  // A NaN would pass the tolerance tests below, which only reject what compares above them.
  if (!transform.allFinite()) return false;
  const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
  if (std::abs(rotation.determinant() - 1.0) > kRotationTolerance) return false;
  // The determinant alone is not enough: a block scaling one axis by 2 and another by 0.5 still
  // has determinant 1, and fails here.
  if ((rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm() > kRotationTolerance) {
    return false;
  }
  // Compared exactly, without the tolerance that the rotation block gets.
  return transform.row(3) == Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0);
}

json parseFile(const std::string& path) {
  std::ifstream stream(path);
  if (!stream.is_open()) reject(util::format("Cannot open file: %s", path.c_str()));
  try {
    // parse_error derives from json::exception, so its handler has to stay ahead of the general
    // one to be reached.
    return json::parse(stream);
  } catch (const json::parse_error& error) {
    // Not the library's text: it quotes the bytes last read, which may be no text at all.
    reject(
        util::format("AprilTag file %s is not valid JSON (at byte %zu)", path.c_str(), error.byte));
  } catch (const json::exception& error) {  // numbers beyond double's range
    reject(util::format("AprilTag file %s is not valid JSON: %s", path.c_str(), error.what()));
  }
}

}  // namespace

void readAprilTagJson(std::vector<AprilTagDescription>& descriptions, const std::string& path) {
  const json document = parseFile(path);
  if (!document.is_array()) {
    reject(util::format("AprilTag file %s must hold an array of tags", path.c_str()));
  }
  // Collected apart from the caller's list, so that a throw halfway through the file leaves
  // `descriptions` as it was.
  std::vector<AprilTagDescription> read;
  // Holds the ids of this file alone; entries already in `descriptions` are not compared.
  absl::flat_hash_set<std::int32_t> ids;
  for (std::size_t index = 0; index < document.size(); ++index) {
    const json& element = document[index];
    // Ends in `reject`, so it never returns, and the code after a call can rely on the key being
    // there with the right type.
    const auto missing = [&](const char* key, const char* type) {
      reject(util::format(
          "AprilTag file %s: tag %zu needs \"%s\" as a %s", path.c_str(), index, key, type));
    };
    if (!element.is_object()) {
      reject(util::format("AprilTag file %s: tag %zu is not an object", path.c_str(), index));
    }
    // `contains` has to come first: the const operator[] of the library must not be used with a
    // key the object lacks.
    if (!element.contains("id") || !isNumberOrBoolean(element["id"])) missing("id", "number");
    AprilTagDescription description;
    description.id = readId(element["id"], path);

    if (!element.contains("tagToWorld")) reject("Json has no key: tagToWorld");
    const json& rows = element["tagToWorld"];
    Eigen::Matrix4d transform;
    // Once `shaped` turns false both loops stop, so no row or column is read from a value of the
    // wrong shape. The matrix may then be partly filled, but the rejection below comes before its
    // first use. Booleans do not count as numbers here, unlike in "id" and "size".
    bool shaped = rows.is_array() && rows.size() == 4;
    for (std::size_t i = 0; shaped && i < 4; ++i) {
      shaped = rows[i].is_array() && rows[i].size() == 4;
      for (std::size_t j = 0; shaped && j < 4; ++j) {
        shaped = rows[i][j].is_number();
        if (shaped) transform(i, j) = rows[i][j].get<double>();
      }
    }
    if (!shaped) {
      reject(util::format("AprilTag file %s: tag %zu needs \"tagToWorld\" as 4 rows of 4 numbers",
                          path.c_str(),
                          index));
    }
    // Compares ids after conversion, so 7 and 7.4 clash, as do 1 and true.
    if (!ids.insert(description.id).second) {
      reject(util::format(
          "AprilTag with id=%d is defined multiple times in %s", description.id, path.c_str()));
    }
    if (!isValidTransform(transform)) {
      reject(
          util::format("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                       description.id));
    }

    if (!element.contains("size") || !isNumberOrBoolean(element["size"])) missing("size", "number");
    // Narrowed to float before the test, so a positive size too small for a float, such as 1e-60,
    // becomes 0 and is rejected.
    description.size = static_cast<float>(numberValue(element["size"]));
    // The corners lie half the size from the centre: a tag of no size has none to find.
    if (!(std::isfinite(description.size) && description.size > 0.0f)) {
      reject(util::format("AprilTag with id=%d has \"size\" %s in %s; it must be above 0",
                          description.id,
                          element["size"].dump().c_str(),
                          path.c_str()));
    }
    if (!element.contains("family") || !element["family"].is_string()) {
      missing("family", "string");
    }
    description.family = element["family"].get<std::string>();
    // The matrix has passed `isValidTransform` by now, so its upper left block is a rotation
    // within tolerance.
    description.tagToWorld = util::RigidPose::fromMatrix(transform);
    read.push_back(std::move(description));
  }
  // Reached only when every element passed; an empty array gets here too and appends nothing.
  descriptions.insert(descriptions.end(),
                      std::make_move_iterator(read.begin()),
                      std::make_move_iterator(read.end()));
}

std::vector<AprilTagDescription> loadAprilTagDescriptions(
    const odometry::SlamMapParameters& map, const odometry::SlamLandmarkParameters& landmarks) {
  std::vector<AprilTagDescription> descriptions;
  // With either switch off the file is not even opened, so a wrong path goes unnoticed until both
  // are on.
  if (!map.useSlam || !landmarks.aprilTagEnabled) return descriptions;
  if (!landmarks.aprilTagPath.empty()) readAprilTagJson(descriptions, landmarks.aprilTagPath);
  // Runs after reading because it takes the descriptions, and also when no path is set and the
  // list is empty.
  checkAprilTagConfiguration(landmarks, descriptions);
  return descriptions;
}

}  // namespace slam
