/*
 * Pins the JSON text of an output, with and without its extras. The tests fill plain outputs field
 * by field and compare the result with literal text, so key order, spacing and number format all
 * count. Extras travel in two steps: prepare() writes them into a string, and asJson() hands that
 * string to outputToJson() along with the output, so prepare() has to run first.
 */
#include "api/output_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Writing the document needs no camera, so getCameraPose() throws: a serializer that called it
// would fail the test.
class TestOutput : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("no cameras");
  }
  std::string asJson() const override { return api::outputToJson(*this, jsonExtras); }

  std::string jsonExtras;
};

class TestGnssOutput : public quillmere::GnssVioOutput {
 public:
  quillmere::CameraPose getEnuCameraPose(std::int32_t,
                                         const quillmere::WgsCoordinates&) const override {
    throw std::out_of_range("no cameras");
  }
};

// The output of the documented example.
TestOutput exampleOutput() {
  TestOutput output;
  output.status = quillmere::TrackingStatus::TRACKING;
  output.pose.time = 12.5;
  output.pose.position = {1, 2, 3};
  output.pose.orientation = {0, 0, 0, 1};
  output.velocity = {0.5, 0, 0};
  output.angularVelocity = {0, 0, 0.25};
  output.acceleration = {0, 0, -0.5};
  return output;
}

// Comparing the whole text also catches an added member, which a search for fragments would miss.
// Whole numbers keep a decimal: 1 is written as 1.0.
TEST(OutputToJson, WritesTheBaseDocumentByteForByte) {
  EXPECT_EQ(exampleOutput().asJson(),
            R"({"acceleration":{"x":0.0,"y":0.0,"z":-0.5},"angularVelocity":{"x":0.0,"y":0.0,)"
            R"("z":0.25},"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,)"
            R"("y":2.0,"z":3.0},"status":"TRACKING","time":12.5,"velocity":{"x":0.5,"y":0.0,)"
            R"("z":0.0}})");
}

// Each case changes one field of the example and looks only for the fragment that should differ.
// JSON has no NaN, so that value becomes null and the document still parses.
TEST(OutputToJson, WritesStatusNamesQuaternionsAndNonFiniteValues) {
  struct Case {
    const char* name;
    void (*change)(TestOutput&);
    const char* expected;  // a part of the document
  };
  const Case cases[] = {
      {"init",
       [](TestOutput& o) { o.status = quillmere::TrackingStatus::INIT; },
       R"("status":"INIT")"},
      {"lost",
       [](TestOutput& o) { o.status = quillmere::TrackingStatus::LOST_TRACKING; },
       R"("status":"LOST_TRACKING")"},
      {"scalar-last storage, scalar-first text",
       [](TestOutput& o) {
         // Stored as x, y, z, w, this has z = 1. Code that took the first number for w would write
         // y = 1 instead, so the case tells the two orders apart.
         o.pose.orientation = {0, 0, 1, 0};
       },
       R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0})"},
      {"not a number",
       [](TestOutput& o) { o.velocity.x = std::numeric_limits<double>::quiet_NaN(); },
       R"("velocity":{"x":null,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOutput output = exampleOutput();
    c.change(output);
    const std::string json = output.asJson();
    EXPECT_NE(json.find(c.expected), std::string::npos) << json;
  }
}

// EXPECT_DEATH runs the call in a child process and matches its stderr; the leading ^ requires
// that nothing is printed before the message. The cast makes a status that has no name to write.
TEST(OutputToJsonDeathTest, InvalidStatusIsFatal) {
  TestOutput output = exampleOutput();
  output.status = static_cast<quillmere::TrackingStatus>(3);
  EXPECT_DEATH(output.asJson(), "^Quillmere ERROR: invalid tracking status\n");
}

// The values are markers, not plausible estimates. The bias means run from 1 to 9 and the
// variances are the same numbers negated, so a swapped field or a mean written as a variance shows
// in the text. The position covariance is asymmetric to expose a transposed matrix.
api::OutputJsonExtrasValues extrasValues() {
  api::OutputJsonExtrasValues values;
  values.positionCovariance = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  values.velocityCovariance = {{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}}};
  values.focalLength = 500.5f;
  values.travelledDistance = 10.25;
  values.travelledDistanceXY = 8;
  values.gyroscopeAdditiveMean = {1, 2, 3};
  values.accelerometerAdditiveMean = {4, 5, 6};
  values.accelerometerTransformMean = {7, 8, 9};
  values.gyroscopeAdditiveVariance = {-1, -2, -3};
  values.accelerometerAdditiveVariance = {-4, -5, -6};
  values.accelerometerTransformVariance = {-7, -8, -9};
  values.stationaryImu = true;
  values.stationaryVisual = false;
  return values;
}

std::vector<quillmere::Pose> twoPoseTrail() {
  quillmere::Pose first;
  first.time = 12.5;
  first.position = {1, 2, 3};
  first.orientation = {0, 0, 0, 1};
  quillmere::Pose second;
  second.time = 12.25;
  second.position = {0.5, 0, 0};
  second.orientation = {1, 0, 0, 0};
  return {first, second};
}

