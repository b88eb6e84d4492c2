/*
 * Checks how names are turned into depthai Python objects and image sizes. getDaiAttribute walks a
 * chain of attribute names starting at the imported module, while monoResolution and
 * colorResolution turn a text such as "400p" into a width, a height and a SensorResolution member.
 * monoHeightToResolution builds on the colour lookup and adds the size the colour image is reduced
 * to. The tests set up the test depthai module first, because the lookups import "depthai" through
 * Python's module table, and they compare the results by object identity or by whole error text.
 */
#include "wrappers/oak/src/depthai_lookup.hpp"

#include "stand_in.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

using quillmere::daiPlugin::colorResolution;
using quillmere::daiPlugin::getDaiAttribute;
using quillmere::daiPlugin::monoHeightToResolution;
using quillmere::daiPlugin::monoResolution;
using quillmere::daiPlugin::SensorResolution;
using testing::StrEq;
using testing::ThrowsMessage;

// Fetches the expected enum member by a direct attribute walk, without getDaiAttribute, so that a
// mistake in the lookup cannot also hide in the expected value.
py::object member(const py::module_& depthai, const char* properties, const char* name) {
  return depthai.attr(properties).attr("SensorResolution").attr(name);
}

TEST(GetDaiAttribute, FollowsTheNamesFromTheModule) {
  const py::module_ depthai = oak_test::standInDepthai();
  // The is() check compares identity, not equality: the lookup has to hand back the very object
  // the module holds. The calls here go two, three and four names deep, since the function takes a
  // varying number of names.
  EXPECT_TRUE(getDaiAttribute("CameraBoardSocket", "CAM_B")
                  .is(depthai.attr("CameraBoardSocket").attr("CAM_B")));
  EXPECT_TRUE(getDaiAttribute("ImgFrame", "Type", "GRAY8")
                  .is(depthai.attr("ImgFrame").attr("Type").attr("GRAY8")));
  EXPECT_TRUE(
      getDaiAttribute("RawStereoDepthConfig", "AlgorithmControl", "DepthAlign", "RECTIFIED_LEFT")
          .is(depthai.attr("RawStereoDepthConfig")
                  .attr("AlgorithmControl")
                  .attr("DepthAlign")
                  .attr("RECTIFIED_LEFT")));
}

TEST(GetDaiAttribute, PassesPythonErrorsOn) {
  // Called for its effect on Python's module table; the returned module is not needed here.
  oak_test::standInDepthai();
  try {
    getDaiAttribute("CameraBoardSocket", "CAM_Z");
    // ADD_FAILURE records the failure and carries on, where FAIL would return from the test and
    // skip the restoring of the module table at its end.
    ADD_FAILURE() << "no error";
  } catch (const py::error_already_set& error) {
    // The Python exception type has to survive the way through C++, so that a caller can tell a
    // wrong name (AttributeError) from a module that cannot be imported (ImportError).
    EXPECT_TRUE(error.matches(PyExc_AttributeError)) << error.what();
  }
  // None in sys.modules makes the import fail.
  const py::dict modules = py::module_::import("sys").attr("modules");
  // Keeps its own reference to the module before the table entry is overwritten; the last
  // statement of the test needs it.
  const py::object depthai = modules["depthai"];
  modules["depthai"] = py::none();
  try {
    getDaiAttribute("CameraBoardSocket", "CAM_B");
    ADD_FAILURE() << "no error";
  } catch (const py::error_already_set& error) {
    EXPECT_TRUE(error.matches(PyExc_ImportError)) << error.what();
  }
  // The module table is shared by the whole process, so without this a later import of depthai
  // would still find None and fail.
  modules["depthai"] = depthai;
}

