/*
 * Writes small calibration documents as JSON text, reads them with parseCalibrationJson and checks
 * the cameras, transforms, lidars and fisheye flag that come out, or the exact text of the
 * exception. camera() builds one camera entry, parse() runs the reader on a Holder and returns it,
 * and expectError() wants a std::runtime_error. Two tests pass in a Holder that is already filled,
 * to show what a document replaces and what it leaves alone.
 */
#include "api/calibration.hpp"

#include "codegen/parameter_header.hpp"
#include "codegen/tracker_camera_parameters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
// Not symmetric, so a transposed read shows.
constexpr const char* kGeneral = "[[0,1,0,0.1],[-1,0,0,0.2],[0,0,1,0.3],[0,0,0,1]]";

// The text in extra goes in just before the closing brace, so it must be empty or begin with a
// comma. Neither argument is escaped; a quote inside the model name would break the document.
std::string camera(const std::string& model, const std::string& extra = "") {
  return std::string(R"({"imuToCamera":)") + kIdentity + R"(,"model":")" + model + "\"" + extra +
         "}";
}

// What a calibration document is read into.
struct Holder : odometry::ParameterHeader {
  // A calibration holds a fixed-size Eigen matrix, which can need stricter alignment than the
  // standard allocator gives. Eigen's own allocator provides it.
  std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;
  odometry::TrackerCameraParameters tracker;
};

// The default argument is evaluated anew on each call, so a call without a holder reads into a
// fresh one. A holder passed in keeps what was in it until the reader replaces it.
std::shared_ptr<Holder> parse(const std::string& document,
                              std::shared_ptr<Holder> holder = std::make_shared<Holder>()) {
  std::istringstream stream(document);
  api::parseCalibrationJson(holder->cameras, *holder, holder->tracker, stream);
  return holder;
}

// Expects std::runtime_error with exactly `message`.
void expectError(const std::string& document, const std::string& message) {
  try {
    // Exceptions of the JSON library do not derive from std::runtime_error. One that got through
    // would miss the handler below and fail the test, so the reader has to turn them into its own
    // errors.
    parse(document);
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), message);
  }
}

TEST(ParseCalibrationJson, ReadsEveryCameraField) {
  const std::string document = std::string(R"({"cameras":[{"imuToCamera":)") + kGeneral + R"(,
      "model":"kannala-brandt4","focalLengthX":400.5,"focalLengthY":401.5,
      "principalPointX":320.25,"principalPointY":240.75,"shutterRollTimeSeconds":0.03,
      "rollingShutterLeftToRight":true,"distortionCoefficients":[0.1,-0.2,0.3,-0.4],
      "imageWidth":640,"imageHeight":480,"someOtherKey":"ignored"}]})";
  const auto holder = parse(document);
  ASSERT_EQ(holder->cameras.size(), 1u);
  const api::CameraCalibration& calibration = holder->cameras[0];
  // The matrix has 1 at (0, 1) and -1 at (1, 0), so reading it by columns would swap these two
  // values. The 0.2 at (1, 3) belongs to the translation column.
  EXPECT_EQ(calibration.imuToCamera(0, 1), 1.0);
  EXPECT_EQ(calibration.imuToCamera(1, 0), -1.0);
  EXPECT_EQ(calibration.imuToCamera(1, 3), 0.2);
  const api::CameraModelParameters& intrinsics = calibration.modelParameters;
  EXPECT_EQ(intrinsics.focalLengthX, 400.5);
  EXPECT_EQ(intrinsics.focalLengthY, 401.5);
  EXPECT_EQ(intrinsics.principalPointX, 320.25);
  EXPECT_EQ(intrinsics.principalPointY, 240.75);
  EXPECT_EQ(intrinsics.model, 1);
  EXPECT_EQ(intrinsics.distortionCoefficients, (std::vector<double>{0.1, -0.2, 0.3, -0.4}));
  // The document gives no field of view, so 180 is what stands without one. Its unknown key
  // someOtherKey is passed over without an error.
  EXPECT_EQ(intrinsics.fieldOfViewDegrees, 180.0f);
  EXPECT_EQ(calibration.imageWidth, 640);
  EXPECT_EQ(calibration.shutterRollTimeSeconds, 0.03);
  EXPECT_TRUE(calibration.rollingShutterLeftToRight);
}

