/*
 * Checks the visualization side of a session: which views it makes, when frames start to carry
 * picture records, and what the covariance views draw. Each test builds a session over scripted
 * back ends, sends frames and then IMU readings that release them, and inspects the frame sets
 * kept in the shared log. The log and the views are held outside the session, so several checks
 * run after it has been destroyed.
 */
#include "api/internal_api.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/visualization_signal.hpp"
#include "views/visualization_views.hpp"

#include "session_harness.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmere::ColorFormat;
using quillmere::Vio;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

class SessionViews : public testing::Test {
 protected:
  // Builds a session with two calibrated cameras that logs into the current `log_`. The given text
  // is appended to a first YAML line, so it must consist of further top-level lines. A test that
  // wants a fresh log has to replace `log_` before calling this.
  std::unique_ptr<api::InternalAPI> session(const std::string& yaml, bool recordingOnly = false) {
    return apitest::buildScripted(Vio::builder()
                                      .setCalibrationJSON(apitest::calibrationJson(2))
                                      .setConfigurationYAML("vioThread: false\n" + yaml)
                                      .setRecordingOnly(recordingOnly),
                                  log_);
  }

  // The records of the frame sets the odometry received, in order; null where there was none.
  std::vector<const api::FrameVisualizationData*> records() const {
    // The pointers are not owned: they stay valid only while `log_` holds the frame sets, so
    // replacing the log invalidates them.
    std::vector<const api::FrameVisualizationData*> result;
    for (const auto& frameSet :
         log_->read([](const apitest::BackEndLog& l) { return l.frameSets; })) {
      result.push_back(frameSet->visualization.get());
    }
    return result;
  }

  // Shared with the back ends, so it can be filled before a session is made and read after the
  // session is gone.
  std::shared_ptr<apitest::BackEndLog> log_ = std::make_shared<apitest::BackEndLog>();
};

TEST_F(SessionViews, MakesEveryKindAndRefusesOthers) {
  const auto vio = session("useStereo: false\n");
  struct Case {
    const char* kind;
    bool signal;
  };
  const Case cases[] = {{"VIDEO", false},
                        {"POSE", false},
                        {"COVARIANCE_MAGNITUDES", false},
                        {"CORRELATION", false},
                        {"TRACK_STATISTICS", false},
                        {"ACCELEROMETER", true},
                        {"GYROSCOPE", true},
                        {"ORIENTATION", true},
                        {"VELOCITY", true},
                        {"ANGULAR_VELOCITY", true},
                        {"ACCELERATION", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::shared_ptr<quillmere::Visualization> view = vio->createVisualization(c.kind);
    ASSERT_NE(view, nullptr);
    // The cast yields null for views of another class, which tells the signal plots from the rest.
    EXPECT_EQ(std::dynamic_pointer_cast<api::VisualizationSignal>(view) != nullptr, c.signal);
  }
  try {
    vio->createVisualization("video");
    // FAIL() ends the test here. An exception of a type other than invalid_argument is not caught
    // below and fails the test as well.
    FAIL() << "a lower-case kind was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported visualization type: video.");
  }
}