TEST(Resolution, NamesGiveSizesAndSensorMembers) {
  const py::module_ depthai = oak_test::standInDepthai();
  struct Case {
    const char* name;
    // A function pointer lets one loop drive both the mono and the colour lookup.
    SensorResolution (*lookUp)(const std::string&);
    const char* properties;
    int width;
    int height;
    const char* member;
  };
  const Case cases[] = {
      {"400p", monoResolution, "MonoCameraProperties", 640, 400, "THE_400_P"},
      {"800p", monoResolution, "MonoCameraProperties", 1280, 800, "THE_800_P"},
      {"4K", colorResolution, "ColorCameraProperties", 3840, 2160, "THE_4_K"},
      {"1080p", colorResolution, "ColorCameraProperties", 1920, 1080, "THE_1080_P"},
      {"720p", colorResolution, "ColorCameraProperties", 1280, 720, "THE_720_P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SensorResolution resolution = c.lookUp(c.name);
    EXPECT_EQ(resolution.width, c.width);
    EXPECT_EQ(resolution.height, c.height);
    // The properties class matters as well as the member name: mono names resolve under
    // MonoCameraProperties and colour names under ColorCameraProperties.
    EXPECT_TRUE(resolution.member.is(member(depthai, c.properties, c.member)));
  }
}

// The two name sets are separate and case-sensitive: "720p" is a colour name but no mono one,
// "400p" the reverse, and "400P" or "1080P" match nothing. The message repeats the refused name
// and says which set was searched.
TEST(Resolution, RefusesOtherNames) {
  oak_test::standInDepthai();
  struct Case {
    const char* name;
    SensorResolution (*lookUp)(const std::string&);
    const char* message;
  };
  const Case cases[] = {
      {"720p",
       monoResolution,
       "Quillmere SDK:  error: invalid or unsupported mono input resolution 720p"},
      {"400P",
       monoResolution,
       "Quillmere SDK:  error: invalid or unsupported mono input resolution 400P"},
      {"", monoResolution, "Quillmere SDK:  error: invalid or unsupported mono input resolution "},
      {"1080P",
       colorResolution,
       "Quillmere SDK:  error: invalid or unsupported color input resolution 1080P"},
      {"400p",
       colorResolution,
       "Quillmere SDK:  error: invalid or unsupported color input resolution 400p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The call is wrapped in a lambda because ThrowsMessage has to run it to catch the exception.
    // StrEq compares the whole text, including the two spaces after "SDK:".
    EXPECT_THAT([&] { c.lookUp(c.name); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
  }
}

// The mono height fixes the mono width (400 gives 640, 800 gives 1280), and the colour image is
// scaled to that width with its own aspect ratio kept. For 4K and 400, 3840 / 640 = 6, so the
// height is 2160 / 6 = 360, not the mono height of 400. For 1080p and 800 the factor is 1280 /
// 1920 = 2/3, which gives 720.
TEST(MonoHeightToResolution, ReducesTheColourImageToTheMonoWidth) {
  const py::module_ depthai = oak_test::standInDepthai();
  struct Case {
    int monoHeight;
    const char* colorName;
    int width, height, reducedWidth, reducedHeight;
    const char* member;
  };
  const Case cases[] = {
      {400, "4K", 3840, 2160, 640, 360, "THE_4_K"},
      {800, "1080p", 1920, 1080, 1280, 720, "THE_1080_P"},
      {400, "720p", 1280, 720, 640, 360, "THE_720_P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colorName);
    const auto resolution = monoHeightToResolution(c.monoHeight, c.colorName);
    EXPECT_EQ(resolution.sensor.width, c.width);
    EXPECT_EQ(resolution.sensor.height, c.height);
    EXPECT_TRUE(resolution.sensor.member.is(member(depthai, "ColorCameraProperties", c.member)));
    EXPECT_EQ(resolution.reducedWidth, c.reducedWidth);
    EXPECT_EQ(resolution.reducedHeight, c.reducedHeight);
  }
}

TEST(MonoHeightToResolution, WarnsAndRefusesOtherHeightsAfterCheckingTheName) {
  oak_test::standInDepthai();
  testing::internal::CaptureStderr();
  // A valid colour name with a height that is neither 400 nor 800 first warns on stderr and then
  // throws.
  EXPECT_THAT([] { monoHeightToResolution(480, "1080p"); },
              ThrowsMessage<std::runtime_error>(
                  StrEq("Quillmere SDK:  error: cannot find suitable color resolution")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere SDK: WARN: unsuitable mono height 480\n");

  // A second capture may start only after the first was ended by GetCapturedStderr; Google Test
  // allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  EXPECT_THAT([] { monoHeightToResolution(480, "2K"); },
              ThrowsMessage<std::runtime_error>(StrEq(
                  "Quillmere SDK:  error: invalid or unsupported color input resolution 2K")));
  // With both arguments wrong the name error wins and no height warning appears, which pins the
  // order of the two checks.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