TEST(ParseCalibrationJson, LeavesAbsentFieldsUnset) {
  auto holder = std::make_shared<Holder>();
  holder->imuToOutput(0, 3) = 5.0;  // a leftover the document must replace
  // When the document lacks both transforms, they are treated differently: imuToGnss keeps its
  // earlier value, while imuToOutput goes back to the identity.
  holder->imuToGnss = Eigen::Vector3d(1, 2, 3);
  parse(std::string(R"({"cameras":[)") + camera("pinhole") + "]}", holder);
  ASSERT_EQ(holder->cameras.size(), 1u);
  const api::CameraCalibration& calibration = holder->cameras[0];
  // In the focal lengths, the principal point and the image width, -1 means that the document gave
  // no value. An absent roll time is 0 instead.
  EXPECT_EQ(calibration.modelParameters.focalLengthX, -1.0);
  EXPECT_EQ(calibration.modelParameters.focalLengthY, -1.0);
  EXPECT_EQ(calibration.modelParameters.principalPointX, -1.0);
  EXPECT_EQ(calibration.modelParameters.principalPointY, -1.0);
  EXPECT_TRUE(calibration.modelParameters.distortionCoefficients.empty());
  EXPECT_EQ(calibration.imageWidth, -1);
  EXPECT_EQ(calibration.shutterRollTimeSeconds, 0.0);
  EXPECT_FALSE(calibration.rollingShutterLeftToRight);
  EXPECT_TRUE(holder->imuToOutput.isIdentity(0.0));
  EXPECT_EQ(holder->imuToGnss, Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(holder->lidars.empty());
  EXPECT_FALSE(holder->tracker.fisheyeCamera);
}

TEST(ParseCalibrationJson, ReadsOutputAndGnssTransforms) {
  const auto holder =
      parse(std::string(R"({"cameras":[)") + camera("pinhole") + R"(],"imuToOutput":)" + kGeneral +
            R"(,"imuToGnss":[0.5,-1.5,2])" + "}");
  EXPECT_EQ(holder->imuToOutput(0, 1), 1.0);
  EXPECT_EQ(holder->imuToOutput(1, 0), -1.0);
  EXPECT_EQ(holder->imuToOutput(2, 3), 0.3);
  EXPECT_EQ(holder->imuToGnss, Eigen::Vector3d(0.5, -1.5, 2));
}

TEST(ParseCalibrationJson, MapsModelNamesToModelsAndFisheyeFlag) {
  struct Case {
    const char* name;
    size_t cameraIndex;  // cameras before it are pinhole
    int model;
    bool coefficientsRead;
    bool fisheyeCamera;
  };
  // The names map to model numbers: pinhole 0, both kannala-brandt names 1, brown-conrady 2 and
  // omnidir 4. A kannala-brandt or omnidir camera sets the fisheye flag if its index is 0 or 1. In
  // the last case omnidir is camera 2, so its model is still 4 and its coefficients are read, but
  // the flag stays false because cameras 0 and 1 are pinhole.
  const Case cases[] = {
      {"pinhole", 0, 0, true, false},
      {"brown-conrady", 1, 2, true, false},
      {"kannala-brandt4", 0, 1, true, true},
      {"kannala-brandt18", 1, 1, true, true},
      {"omnidir", 1, 4, true, true},
      {"kannala-brandt4", 2, 1, true, false},  // only the first two cameras count
      {"omnidir", 2, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " as camera " << c.cameraIndex);
    std::string cameras;
    for (size_t i = 0; i < c.cameraIndex; ++i) cameras += camera("pinhole") + ",";
    cameras += camera(c.name, R"(,"distortionCoefficients":[0.25,0.5])");
    const auto holder = parse(R"({"cameras":[)" + cameras + "]}");
    ASSERT_EQ(holder->cameras.size(), c.cameraIndex + 1);
    const api::CameraModelParameters& intrinsics = holder->cameras.back().modelParameters;
    EXPECT_EQ(intrinsics.model, c.model);
    EXPECT_EQ(intrinsics.distortionCoefficients.size(), c.coefficientsRead ? 2u : 0u);
    EXPECT_EQ(holder->tracker.fisheyeCamera, c.fisheyeCamera);
  }
}

TEST(ParseCalibrationJson, SingularDistortionKeyWins) {
  struct Case {
    const char* name;
    const char* keys;
    std::vector<double> expected;
  };
  // The last two cases hold the same keys in both orders. A reader that let the later key win
  // would pass the third case and return 1 in the fourth; one that joined the lists would fail
  // both.
  const Case cases[] = {
      {"plural only", R"(,"distortionCoefficients":[1])", {1}},
      {"singular only", R"(,"distortionCoefficient":[2])", {2}},
      {"both, singular last", R"(,"distortionCoefficients":[1],"distortionCoefficient":[2])", {2}},
      {"both, singular first", R"(,"distortionCoefficient":[2],"distortionCoefficients":[1])", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto holder = parse(R"({"cameras":[)" + camera("pinhole", c.keys) + "]}");
    EXPECT_EQ(holder->cameras[0].modelParameters.distortionCoefficients, c.expected);
  }
}

TEST(ParseCalibrationJson, NoCamerasIsNotAnErrorHere) {
  // A missing key, a null and an empty list all leave the list of cameras empty, so a caller that
  // needs a camera has to check for that itself.
  const char* const documents[] = {"{}", R"({"cameras":null})", R"({"cameras":[]})"};
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    EXPECT_TRUE(parse(document)->cameras.empty());
  }
}

TEST(ParseCalibrationJson, SecondDocumentReplacesTheCameras) {
  auto holder = parse(R"({"cameras":[)" + camera("pinhole") + "," + camera("pinhole") + "]}");
  // Reading into the filled holder drops the two pinhole cameras; appending would leave three.
  // Model 2 shows that the one left is the new brown-conrady camera.
  parse(R"({"cameras":[)" + camera("brown-conrady") + "]}", holder);
  ASSERT_EQ(holder->cameras.size(), 1u);
  EXPECT_EQ(holder->cameras[0].modelParameters.model, 2);
}

TEST(ParseCalibrationJson, ListsLidarsOfDifferentModels) {
  const auto holder = parse(std::string(R"({"cameras":[],"lidars":[{"imuToLidar":)") + kGeneral +
                            R"(,"model":"Ouster OS0-64"},{"imuToLidar":)" + kIdentity +
                            R"(,"model":"RoboSense M1 XYZIRT"}]})");
  // The entries keep the order of the document, and kind is a number derived from the model name.
  // The first lidar has the matrix that is not symmetric, so a transposed read shows here too.
  ASSERT_EQ(holder->lidars.size(), 2u);
  EXPECT_EQ(holder->lidars[0].kind, 1);
  EXPECT_EQ(holder->lidars[0].imuToLidar(1, 0), -1.0);
  EXPECT_EQ(holder->lidars[0].imuToLidar(0, 3), 0.1);
  EXPECT_EQ(holder->lidars[1].kind, 4);
  EXPECT_TRUE(holder->lidars[1].imuToLidar.isIdentity(0.0));
}

// Errors in what the caller handed in reach the caller as exceptions, never as an abort.
TEST(ParseCalibrationJson, RejectsDocumentsItCannotUse) {
  const std::string pinhole = camera("pinhole");
  const std::string identity = kIdentity;
  struct Case {
    const char* name;
    std::string document;
    std::string message;
  };
  // Entries are counted from 0, so with one good camera in front the broken one is camera 1. The
  // trailing text case begins with a complete document, so the reader has to insist that nothing
  // follows it. Model names are compared with their case, which is why Pinhole is refused. Two
  // lidars clash by model alone, even when their other fields are valid.
  const Case cases[] = {
      {"truncated", R"({"cameras":[)", "Malformed calibration.json file."},
      {"trailing text", "{} {}", "Malformed calibration.json file."},
      {"empty", "", "Malformed calibration.json file."},
      {"camera without imuToCamera",
       R"({"cameras":[)" + pinhole + R"(,{"model":"pinhole"}]})",
       "calibration.json: Field `imuToCamera` is missing for camera 1."},
      {"camera that is not an object",
       R"({"cameras":[[1,2]]})",
       "calibration.json: camera 0 must be a JSON object."},
      {"unknown model",
       R"({"cameras":[)" + camera("equidistant") + "]}",
       "calibration.json: camera 0 has the model `equidistant`. Expected `pinhole`, "
       "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`."},
      {"model of another case",
       R"({"cameras":[)" + pinhole + "," + camera("Pinhole") + "]}",
       "calibration.json: camera 1 has the model `Pinhole`. Expected `pinhole`, "
       "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`."},
      {"camera without model",
       R"({"cameras":[{"imuToCamera":)" + identity + "}]}",
       "calibration.json: Field `model` missing for camera 0. Expected `pinhole`, "
       "`kannala-brandt4` or `brown-conrady`."},
      {"three-row matrix",
       R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0]]}]})",
       "calibration.json: `imuToCamera` of camera 0 must be 4 rows of 4 numbers."},
      {"short row",
       R"({"cameras":[],"imuToOutput":[[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]})",
       "calibration.json: `imuToOutput` of the document must be 4 rows of 4 numbers."},
      {"imuToGnss of two",
       R"({"cameras":[],"imuToGnss":[1,2]})",
       "calibration.json: `imuToGnss` must be an array of 3 numbers."},
      {"lidar without imuToLidar",
       R"({"cameras":[],"lidars":[{"model":"Livox MID-70"}]})",
       "Json has no key: imuToLidar"},
      {"lidar without model",
       R"({"cameras":[],"lidars":[{"imuToLidar":)" + identity + "}]}",
       "calibration.json: Field `model` missing for lidar 0."},
      {"unknown lidar",
       R"({"cameras":[],"lidars":[{"imuToLidar":)" + identity + R"(,"model":"Velodyne"}]})",
       "Unknown lidar model `Velodyne`."},
      {"two lidars of one model",
       R"({"cameras":[],"lidars":[{"imuToLidar":)" + identity +
           R"(,"model":"Livox MID-70"},{"imuToLidar":)" + identity +
           R"(,"model":"Livox MID-70"}]})",
       "Multiple lidars with the same model are not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.document, c.message);
  }
}

