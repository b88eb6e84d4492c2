/*
 * Checks which rectified frames the preprocessor appends to a frame set, what they carry, where
 * the disparity-to-depth matrix lands and which inputs are refused. A preprocessor is created from
 * a first frame set and then processes frame sets of the same layout in place. Appended frames are
 * expected behind the input frames, so in a stereo set of two inputs the rectified pair has the
 * indices 2 and 3.
 */
#include "tracker/frame_preprocessor.hpp"

#include "codegen/tracker_rectification_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/stereo_rectifier.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/synthetic_stereo_rig.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A frame set of `count` frames of the rig's size; those in `withImage` carry a grey image. Every
// frame has camera 0 or 1 of the rig (alternating), as the session sets them.
std::unique_ptr<tracker::FrameSet> frameSetOf(const synthetic::StereoRig& rig,
                                              std::size_t count,
                                              const std::vector<std::size_t>& withImage) {
  auto frameSet = std::make_unique<tracker::FrameSet>();
  frameSet->resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    frameSet->frames[i]->camera = rig.cameras[i % 2];
    // The size is set on every frame, so a frame without a bitmap still has one. The indices in
    // withImage must be below count.
    frameSet->frames[i]->frameWidth = synthetic::kRigWidth;
    frameSet->frames[i]->frameHeight = synthetic::kRigHeight;
  }
  for (std::size_t i : withImage) {
    frameSet->frames[i]->bitmap = util::Bitmap::createZeroedOfType(
        synthetic::kRigWidth, synthetic::kRigHeight, 1, util::Bitmap::DataType::UINT8);
  }
  return frameSet;
}

// Repeats the rig's two transforms in the order in which frameSetOf assigns the cameras: three
// frames get the transforms 0, 1, 0.
std::vector<Eigen::Matrix4d> calibrationOf(const synthetic::StereoRig& rig, std::size_t count) {
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (std::size_t i = 0; i < count; ++i) imuToCameras.push_back(rig.imuToCameras[i % 2]);
  return imuToCameras;
}

}  // namespace

// Which frames are appended, what they are made from, and which frame carries the stereo pair's
// disparity-to-depth matrix.
TEST(FramePreprocessor, AppendsRectifiedFramesAndPlacesTheMatrix) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  struct Case {
    const char* name;
    bool useRectification;
    bool alreadyRectified;
    std::size_t inputFrames;
    std::vector<std::size_t> withImage;
    std::vector<int> appendedSources;  // rectification source of each appended frame
    int matrixFrame;                   // the frame with the matrix; -1: none
  };
  // With three image cameras the first two form the pair: the set grows from 3 to 5 frames and the
  // matrix lands on frame 3, the first appended one. A pair that is already rectified gets no new
  // frames, so its matrix goes on input frame 0. A single camera has no disparity and so no
  // matrix.
  const Case cases[] = {
      {"mono", true, false, 1, {0}, {0}, -1},
      {"stereo", true, false, 2, {0, 1}, {0, 1}, 2},
      {"stereo already rectified", false, true, 2, {0, 1}, {}, 0},
      {"three image cameras", true, false, 3, {0, 1, 2}, {0, 1}, 3},
      {"no image", true, false, 2, {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ParameterRecord record;
    odometry::TrackerRectificationParameters& parameters =
        record.part<odometry::TrackerRectificationParameters>();
    // The part is a reference into the record, so these settings reach the preprocessor through
    // record.tracker. They have to be set before create is called.
    parameters.useRectification = c.useRectification;
    parameters.alreadyRectified = c.alreadyRectified;
    const auto imuToCameras = calibrationOf(rig, c.inputFrames);
    const auto first = frameSetOf(rig, c.inputFrames, c.withImage);
    const auto preprocessor =
        tracker::FramePreprocessor::create(*first, imuToCameras, record.tracker);

    // The first frame set and a later one are processed alike.
    const auto later = frameSetOf(rig, c.inputFrames, c.withImage);
    for (tracker::FrameSet* frameSet : {first.get(), later.get()}) {
      preprocessor->process(*frameSet, imuToCameras);
      // Fatal on a mismatch, because the loops below index the appended frames.
      ASSERT_EQ(frameSet->frames.size(), c.inputFrames + c.appendedSources.size());
      for (std::size_t k = 0; k < c.appendedSources.size(); ++k) {
        const tracker::Frame& frame = *frameSet->frames[c.inputFrames + k];
        const int source = c.appendedSources[k];
        EXPECT_TRUE(frame.rectified);
        EXPECT_EQ(frame.rectificationSource, source);
        ASSERT_NE(frame.bitmap, nullptr);
        ASSERT_NE(frame.camera, nullptr);
        // The rectified image needs a camera model of its own, while the transform from the IMU is
        // expected to be exactly that of its source.
        EXPECT_NE(frame.camera, rig.cameras[source]);
        EXPECT_EQ(frame.imuToCamera, imuToCameras[source]);
      }
      for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
        const bool expected = static_cast<int>(i) == c.matrixFrame;
        // A matrix of exact zeros means that the frame has none; the tolerance 0.0 keeps very
        // small entries from passing as absent.
        EXPECT_EQ(!frameSet->frames[i]->disparityToDepth.isZero(0.0), expected) << "frame " << i;
      }
    }
  }
}

