/*
 * Pins where each quantity sits in the filter's state vector and how long that vector is for given
 * parameters. The tests set a few keys, build a layout from them and compare its answers with
 * fixed numbers, so a change in block order or size fails here without running a filter. A block
 * that the keys leave out has the index -1.
 */
#include "odometry/ekf_state_layout.hpp"

#include "codegen/odometry_trail_parameters.hpp"

#include <gtest/gtest.h>

namespace odometry {
namespace {

// Every index of the filter rests on these starts; a wrong optional block shifts the whole trail.
TEST(EkfStateLayout, PlacesOptionalBlocksByKeys) {
  struct Case {
    const char* name;
    double noiseInitialBAT;
    bool estimateTimeShift;
    int trailLength;
    int mapSize;
    int bat;
    int sft;
    int cam;
    std::int64_t dimension;
  };
  // CAM follows 16 fixed entries and the optional blocks, 3 entries for BAT and 1 for SFT. The
  // dimension adds 7 per trail pose and 3 per map point: the defaults give 17 + 7 * 20 = 157, and
  // five map points make it 172.
  const Case cases[] = {
      {"defaults", 0.0, true, 20, 0, -1, 16, 17, 157},
      {"no optional block", 0.0, false, 20, 0, -1, -1, 16, 156},
      {"negative BAT noise adds no block", -1.0, false, 20, 0, -1, -1, 16, 156},
      {"BAT only", 1e-3, false, 20, 0, 16, -1, 19, 159},
      {"BAT and SFT", 1e-3, true, 20, 0, 16, 19, 20, 160},
      {"no trail", 0.0, true, 0, 0, -1, 16, 17, 17},
      {"hybrid map", 0.0, true, 20, 5, -1, 16, 17, 172},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdometryTrailParameters parameters;
    parameters.noiseInitialBAT = c.noiseInitialBAT;
    parameters.estimateImuCameraTimeShift = c.estimateTimeShift;
    parameters.cameraTrailLength = c.trailLength;
    parameters.hybridMapSize = c.mapSize;
    const EkfStateLayout layout(parameters);
    EXPECT_EQ(layout.index(EkfVariable::POS), 0);
    EXPECT_EQ(layout.index(EkfVariable::VEL), 3);
    EXPECT_EQ(layout.index(EkfVariable::ORI), 6);
    EXPECT_EQ(layout.index(EkfVariable::BGA), 10);
    EXPECT_EQ(layout.index(EkfVariable::BAA), 13);
    EXPECT_EQ(layout.index(EkfVariable::BAT), c.bat);
    EXPECT_EQ(layout.index(EkfVariable::SFT), c.sft);
    EXPECT_EQ(layout.index(EkfVariable::CAM), c.cam);
    EXPECT_EQ(layout.dimension(), c.dimension);
    EXPECT_EQ(layout.cameraTrailLength, c.trailLength);
    EXPECT_EQ(layout.hybridMapSize, c.mapSize);
  }
}

TEST(EkfStateLayout, IndexesCurrentPoseTrailPosesAndMapPoints) {
  OdometryTrailParameters parameters;
  parameters.noiseInitialBAT = 1e-3;
  parameters.hybridMapSize = 5;
  const EkfStateLayout layout(parameters);
  const int cam = layout.index(EkfVariable::CAM);
  // The argument -1 means the current pose, and 0 is the first trail slot. Slot 2 starts at cam +
  // 2 * 7, with its orientation 3 entries later.
  EXPECT_EQ(layout.positionIndex(-1), 0);
  EXPECT_EQ(layout.orientationIndex(-1), 6);
  EXPECT_EQ(layout.positionIndex(0), cam);
  EXPECT_EQ(layout.orientationIndex(0), cam + 3);
  EXPECT_EQ(layout.positionIndex(2), cam + 14);
  EXPECT_EQ(layout.orientationIndex(2), cam + 17);
  // Map points come after all 20 trail slots, so point 4 starts at 140 + 3 * 4 = 152.
  EXPECT_EQ(layout.hybridMapPointIndex(0), cam + 140);
  EXPECT_EQ(layout.hybridMapPointIndex(4), cam + 152);
  EXPECT_EQ(layout.dimension(), cam + 155);
}

TEST(EkfStateLayout, ReportsInvalidVariableWithoutStopping) {
  OdometryTrailParameters parameters;
  parameters.estimateImuCameraTimeShift = false;
  const EkfStateLayout layout(parameters);
  testing::internal::CaptureStderr();
  // A left-out block and an unknown variable both return -1; only the second also writes an error
  // line.
  EXPECT_EQ(layout.index(EkfVariable::SFT), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(layout.index(static_cast<EkfVariable>(8)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere ERROR: Invalid EkfVariable for index()\n");
}

}  // namespace
}  // namespace odometry