// Every member at once: the top-level order and every nested order, in one text.
TEST(OutputToJson, WritesExtrasAndGlobalPoseInKeyOrder) {
  TestOutput output = exampleOutput();
  const auto gnss = std::make_shared<TestGnssOutput>();
  gnss->coordinates.latitude = 60.5;
  gnss->coordinates.longitude = 25.25;
  gnss->coordinates.altitude = 10;
  gnss->orientation = {0, 0, 0, 1};
  gnss->velocity = {1, 0, 0};
  // The lone 2 off the diagonal fixes the row order: it must appear in the second row as
  // [2.0,1.0,0.0], not in the first.
  gnss->enuPositionCovariance = {{{1, 0, 0}, {2, 1, 0}, {0, 0, 4}}};
  gnss->velocityCovariance = {{{0.25, 0, 0}, {0, 0.25, 0}, {0, 0, 0.25}}};
  output.globalPose = gnss;
  output.poseTrail = twoPoseTrail();
  const auto extras = api::createOutputJsonExtras(true);
  extras->prepare(extrasValues(), output.poseTrail, output.jsonExtras);

  // globalPose is not passed to prepare(), so it comes from the output itself, yet it must land
  // among the extras, between focalLength and orientation. Base members and extras are thus merged
  // by key, not appended as two blocks.
  EXPECT_EQ(
      output.asJson(),
      R"({"acceleration":{"x":0.0,"y":0.0,"z":-0.5},"angularVelocity":{"x":0.0,"y":0.0,"z":0.25},)"
      R"("biasCovarianceDiagonal":{"accelerometerAdditive":{"x":-4.0,"y":-5.0,"z":-6.0},)"
      R"("accelerometerTransform":{"x":-7.0,"y":-8.0,"z":-9.0},)"
      R"("gyroscopeAdditive":{"x":-1.0,"y":-2.0,"z":-3.0}},)"
      R"("biasMean":{"accelerometerAdditive":{"x":4.0,"y":5.0,"z":6.0},)"
      R"("accelerometerTransform":{"x":7.0,"y":8.0,"z":9.0},)"
      R"("gyroscopeAdditive":{"x":1.0,"y":2.0,"z":3.0}},"focalLength":500.5,)"
      R"("globalPose":{"coordinates":{"altitude":10.0,"latitude":60.5,"longitude":25.25},)"
      R"("enuPositionCovariance":[[1.0,0.0,0.0],[2.0,1.0,0.0],[0.0,0.0,4.0]],)"
      R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"velocity":{"x":1.0,"y":0.0,"z":0.0},)"
      R"("velocityCovariance":[[0.25,0.0,0.0],[0.0,0.25,0.0],[0.0,0.0,0.25]]},)"
      R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
      R"("poseTrail":[{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
      R"("position":{"x":1.0,"y":2.0,"z":3.0},"time":12.5},)"
      R"({"orientation":{"w":0.0,"x":1.0,"y":0.0,"z":0.0},)"
      R"("position":{"x":0.5,"y":0.0,"z":0.0},"time":12.25}],)"
      R"("position":{"x":1.0,"y":2.0,"z":3.0},)"
      R"("positionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],)"
      R"("stationaryImu":true,"stationaryVisual":false,"status":"TRACKING","time":12.5,)"
      R"("travelledDistance":10.25,"travelledDistanceXY":8.0,"velocity":{"x":0.5,"y":0.0,"z":0.0},)"
      R"("velocityCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,0.5]]})");
}

// A trail of two poses is passed in, yet the member stays as an empty array, so a reader finds the
// same key with either setting.
TEST(OutputJsonExtras, KeepsAnEmptyTrailUnlessAskedForOne) {
  const auto extras = api::createOutputJsonExtras(false);
  std::string text;
  extras->prepare(extrasValues(), twoPoseTrail(), text);
  EXPECT_NE(text.find(R"("poseTrail":[])"), std::string::npos) << text;
}

// The object lives for the session: a later output replaces every value, and a shorter trail
// leaves nothing of the longer one behind.
TEST(OutputJsonExtras, ReplacesEveryValueForEachOutput) {
  const auto extras = api::createOutputJsonExtras(true);
  std::string first;
  extras->prepare(extrasValues(), twoPoseTrail(), first);

  api::OutputJsonExtrasValues values = extrasValues();
  // The new texts differ in length from the old ones (10.25 becomes 11.5, true becomes false), so
  // overwriting characters in place would not pass.
  values.travelledDistance = 11.5;
  values.stationaryImu = false;
  values.gyroscopeAdditiveVariance = {0, 0, 0};
  std::string second;
  extras->prepare(values, {twoPoseTrail()[1]}, second);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find(R"("travelledDistance":11.5)"), std::string::npos);
  EXPECT_NE(second.find(R"("stationaryImu":false)"), std::string::npos);
  // Only the variance can match here, as the mean of the same name is still 1, 2, 3.
  EXPECT_NE(second.find(R"("gyroscopeAdditive":{"x":0.0,"y":0.0,"z":0.0})"), std::string::npos);
  // The brackets on both sides of the single pose show that nothing of the longer trail remains.
  EXPECT_NE(second.find(R"("poseTrail":[{"orientation":{"w":0.0,"x":1.0,"y":0.0,"z":0.0},)"
                        R"("position":{"x":0.5,"y":0.0,"z":0.0},"time":12.25}])"),
            std::string::npos)
      << second;
}

}  // namespace
