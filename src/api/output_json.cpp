/*
 * Writes an output as JSON in two steps. While an output is being converted, prepare updates one
 * long-lived extras object and stores its text with the output; later, outputToJson parses that
 * text, adds the pose, motion, status and GNSS members and dumps the result. Keeping the extras as
 * text means each output has its own snapshot although the object behind it is reused. prepare
 * changes that object without a lock, so its callers must take turns, while outputToJson shares no
 * state.
 */
#include "api/output_json.hpp"

#include "util/diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace api {

namespace {

using json = nlohmann::json;

// The extras object as a session starts with it. Members not yet known are null; the first
// prepare() fills every one of them.
constexpr const char* kExtrasTemplate = R"({
  "positionCovariance": null,
  "velocityCovariance": null,
  "focalLength": 0.0,
  "travelledDistance": 0.0,
  "travelledDistanceXY": 0.0,
  "biasMean": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "biasCovarianceDiagonal": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "stationaryImu": false,
  "stationaryVisual": false,
  "poseTrail": []
})";

// A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
// array. A value that is not finite is dumped as null.
json toJson(const quillmere::Vector3d& v) {
  return {{"x", v.x}, {"y", v.y}, {"z", v.z}};
}

json toJson(const quillmere::Quaternion& q) {
  return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

// Rows in order.
json toJson(const quillmere::Matrix3& m) {
  // The identity matrix becomes [[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]].
  json rows = json::array();
  for (const auto& row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
  return rows;
}

const char* statusName(quillmere::TrackingStatus status) {
  switch (status) {
    case quillmere::TrackingStatus::INIT:
      return "INIT";
    case quillmere::TrackingStatus::TRACKING:
      return "TRACKING";
    case quillmere::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  // Reached for a number cast to the enum that matches no enumerator. There is no value to return
  // here, so util::fatal must not come back.
  util::fatal("invalid tracking status");
}

class OutputJsonExtrasImpl final : public OutputJsonExtras {
 public:
  // The parsed template is passed in parentheses because braces could make the library wrap it in
  // a one-element array.
  explicit OutputJsonExtrasImpl(bool includePoseTrail)
      : extras_(json::parse(kExtrasTemplate)), includePoseTrail_(includePoseTrail) {}

  void prepare(const OutputJsonExtrasValues& values,
               const std::vector<quillmere::Pose>& poseTrail,
               std::string& jsonExtras) override {
    // Each assignment replaces the value of the previous output, so nothing old remains as long as
    // every member is written on each call.
    extras_["positionCovariance"] = toJson(values.positionCovariance);
    extras_["velocityCovariance"] = toJson(values.velocityCovariance);
    extras_["focalLength"] = values.focalLength;
    extras_["travelledDistance"] = values.travelledDistance;
    extras_["travelledDistanceXY"] = values.travelledDistanceXY;
    // A reference into extras_, so the assignments below change the nested object itself and not a
    // copy.
    json& biasMean = extras_["biasMean"];
    biasMean["gyroscopeAdditive"] = toJson(values.gyroscopeAdditiveMean);
    biasMean["accelerometerAdditive"] = toJson(values.accelerometerAdditiveMean);
    biasMean["accelerometerTransform"] = toJson(values.accelerometerTransformMean);
    json& biasVariance = extras_["biasCovarianceDiagonal"];
    biasVariance["gyroscopeAdditive"] = toJson(values.gyroscopeAdditiveVariance);
    biasVariance["accelerometerAdditive"] = toJson(values.accelerometerAdditiveVariance);
    biasVariance["accelerometerTransform"] = toJson(values.accelerometerTransformVariance);
    extras_["stationaryImu"] = values.stationaryImu;
    extras_["stationaryVisual"] = values.stationaryVisual;
    // When the trail is not wanted, the member stays in the text as the template's empty array.
    if (includePoseTrail_) {
      json& trail = extras_["poseTrail"];
      // Starts over, as otherwise the poses of earlier outputs would pile up.
      trail = json::array();
      for (const quillmere::Pose& pose : poseTrail) {
        trail.push_back({{"orientation", toJson(pose.orientation)},
                         {"position", toJson(pose.position)},
                         {"time", pose.time}});
      }
    }
    jsonExtras = extras_.dump();
  }

 private:
  json extras_;
  const bool includePoseTrail_;
};

}  // namespace

std::string outputToJson(const quillmere::VioOutput& output, const std::string& jsonExtras) {
  // Begins as an empty object so that the result is an object with or without extras.
  json document = json::object();
  if (!jsonExtras.empty()) {
    // Always a text that prepare() wrote, so anything but an object is a bug.
    json extras = json::parse(jsonExtras);
    QUILLMERE_CHECK(extras.is_object());
    document = std::move(extras);
  }
  // Assigned after the extras are taken over, so these members would win if a name ever appeared
  // in both.
  document["time"] = output.pose.time;
  document["position"] = toJson(output.pose.position);
  document["orientation"] = toJson(output.pose.orientation);
  document["velocity"] = toJson(output.velocity);
  document["angularVelocity"] = toJson(output.angularVelocity);
  document["acceleration"] = toJson(output.acceleration);
  document["status"] = statusName(output.status);
  // Without a GNSS pose the member is left out altogether, not written as null, so readers must
  // test for its presence.
  if (output.globalPose) {
    const quillmere::GnssVioOutput& global = *output.globalPose;
    document["globalPose"] = {
        {"coordinates",
         {{"altitude", global.coordinates.altitude},
          {"latitude", global.coordinates.latitude},
          {"longitude", global.coordinates.longitude}}},
        {"enuPositionCovariance", toJson(global.enuPositionCovariance)},
        {"orientation", toJson(global.orientation)},
        {"velocity", toJson(global.velocity)},
        {"velocityCovariance", toJson(global.velocityCovariance)},
    };
  }
  return document.dump();
}

std::unique_ptr<OutputJsonExtras> createOutputJsonExtras(bool includePoseTrail) {
  return std::make_unique<OutputJsonExtrasImpl>(includePoseTrail);
}

}  // namespace api