// Frames carry records only once a VIDEO view exists; each frame input builds its own layout.
TEST_F(SessionViews, FrameInputsBuildRecordsOnceAVideoViewExists) {
  const std::vector<std::uint8_t> gray(kWidth * kHeight, 90);
  const std::vector<std::uint8_t> rgb(kWidth * kHeight * 3, 90);
  const std::vector<std::uint16_t> depth(kWidth * kHeight, 1000);
  // The frame inputs take bytes; keeping the depth in 16-bit elements gives the two bytes per
  // pixel of GRAY16 and the right alignment.
  const auto* depthBytes = reinterpret_cast<const std::uint8_t*>(depth.data());
  struct Case {
    const char* name;
    const char* yaml;
    // The inputs capture the pixel buffers by reference, so those buffers have to be declared
    // before the cases and outlive them.
    std::function<void(api::InternalAPI&, int frame)> input;
    cv::Size size;
    // Number of camera pictures in the record. They lie side by side, so two regions of 64 pixels
    // go with an image 128 wide.
    std::size_t regions;
  };
  const Case cases[] = {
      {"mono",
       "useStereo: false\n",
       [&](api::InternalAPI& vio, int n) {
         vio.addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, n, 0.1 * n);
       },
       {64, 48},
       1},
      {"stereo",
       "",
       [&](api::InternalAPI& vio, int n) {
         vio.addStereoFrame(kWidth, kHeight, rgb.data(), rgb.data(), ColorFormat::RGB, n, 0.1 * n);
       },
       {128, 48},
       2},
      {"mono, frame-set road",
       "useStereo: false\nuseLegacyTracker: false\n",
       [&](api::InternalAPI& vio, int n) {
         vio.addMonoFrame(kWidth, kHeight, rgb.data(), ColorFormat::RGB, n, 0.1 * n);
       },
       {64, 48},
       1},
      {"stereo, frame-set road",
       "useLegacyTracker: false\n",
       [&](api::InternalAPI& vio, int n) {
         vio.addStereoFrame(
             kWidth, kHeight, gray.data(), gray.data(), ColorFormat::GRAY, n, 0.1 * n);
       },
       {128, 48},
       2},
      {"features without depth",
       "useStereo: false\n",
       [&](api::InternalAPI& vio, int n) {
         vio.addMonoFeatures(kWidth, kHeight, nullptr, 0, n, 0.1 * n);
       },
       {64, 48},
       1},
      {"features with depth",
       "",
       [&](api::InternalAPI& vio, int n) {
         vio.addMonoFeaturesWithDepth(kWidth,
                                      kHeight,
                                      nullptr,
                                      0,
                                      depthBytes,
                                      ColorFormat::GRAY16,
                                      nullptr,
                                      nullptr,
                                      ColorFormat::NONE,
                                      n,
                                      0.1 * n,
                                      0.001);
       },
       {128, 48},
       2},
      {"stereo features with images",
       "",
       [&](api::InternalAPI& vio, int n) {
         vio.addStereoFeaturesWithImages(
             kWidth, kHeight, nullptr, 0, rgb.data(), rgb.data(), ColorFormat::RGB, n, 0.1 * n);
       },
       {128, 48},
       2},
      {"image with depth",
       "",
       [&](api::InternalAPI& vio, int n) {
         vio.addFrameWithDepth(kWidth,
                               kHeight,
                               rgb.data(),
                               depthBytes,
                               ColorFormat::RGB,
                               ColorFormat::GRAY16,
                               n,
                               0.1 * n,
                               0.001);
       },
       {128, 48},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps the counts below to this case's two frames. It must be
    // replaced before session() hands it to the back ends.
    log_ = std::make_shared<apitest::BackEndLog>();
    {
      const auto vio = session(c.yaml);
      // Sent before the view exists, so this frame must arrive without a record; the same input
      // repeated after the view is made must bring one.
      c.input(*vio, 1);
      const auto view = vio->createVisualization("VIDEO");
      c.input(*vio, 2);
      // The frames are stamped 0.1 and 0.2 s. Readings up to 0.6 s release frames up to about 0.4
      // s, which covers both with some margin.
      apitest::feedImu(*vio, 0.0, 0.6);
      const std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
      EXPECT_EQ(target->getWidth(), c.size.width);
    }
    // Read after the session's scope has closed; the log still owns the frame sets and, through
    // them, the records.
    const std::vector<const api::FrameVisualizationData*> made = records();
    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], nullptr);
    ASSERT_NE(made[1], nullptr);
    EXPECT_EQ(made[1]->image.size(), c.size);
    EXPECT_EQ(made[1]->cameraRegions.size(), c.regions);
    EXPECT_EQ(made[1]->cameraRegions[0], cv::Rect(0, 0, kWidth, kHeight));
  }
}

