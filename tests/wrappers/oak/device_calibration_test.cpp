/*
 * Checks the calibration that readDeviceCalibration gathers from a depthai device and a
 * configuration, above all the exact JSON text it writes. Each test builds a Python device from a
 * calibration description, optionally with some entries changed, reads it, and compares the JSON
 * with text put together by camera(), auxiliary() and document(). The JSON depends on the tracking
 * mode, rectification, board name and an optional user IMU matrix; the other result fields keep
 * sizes, intrinsics and enum members. Warnings go to stderr, so tests that care about them wrap
 * the read in a capture. Malformed device answers have to end in an error of a definite kind.
 */
#include "wrappers/oak/src/device_calibration.hpp"

#include "api/calibration.hpp"
#include "codegen/parameter_header.hpp"
#include "codegen/tracker_camera_parameters.hpp"

#include "stand_in.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quillmere::Matrix4;
using quillmere::daiPlugin::Configuration;
using quillmere::daiPlugin::DeviceCalibration;
using quillmere::daiPlugin::readDeviceCalibration;

// The stand-in calibration of oak_fixtures.calibration(): mono cameras with fx 800 + 2 per socket
// after CAM_B at 1280 x 800, so 400, 401, ... at 640 x 400; the right camera 7.5 cm right of
// the left; rectification by a quarter turn about x (left) and about y (right).
const std::string kLeftIntrinsics =
    R"("focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":200,)"
    R"("imageWidth":640,"imageHeight":400)";
// The camera one socket after CAM_B: (800 + 2) / 2 = 401.
const std::string kRightIntrinsics =
    R"("focalLengthX":401,"focalLengthY":401,"principalPointX":321,"principalPointY":199,)"
    R"("imageWidth":640,"imageHeight":400)";
// Three sockets after CAM_B: (800 + 2 * 3) / 2 = 403. A different focal length per socket shows in
// the output which camera was really read.
const std::string kBackRightIntrinsics =
    R"("focalLengthX":403,"focalLengthY":403,"principalPointX":323,"principalPointY":197,)"
    R"("imageWidth":640,"imageHeight":400)";
// At the full 1920 x 1080 sensor size; the mode that tracks the colour camera expects these
// numbers scaled down.
const std::string kColorIntrinsics =
    R"("focalLengthX":1500,"focalLengthY":1500,"principalPointX":960,"principalPointY":540,)"
    R"("imageWidth":1920,"imageHeight":1080)";
const std::string kLeftCoefficients = "[0.5,1.5,2.5,3.5,4.5,5.5,6.5,7.5]";
const std::string kRightCoefficients = "[-0.5,-1.5,-2.5,-3.5,-4.5,-5.5,-6.5,-7.5]";
// The JSON carries eight coefficients even though the device gives 14 for this camera. The three
// lists differ in sign or fraction, so a mix-up of cameras shows.
const std::string kColorCoefficients = "[-0.25,-1.25,-2.25,-3.25,-4.25,-5.25,-6.25,-7.25]";

// IMU to camera of the "OAK-D-S2" board: left camera L, right camera 7.5 cm along -x of it; then
// the same behind the left (Rl) and right (Rr) rectification rotations.
const std::string kImuToLeft = "[[0,1,0,0.052],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]]";
// Equal to kImuToLeft but for the x offset: 0.052 - 0.075 = -0.023 metres.
const std::string kImuToRight = "[[0,1,0,-0.023],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]]";
// The left rotation maps (x, y, z) to (x, -z, y). So row 1 here is the negated row 2 of
// kImuToLeft, and row 2 is its row 1; the offsets move along with their rows.
const std::string kRectifiedLeft = "[[0,1,0,0.052],[0,0,1,-0.0025],[1,0,0,0.013662],[0,0,0,1]]";
// The right rotation maps (x, y, z) to (z, y, -x). Row 2 is therefore the negated row 0 of
// kImuToRight, which turns its offset -0.023 into 0.023.
const std::string kRectifiedRight = "[[0,0,-1,0.0025],[1,0,0,0.013662],[0,-1,0,0.023],[0,0,0,1]]";

