#pragma once

#include "api/types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace api {

// The output JSON document of `output`: one compact object, keys in ascending byte order,
// numbers as nlohmann-json writes doubles (1.0, not 1; non-finite values as null). Base members:
// "acceleration", "angularVelocity", "orientation" {w, x, y, z}, "position", "status" ("INIT",
// "TRACKING" or "LOST_TRACKING"), "time", "velocity", and "globalPose" when the output has one.
// `jsonExtras` is empty or a text that OutputJsonExtras::prepare wrote; its members are added
// (base members win). Reads only `output` and `jsonExtras`, so any thread may call it. A status
// outside the enumeration is fatal ("invalid tracking status").
std::string outputToJson(const quillmere::VioOutput& output, const std::string& jsonExtras);

// The values of one output that the extra members of its document show.
struct OutputJsonExtrasValues {
  quillmere::Matrix3 positionCovariance{};
  quillmere::Matrix3 velocityCovariance{};
  float focalLength = -1.0f;  // pixels; -1 when unknown
  // The session's totals after this output, metres.
  double travelledDistance = 0.0;
  double travelledDistanceXY = 0.0;
  // IMU bias means and the diagonals of their covariances.
  quillmere::Vector3d gyroscopeAdditiveMean;
  quillmere::Vector3d accelerometerAdditiveMean;
  quillmere::Vector3d accelerometerTransformMean;
  quillmere::Vector3d gyroscopeAdditiveVariance;
  quillmere::Vector3d accelerometerAdditiveVariance;
  quillmere::Vector3d accelerometerTransformVariance;
  bool stationaryImu = false;
  bool stationaryVisual = false;
};

// The session's object of extra JSON members (`outputJsonExtras`): "biasCovarianceDiagonal",
// "biasMean", "focalLength", "poseTrail", "positionCovariance", "stationaryImu",
// "stationaryVisual", "travelledDistance", "travelledDistanceXY", "velocityCovariance". One
// object lives for the session and is updated for each output, so every member is always present;
// "poseTrail" stays [] unless the trail is included. Not locked: the session updates it under its
// output mutex.
class OutputJsonExtras {
 public:
  virtual ~OutputJsonExtras() = default;

  // Replaces the members with `values` (and, when the trail is included, "poseTrail" with
  // `poseTrail`, poses in the output frame) and writes the object's compact text to `jsonExtras`.
  virtual void prepare(const OutputJsonExtrasValues& values,
                       const std::vector<quillmere::Pose>& poseTrail,
                       std::string& jsonExtras) = 0;
};

// `includePoseTrail` is the parameter `outputJsonPoseTrail`.
std::unique_ptr<OutputJsonExtras> createOutputJsonExtras(bool includePoseTrail);

}  // namespace api