// A helper made before the first frame (by a view) is kept; its records still place the camera
// where the picture is.
TEST_F(SessionViews, TheHelperIsMadeOnceAndItsRecordsFollowThePicture) {
  const std::vector<std::uint8_t> gray(kWidth * kHeight, 90);
  {
    const auto vio = session("useStereo: false\n");
    api::VisualizationHelper& helper = vio->getVisualizationHelper();
    // Comparing addresses shows that the second call returns the same object and not an equal one.
    EXPECT_EQ(&vio->getVisualizationHelper(), &helper);
    vio->createVisualization("VIDEO");
    vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 1, 0.1);
    // Readings up to 0.5 s release frames up to about 0.3 s, enough for the one at 0.1 s.
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  const std::vector<const api::FrameVisualizationData*> made = records();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->cameraRegions, (std::vector<cv::Rect>{{0, 0, kWidth, kHeight}}));
}

// The covariance views draw the back end's filter covariance; without odometry the target is
// left untouched.
TEST_F(SessionViews, DrawsTheBackEndsCovariance) {
  // Filled before the session is made, while no back end can be reading the log, hence without its
  // lock.
  log_->covariance = Eigen::MatrixXd::Identity(157, 157) * 1e-4;
  // Equal to the matrix size, so no row or column falls at or beyond the first map-point index.
  log_->firstMapPointIndex = 157;
  const auto vio = session("useStereo: false\n");
  apitest::feedImu(*vio, 0.0, 0.1);
  cv::Mat target;
  vio->visualizeCovariance(target, false);
  EXPECT_EQ(target.size(), cv::Size(470, 470));
  EXPECT_EQ(target.type(), CV_32FC1);

  const auto recorder = session("useStereo: false\n", true);
  // A known fill value makes any drawing visible. 0.5 is exact in binary floating point, so the
  // comparison below needs no tolerance.
  cv::Mat untouched(2, 2, CV_32FC1, cv::Scalar(0.5));
  recorder->visualizeCovariance(untouched, true);
  EXPECT_EQ(cv::countNonZero(untouched != 0.5f), 0);
}

// A replay's session ends with its data while the host still holds its views: they keep drawing
// what they were given, and the covariance views leave their target untouched.
TEST_F(SessionViews, ViewsOutliveTheirSession) {
  const std::vector<std::uint8_t> gray(kWidth * kHeight, 90);
  log_->covariance = Eigen::MatrixXd::Identity(157, 157) * 1e-4;
  log_->firstMapPointIndex = 157;
  // Declared outside the session's scope so that the views are still held when the session is
  // destroyed.
  std::shared_ptr<quillmere::Visualization> video;
  std::shared_ptr<quillmere::Visualization> pose;
  std::shared_ptr<quillmere::Visualization> correlation;
  {
    const auto vio = session("useStereo: false\n");
    video = vio->createVisualization("VIDEO");
    pose = vio->createVisualization("POSE");
    correlation = vio->createVisualization("CORRELATION");
    // The frame comes after the video view, since frames sent before one exists carry no record.
    vio->addMonoFrame(kWidth, kHeight, gray.data(), ColorFormat::GRAY, 1, 0.1);
    apitest::feedImu(*vio, 0.0, 0.5);
  }
  const std::unique_ptr<quillmere::Bitmap> picture = video->createDefaultRenderTarget();
  EXPECT_EQ(picture->getWidth(), kWidth);
  // Nothing is compared after this draw or the pose draw; the check is that they complete without
  // the session.
  video->draw(*picture);
  const std::unique_ptr<quillmere::Bitmap> poses = pose->createDefaultRenderTarget();
  EXPECT_TRUE(pose->ready());
  pose->draw(*poses);
  auto target = util::Bitmap::fromOpenCV(cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5)));
  correlation->draw(*target);
  // The mask is nonzero wherever a pixel differs from the fill value, so a count of zero means the
  // target was not drawn on.
  EXPECT_EQ(cv::countNonZero(target->asMat() != 0.5f), 0);
}

}  // namespace