// Builds the expected text of one tracked camera. The tests compare strings, so key order and the
// absence of spaces count. Leaving out the coefficients selects the pinhole model, as expected for
// rectified images, and then no coefficient key is written at all.
std::string camera(const std::string& intrinsics,
                   const std::string& imuToCamera,
                   const std::string& coefficients = "") {
  return "{" + intrinsics + R"(,"imuToCamera":)" + imuToCamera + R"(,"model":")" +
         (coefficients.empty() ? "pinhole\""
                               : "brown-conrady\",\"distortionCoefficients\":" + coefficients) +
         "}";
}

// Starts with a comma so that it can be passed straight to document() as `rest`. It uses the
// colour coefficients in all cases, the RAE ones too, where the intrinsics and the
// colour-to-primary transform are replaced but the distortion is still read from the device.
std::string auxiliary(const std::string& intrinsics, const std::string& rgbToPrimary) {
  return R"(,"auxiliary":[{)" + intrinsics + R"(,"rgbToPrimary":)" + rgbToPrimary +
         R"(,"model":"brown-conrady","distortionCoefficients":)" + kColorCoefficients + "}]";
}

// The order of the two cameras is part of the expectation: the primary, or tracked colour, camera
// comes first. `rest` has to bring its own leading comma.
std::string document(const std::string& first,
                     const std::string& second,
                     const std::string& rest = "") {
  return R"({"cameras":[)" + first + "," + second + "]" + rest + "}";
}

class DeviceCalibrationTest : public testing::Test {
 protected:
  // The device with the fixture calibration, its description changed by `changes`.
  py::object device(const py::dict& changes = py::dict()) {
    // The entries of `changes` become keyword arguments of the Python calibration(), so a key must
    // be one of its parameter names, such as "boardName" or "extrinsics". What is not named keeps
    // its fixture value.
    return fixtures_.attr("device_with_streams")(py::arg("calibration") =
                                                     fixtures_.attr("calibration")(**changes));
  }

  // Puts the IMU matrix last so that it can be left out. With the default Matrix4{} the transform
  // comes from the board name.
  DeviceCalibration read(const Configuration& configuration,
                         const py::object& device,
                         const Matrix4& imuToCameraLeft = Matrix4{}) {
    return readDeviceCalibration(configuration, imuToCameraLeft, device);
  }

  // Without rectification the IMU matrices appear in the JSON with no extra rotation, which keeps
  // expectations about boards and extrinsics readable.
  static Configuration unrectified() {
    Configuration configuration;
    configuration.forceUnrectified = true;
    return configuration;
  }

  // Members are initialised in the order of declaration, so the depthai module is set up before
  // oak_fixtures is imported.
  py::module_ depthai_ = oak_test::standInDepthai();
  py::module_ fixtures_ = py::module_::import("oak_fixtures");
};