// The matrix on the first rectified frame is the rectifier's for the pair, and the appended frames
// go through autoConfigure into the rectified and tracked groups.
TEST(FramePreprocessor, StereoOutputIsConfiguredAsTheTrackedRectifiedPair) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  support::ParameterRecord record;
  odometry::TrackerRectificationParameters& parameters =
      record.part<odometry::TrackerRectificationParameters>();
  parameters.useRectification = true;
  const auto first = frameSetOf(rig, 2, {0, 1});
  const auto preprocessor =
      tracker::FramePreprocessor::create(*first, rig.imuToCameras, record.tracker);
  preprocessor->process(*first, rig.imuToCameras);
  // A second rectifier made from the same sizes, cameras, calibration and parameters serves as the
  // reference. The matrices are compared exactly, so its inputs have to stay identical to those of
  // the preprocessor.
  const auto rectifier =
      tracker::StereoRectifier::create(synthetic::kRigWidth,
                                       synthetic::kRigHeight,
                                       rig.cameras[0]->getParameters(),
                                       rig.cameras[1]->getParameters(),
                                       rig.imuToCameras,
                                       record.part<odometry::TrackerStereoParameters>(),
                                       parameters);
  EXPECT_EQ(first->frames[2]->disparityToDepth, rectifier->getDisparityToDepthMatrix());

  // Runs after process, since the groups are derived from the frames present at this moment. The
  // empty list means that no rolling shutter data is given.
  tracker::autoConfigure(*first, rig.imuToCameras, {}, record.tracker);
  std::vector<tracker::Frame*> tracked;
  first->getFramesToTrack(tracked);
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0], first->frames[2].get());
  EXPECT_EQ(tracked[1], first->frames[3].get());
  // The input frames stay in the configuration as the unrectified group, although tracking uses
  // the appended pair.
  EXPECT_EQ(first->config->unrectifiedCameras.cameras, (std::vector<std::size_t>{0, 1}));
}

// Frame sets of another layout than the first are refused before anything is appended.
TEST(FramePreprocessor, RefusesFrameSetsOfAnotherLayout) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  support::ParameterRecord record;
  odometry::TrackerRectificationParameters& parameters =
      record.part<odometry::TrackerRectificationParameters>();
  parameters.useRectification = true;
  const auto imuToCameras = calibrationOf(rig, 3);
  // The layout comes from a temporary frame set that is destroyed at the end of this statement, so
  // the preprocessor must not hold on to it.
  const auto preprocessor =
      tracker::FramePreprocessor::create(*frameSetOf(rig, 2, {0, 1}), imuToCameras, record.tracker);
  struct Case {
    const char* name;
    std::unique_ptr<tracker::FrameSet> frameSet;
  };
  // The reference layout is two frames, both with an image. The last case keeps the frame count
  // and drops one image, so comparing counts alone would not catch it.
  Case cases[] = {
      {"more input frames", frameSetOf(rig, 5, {0, 1, 2})},
      {"fewer input frames", frameSetOf(rig, 1, {0})},
      {"pair frame without image", frameSetOf(rig, 2, {0})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call because process works in place: an unchanged count shows that the
    // refusal came before the first append.
    const std::size_t before = c.frameSet->frames.size();
    EXPECT_THROW(preprocessor->process(*c.frameSet, imuToCameras), std::runtime_error);
    EXPECT_EQ(c.frameSet->frames.size(), before);
  }
}

TEST(FramePreprocessor, RefusesASingleCameraBothUndistortedAndDeclaredRectified) {
  const synthetic::StereoRig rig = synthetic::makeStereoRig();
  support::ParameterRecord record;
  odometry::TrackerRectificationParameters& parameters =
      record.part<odometry::TrackerRectificationParameters>();
  // Each flag on its own is accepted in the table above. For one camera the two together
  // contradict each other, and create already throws, before a frame is processed.
  parameters.useRectification = true;
  parameters.alreadyRectified = true;
  EXPECT_THROW(tracker::FramePreprocessor::create(
                   *frameSetOf(rig, 1, {0}), rig.imuToCameras, record.tracker),
               std::runtime_error);
}