// A value of the wrong type is named with its field, never left to the JSON library's text.
TEST(ParseCalibrationJson, ValuesOfTheWrongTypeNameTheirField) {
  struct Case {
    const char* name;
    std::string document;
    std::string message;
  };
  // Nothing is converted: 1 is not a flag, a quoted 500 is not a number and a bare 0.5 is not a
  // list of one coefficient. One text among the sixteen entries is enough to refuse a whole
  // matrix. The document and the items of its camera and lidar lists have to be objects, because
  // their fields are looked up by key.
  const Case cases[] = {
      {"number as text",
       R"({"cameras":[)" + camera("pinhole", R"(,"focalLengthX":"500")") + "]}",
       "calibration.json: `focalLengthX` of camera 0 must be a number."},
      {"flag as number",
       R"({"cameras":[)" + camera("pinhole", R"(,"rollingShutterLeftToRight":1)") + "]}",
       "calibration.json: `rollingShutterLeftToRight` of camera 0 must be true or false."},
      {"model as number",
       std::string(R"({"cameras":[{"imuToCamera":)") + kIdentity + R"(,"model":0}]})",
       "calibration.json: `model` of camera 0 must be a text."},
      {"coefficients as number",
       R"({"cameras":[)" + camera("pinhole", R"(,"distortionCoefficients":0.5)") + "]}",
       "calibration.json: `distortionCoefficients` of camera 0 must be a list of numbers."},
      {"matrix entry as text",
       R"({"cameras":[{"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,"1",0],[0,0,0,1]]}]})",
       "calibration.json: `imuToCamera` of camera 0 must be 4 rows of 4 numbers."},
      {"cameras as object",
       R"({"cameras":{"a":1}})",
       "calibration.json: `cameras` must be a list of camera objects."},
      {"document as array", "[1]", "calibration.json: the document must be a JSON object."},
      {"lidar as number",
       R"({"cameras":[],"lidars":[5]})",
       "calibration.json: lidar 0 must be a JSON object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.document, c.message);
  }
}

}  // namespace