TEST_F(DeviceCalibrationTest, WritesTheCamerasOfEachMode) {
  struct Case {
    const char* name;
    // Receives a default Configuration and changes just what the mode needs; the empty function of
    // the first case shows that the defaults mean stereo with rectification.
    std::function<void(Configuration&)> set;
    std::string expected;
  };
  // The colour camera lies 3.75 cm from the left one. The left rotation turns the rows of the
  // transform, but the offset lies along x, the axis of that rotation, and so stays 0.0375.
  const std::string rectifiedAuxiliary =
      auxiliary(kColorIntrinsics, "[[1,0,0,0.0375],[0,0,-1,0],[0,1,0,0],[0,0,0,1]]");
  // RAE: colour intrinsics and colour-to-primary are not read, so only the rectification shows.
  const std::string raeAuxiliary =
      auxiliary(R"("focalLengthX":1,"focalLengthY":1,"principalPointX":0,"principalPointY":0,)"
                R"("imageWidth":1280,"imageHeight":720)",
                "[[1,0,0,0],[0,0,-1,0],[0,1,0,0],[0,0,0,1]]");
  const Case cases[] = {
      {"stereo, rectified: both cameras share the right camera's pinhole intrinsics",
       [](Configuration&) {},
       document(camera(kRightIntrinsics, kRectifiedLeft),
                camera(kRightIntrinsics, kRectifiedRight),
                rectifiedAuxiliary)},
      {"stereo, unrectified: each camera its own intrinsics and distortion",
       [](Configuration& c) { c.forceUnrectified = true; },
       document(camera(kLeftIntrinsics, kImuToLeft, kLeftCoefficients),
                camera(kRightIntrinsics, kImuToRight, kRightCoefficients),
                auxiliary(kColorIntrinsics, "[[1,0,0,0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"))},
      {"mono: the right camera is primary",
       [](Configuration& c) { c.useStereo = false; },
       document(camera(kRightIntrinsics, kImuToRight, kRightCoefficients),
                camera(kLeftIntrinsics, kImuToLeft, kLeftCoefficients),
                auxiliary(kColorIntrinsics, "[[1,0,0,-0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"))},
      {"mono, rectified: colour to primary behind the right rotation",
       [](Configuration& c) {
         // Without stereo the right camera is primary, and colour lies at x = -0.0375 from it. The
         // right rotation moves the negated x row to the bottom, so the offset turns up there as
         // +0.0375.
         c.useStereo = false;
         c.forceRectified = true;
       },
       document(camera(kRightIntrinsics, kRectifiedRight),
                camera(kRightIntrinsics, kRectifiedLeft),
                auxiliary(kColorIntrinsics, "[[0,0,1,0],[0,1,0,0],[-1,0,0,0.0375],[0,0,0,1]]"))},
      {"colour: the colour camera at the reduced size, then the primary",
       [](Configuration& c) {
         // The colour image is reduced from 1920 to 640 wide, a factor of 1/3: focal length 1500
         // becomes 500, the principal point (960, 540) becomes (320, 180). Its IMU offset in x is
         // that of the right camera plus the way back to colour, -0.023 + 0.0375 = 0.0145. As
         // colour is now a tracked camera, no auxiliary entry follows.
         c.useStereo = false;
         c.useColor = true;
       },
       document(camera(R"("focalLengthX":500,"focalLengthY":500,"principalPointX":320,)"
                       R"("principalPointY":180,"imageWidth":640,"imageHeight":360)",
                       "[[0,1,0,0.0145],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]]",
                       kColorCoefficients),
                camera(kRightIntrinsics, kImuToRight, kRightCoefficients))},
      {"RAE front pair",
       [](Configuration& c) { c.internalParameters["isRae"] = "true"; },
       document(camera(kRightIntrinsics, kRectifiedLeft),
                camera(kRightIntrinsics, kRectifiedRight),
                raeAuxiliary)},
      {"RAE back pair, 5 cm apart",
       [](Configuration& c) {
         // Both spellings, "true" and "True", have to count. The flag does not change the IMU
         // matrix, which still follows the fixture's board name.
         c.internalParameters["isRae"] = "True";
         // Switches to the back pair, so the right camera has focal length 403. With 5 cm between
         // the cameras its IMU offset is 0.052 - 0.05 = 0.002, which the right rotation negates to
         // -0.002.
         c.internalParameters["useRaeBackCameras"] = "true";
       },
       document(camera(kBackRightIntrinsics, kRectifiedLeft),
                camera(kBackRightIntrinsics,
                       "[[0,0,-1,0.0025],[1,0,0,0.013662],[0,-1,0,-0.002],[0,0,0,1]]"),
                raeAuxiliary)},
      {"back cameras only count on a RAE board",
       [](Configuration& c) { c.internalParameters["useRaeBackCameras"] = "true"; },
       document(camera(kRightIntrinsics, kRectifiedLeft),
                camera(kRightIntrinsics, kRectifiedRight),
                rectifiedAuxiliary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    c.set(configuration);
    // The capture encloses just the read, and is ended before the checks so that their own output
    // is not swallowed.
    testing::internal::CaptureStderr();
    const DeviceCalibration calibration = read(configuration, device());
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calibration.calibrationJson, c.expected);
    // On RAE boards both warnings are expected, extrinsics before intrinsics; in the other modes a
    // read has to stay silent.
    EXPECT_EQ(warnings,
              quillmere::daiPlugin::isRae(configuration)
                  ? "Quillmere SDK: WARN: Setting color->primary calibration to identity matrix!\n"
                    "Quillmere SDK: WARN: Setting color camera intrinsics to identity matrix!\n"
                  : "");
    // The session's builder must take it.
    std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;
    odometry::ParameterHeader header;
    odometry::TrackerCameraParameters tracker;
    std::istringstream stream(calibration.calibrationJson);
    // Matching text alone would not show that the document is usable, so it also goes through the
    // real parser. The auxiliary colour camera does not count as a tracked camera: two are
    // expected with or without it.
    api::parseCalibrationJson(cameras, header, tracker, stream);
    EXPECT_EQ(cameras.size(), 2u);
  }
}

// A known board selects its IMU matrix silently. An unknown one falls back to the BW1098 matrix
// and warns, since that guess may be wrong for the hardware and the user can override it.
TEST_F(DeviceCalibrationTest, TakesTheImuTransformFromTheBoardName) {
  struct Case {
    const char* board;
    std::string imuToLeft;
    bool warns;
  };
  const std::string bw = "[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]";
  const Case cases[] = {
      {"BW1098", bw, false},
      {"DM9098", kImuToLeft, false},
      {"OAK-D-S2-POE", kImuToLeft, false},
      {"RAE-1",
       "[[-0.0267823,0.999617,-0.00697082,0.0219486],[0.493014,0.0192747,0.869808,-0.0248898],"
       "[0.869609,0.0198587,-0.493342,-0.0498344],[0,0,0,1]]",
       false},
      {"OAK-D-LITE", bw, true},
      {"", bw, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    py::dict changes;
    changes["boardName"] = c.board;
    testing::internal::CaptureStderr();
    const DeviceCalibration calibration = read(unrectified(), device(changes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warns
                  ? "Quillmere SDK: WARN: unrecoginzed OAK board name '" + std::string(c.board) +
                        "'\nyou may need to manually set IMU-to-camera extrinsics "
                        "(configuration.imuToCameraLeft)\n"
                  : "");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
    // ends after the first camera's IMU matrix, the part that depends on the board.
    EXPECT_EQ(calibration.calibrationJson.rfind(
                  R"({"cameras":[{)" + kLeftIntrinsics + R"(,"imuToCamera":)" + c.imuToLeft, 0),
              0u)
        << calibration.calibrationJson;
  }
}

// A user matrix wins over any board, even an unknown one, and goes in unchanged; the device's
// 7.5 cm baseline comes out in metres.
TEST_F(DeviceCalibrationTest, UsesTheUserImuTransformUnchanged) {
  py::dict changes;
  changes["boardName"] = "UNKNOWN";
  py::dict extrinsics = fixtures_.attr("calibration")().attr("extrinsics");
  // Extrinsics are keyed by the pair (from socket, to socket) and given in centimetres. This entry
  // moves the right camera to +x, the opposite side from the fixture's own value, so an ignored
  // change would show.
  extrinsics[py::make_tuple(depthai_.attr("CameraBoardSocket").attr("CAM_B"),
                            depthai_.attr("CameraBoardSocket").attr("CAM_C"))] =
      py::eval("[[1, 0, 0, 7.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]");
  changes["extrinsics"] = extrinsics;
  Matrix4 imuToLeft{};
  // More digits than the JSON prints: 0.123456789 is written as 0.123457. The right camera's
  // offset is added before rounding: 0.123456789 + 0.075 = 0.198456789, written as 0.198457.
  imuToLeft[0] = {1, 0, 0, 0.123456789};
  // The negative zero reveals whether the matrix is passed through: the left camera prints -0,
  // while the right camera's matrix is a product, in which -0 + 0 gives 0.
  imuToLeft[1] = {0, 1, 0, -0.0};
  imuToLeft[2] = {0, 0, 1, 0};
  imuToLeft[3] = {0, 0, 0, 1};
  testing::internal::CaptureStderr();
  const DeviceCalibration calibration = read(unrectified(), device(changes), imuToLeft);
  // The board name is unknown, yet no warning is due, because a user matrix makes the board's
  // matrix unnecessary.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(
      calibration.calibrationJson,
      document(camera(kLeftIntrinsics,
                      "[[1,0,0,0.123457],[0,1,0,-0],[0,0,1,0],[0,0,0,1]]",
                      kLeftCoefficients),
               camera(kRightIntrinsics,
                      "[[1,0,0,0.198457],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",
                      kRightCoefficients),
               auxiliary(kColorIntrinsics, "[[1,0,0,0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")));
}

TEST_F(DeviceCalibrationTest, WritesNumbersWithSixSignificantDigits) {
  py::dict changes;
  py::dict extrinsics = fixtures_.attr("calibration")().attr("extrinsics");
  // Only the last column is a length and is divided by 100: 7.5 becomes 0.075 and 1e-9 becomes
  // 1e-11. The rotation entry 0.04999999 is not scaled, merely rounded to 0.05, and the sign of
  // zero survives in both parts.
  extrinsics[py::make_tuple(depthai_.attr("CameraBoardSocket").attr("CAM_A"),
                            depthai_.attr("CameraBoardSocket").attr("CAM_B"))] =
      py::eval("[[1, 0.04999999, -0.0, 7.5], [0, 1, 0, -0.0], [0, 0, 1, 1e-9], [0, 0, 0, 1]]");
  changes["extrinsics"] = extrinsics;
  Configuration configuration = unrectified();
  // The pointer is left unset in the other tests, whose documents have no "imuToGnss" key; setting
  // it adds the key at the end. -0.1234567 is rounded to -0.123457.
  configuration.imuToGnss = std::make_shared<quillmere::Vector3d>();
  *configuration.imuToGnss = {1, 2.5, -0.1234567};
  const DeviceCalibration calibration = read(configuration, device(changes));
  EXPECT_EQ(calibration.calibrationJson,
            document(camera(kLeftIntrinsics, kImuToLeft, kLeftCoefficients),
                     camera(kRightIntrinsics, kImuToRight, kRightCoefficients),
                     auxiliary(kColorIntrinsics,
                               "[[1,0.05,-0,0.075],[0,1,0,-0],[0,0,1,1e-11],[0,0,0,1]]") +
                         R"(,"imuToGnss":[1,2.5,-0.123457])"));
}

// Devices give 5 or 14 coefficients; fewer than 8 are padded with zeros, never read past.
TEST_F(DeviceCalibrationTest, PadsShortDistortionListsWithZeros) {
  py::dict cameras = fixtures_.attr("calibration")().attr("cameras");
  const py::object sockets = depthai_.attr("CameraBoardSocket");
  cameras[sockets.attr("CAM_A")]["distortion"] = py::make_tuple(0.1, 0.2, 0.3, 0.4, 0.5);
  // An empty list is the extreme case: the camera still gets a coefficient list, made of eight
  // zeros.
  cameras[sockets.attr("CAM_B")]["distortion"] = py::list();
  py::dict changes;
  changes["cameras"] = cameras;
  const DeviceCalibration calibration = read(unrectified(), device(changes));
  // Padding applies to the JSON alone; the vector kept for the session holds exactly what the
  // device gave.
  EXPECT_EQ(calibration.rgbDistortionCoefficients,
            (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));
  const std::string& json = calibration.calibrationJson;
  // The closing brackets are part of the search text, so a list with more than eight numbers would
  // not match.
  EXPECT_NE(json.find(R"("distortionCoefficients":[0,0,0,0,0,0,0,0]})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("distortionCoefficients":[0.1,0.2,0.3,0.4,0.5,0,0,0]})"),
            std::string::npos)
      << json;
}

TEST_F(DeviceCalibrationTest, KeepsTheColourCameraFactsForTheSession) {
  const py::object sensorResolution =
      depthai_.attr("ColorCameraProperties").attr("SensorResolution");
  const py::object monoResolution = depthai_.attr("MonoCameraProperties").attr("SensorResolution");
  Configuration configuration;
  configuration.useStereo = false;
  configuration.useColor = true;
  // With 800p the colour image is reduced to the mono width 1280, a factor of 2/3, so the reduced
  // size differs from the 640 x 360 of the default resolution.
  configuration.inputResolution = "800p";
  const DeviceCalibration colour = read(configuration, device());
  EXPECT_EQ(colour.monoSize.width, 1280);
  EXPECT_EQ(colour.monoSize.height, 800);
  EXPECT_TRUE(colour.monoSensorResolution.is(monoResolution.attr("THE_800_P")));
  // The sensor itself still runs at its full size; rgbSize below is the size after reduction.
  EXPECT_EQ(colour.rgbSensorSize.width, 1920);
  EXPECT_EQ(colour.rgbSensorSize.height, 1080);
  EXPECT_TRUE(colour.rgbSensorResolution.is(sensorResolution.attr("THE_1080_P")));
  EXPECT_EQ(colour.rgbSize.width, 1280);
  EXPECT_EQ(colour.rgbSize.height, 720);
  // Intrinsics at the reduced size; the colour camera is itself tracked, so no offset remains.
  EXPECT_EQ(colour.rgbIntrinsics,
            (quillmere::Matrix3{{{1000, 0, 640}, {0, 1000, 360}, {0, 0, 1}}}));
  EXPECT_EQ(colour.rgbToPrimary,
            (Matrix4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}));
  // All 14 coefficients are kept here, unlike the eight in the JSON.
  EXPECT_EQ(colour.rgbDistortionCoefficients.size(), 14u);
  EXPECT_EQ(colour.depthScale, 0.001);

  const DeviceCalibration mono = read(unrectified(), device());
  // When colour is not tracked the image is not reduced, so the output size equals the sensor
  // size.
  EXPECT_EQ(mono.rgbSize.width, 1920);
  EXPECT_EQ(mono.rgbSize.height, 1080);
  EXPECT_NEAR(mono.rgbToPrimary[0][3], 0.0375, 1e-8);  // metres
}

TEST_F(DeviceCalibrationTest, RefusesMalformedDeviceAnswers) {
  struct Case {
    const char* name;
    const char* changes;  // Python expression of the description changes
    // Serves two purposes: for the plug-in's own errors it is the full text, for passed-on errors
    // just a tag that the matching catch block compares with its own kind.
    const char* message;  // the plug-in's error, or the kind of the passed-on error
  };
  const Case cases[] = {
      {"board name not a text",
       R"({"eeprom": {"boardName": 7}})",
       "Quillmere SDK:  error: the device's board name is not a text: 7"},
      {"three rows of extrinsics",
       R"({"extrinsics": {(S.CAM_B, S.CAM_C): [[1, 0, 0, 0]] * 3}})",
       "Quillmere SDK:  error: getCameraExtrinsics gave 3 rows, expected 4"},
      {"a short row",
       R"({"leftRectification": [[1, 0], [0, 1], [0, 0]]})",
       "Quillmere SDK:  error: getStereoLeftRectificationRotation gave a row of 2 numbers, "
       "expected 3"},
      {"a text element",
       R"({"rightRectification": [["1", 0, 0], [0, 1, 0], [0, 0, 1]]})",
       "cast error"},
      {"the device raises", R"({"extrinsics": {}})", "Python error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dict serves as the globals of the evaluated expression, which lets the case texts write
    // S.CAM_B for a socket.
    py::dict scope;
    scope["S"] = depthai_.attr("CameraBoardSocket");
    const py::dict changes = py::eval(c.changes, scope);
    try {
      // The default configuration is stereo with rectification, the mode that needs the
      // left-to-right extrinsics and both rectification rotations, so each broken answer is really
      // asked for.
      read(Configuration(), device(changes));
      ADD_FAILURE() << "accepted";
    } catch (const py::error_already_set& error) {
      EXPECT_STREQ(c.message, "Python error") << error.what();
    } catch (const py::cast_error& error) {
      // pybind11's cast_error derives from std::runtime_error, so this block must stand before the
      // general one, which would otherwise catch it and compare the wrong text.
      EXPECT_STREQ(c.message, "cast error") << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Anything the dict constructor takes is a board description; unknown resolutions end the
// read with their own error.
TEST_F(DeviceCalibrationTest, ReadsTheBoardNameFromAnyMappingAndChecksResolutions) {
  // A list of pairs is no dict, but dict() accepts it. DM9098 is a known board, so the silence
  // checked below shows that the name was found; the fixture's remaining EEPROM entries do not
  // matter.
  py::dict changes = py::eval(R"({"eeprom": [("boardName", "DM9098"), ("version", 7)]})");
  testing::internal::CaptureStderr();
  read(unrectified(), device(changes));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Configuration configuration;
  // A valid colour resolution but no mono one, so the mono lookup refuses it.
  configuration.inputResolution = "720p";
  EXPECT_THAT([&] { read(configuration, device()); },
              testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                  "Quillmere SDK:  error: invalid or unsupported mono input resolution 720p")));
}

}  // namespace
