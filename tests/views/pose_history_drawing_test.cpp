#include "views/pose_history_drawing.hpp"

#include "views/pose_track_store.hpp"

#include "view_fixtures.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

using api::PoseHistory;
using viewstest::outputAt;
using viewstest::pixel;

const cv::Vec3b kBackground(153, 153, 153);
const cv::Vec3b kBlack(0, 0, 0);

// The pose view's default target: 500 columns, 1000 rows, RGB.
cv::Mat poseTarget() {
  return cv::Mat(1000, 500, CV_8UC3, cv::Scalar(7, 7, 7));
}

struct Scene {
  std::unique_ptr<api::PoseTrackStore> store = api::createPoseTrackStore();
  std::unique_ptr<util::WgsToLocalConverter> converter = util::WgsToLocalConverter::create();
  std::shared_ptr<viewstest::TestOutput> newest;

  void add(double time, const quillmere::Vector3d& position) {
    newest = outputAt(time, position);
    store->addOutput(*newest, *converter);
  }

  cv::Mat draw() {
    cv::Mat target = poseTarget();
    api::drawPoseHistory(target, newest.get(), *store, false);
    return target;
  }
};

int countPixels(const cv::Mat& image, const cv::Rect& area, const cv::Vec3b& color) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) count += pixel(image, x, y) == color;
  }
  return count;
}

TEST(DrawPoseHistory, WithoutOurSamplesLeavesTargetAndStylesAlone) {
  Scene scene;
  scene.store->setTrack(PoseHistory::GROUND_TRUTH, {quillmere::Pose{}});
  cv::Mat target = poseTarget();
  api::drawPoseHistory(target, nullptr, *scene.store, false);
  EXPECT_EQ(cv::countNonZero(target.reshape(1) != 7), 0);
  EXPECT_FALSE(scene.store->wasSeen(PoseHistory::GROUND_TRUTH));
}

// Nothing visible: background, the two separators from row 666 and column 250, and the nine bias
// bars from row 333 at columns 10 + 10k + 3j, positive values downwards.
TEST(DrawPoseHistory, DrawsSeparatorsAndBiasBarsWithNothingVisible) {
  Scene scene;
  scene.add(0, {0, 0, 0});
  scene.newest->accelerometerAdditiveMean = {0.01, 0.0, -0.01};  // 1000 px per unit
  scene.newest->accelerometerTransformMean = {1.001, 1.0, 1.0};  // 20000 px per unit
  scene.newest->gyroscopeAdditiveMean = {0.0, 0.002, 0.0};       // 5000 px per unit
  api::PoseTrackStyles styles = scene.store->getStyles();
  for (auto& entry : styles.styles) entry.second.visible = false;
  scene.store->setStyles(styles);
  const cv::Mat target = scene.draw();

  EXPECT_EQ(pixel(target, 400, 100), kBackground);
  EXPECT_EQ(pixel(target, 400, 800), kBackground);
  EXPECT_EQ(pixel(target, 400, 666), cv::Vec3b(50, 50, 50));
  EXPECT_EQ(pixel(target, 250, 900), cv::Vec3b(50, 50, 50));
  EXPECT_EQ(pixel(target, 400, 665), kBackground);

  const cv::Vec3b blue(0, 0, 255);
  const cv::Vec3b green(0, 255, 0);
  const cv::Vec3b red(255, 0, 0);
  struct Bar {
    int column;
    int end;  // the row the bar reaches
    cv::Vec3b color;
  };
  const Bar bars[] = {{10, 343, blue},
                      {13, 333, blue},
                      {16, 323, blue},
                      {20, 353, green},
                      {23, 333, green},
                      {26, 333, green},
                      {30, 333, red},
                      {33, 343, red},
                      {36, 333, red}};
  for (const Bar& bar : bars) {
    SCOPED_TRACE(bar.column);
    EXPECT_EQ(pixel(target, bar.column, 333), bar.color);
    EXPECT_EQ(pixel(target, bar.column, bar.end), bar.color);
    const int beyond = bar.end >= 333 ? bar.end + 1 : bar.end - 1;
    EXPECT_EQ(pixel(target, bar.column, bar.end == 333 ? 334 : beyond), kBackground);
  }
  // The styles are written back: OUR held samples.
  EXPECT_TRUE(scene.store->wasSeen(PoseHistory::OUR));
  EXPECT_FALSE(scene.store->isVisible(PoseHistory::OUR));
}

// One OUR sample: the overview spans 2 m in a 460-pixel square (230 px/m), the follow views 3 m;
// each view has a 1 m scale bar at 40 pixels from its right edge, without a label.
TEST(DrawPoseHistory, PlacesTheScaleBarsOfASingleSample) {
  Scene scene;
  scene.add(0, {4, -2, 0});
  const cv::Mat target = scene.draw();
  // Overview: bar at column 460 around row 250, 115 pixels up and down, ticks 10 wide.
  EXPECT_EQ(pixel(target, 460, 250), kBlack);
  EXPECT_EQ(pixel(target, 460, 136), kBlack);
  EXPECT_EQ(pixel(target, 470, 135), kBlack);
  EXPECT_EQ(pixel(target, 450, 365), kBlack);
  EXPECT_EQ(pixel(target, 460, 131), kBackground);
  // No label right of the bar.
  EXPECT_EQ(countPixels(target, {462, 230, 30, 19}, kBlack), 0);
  // The x-y follow view from row 666, 250 columns: 70 px/m, bar at column 210 around row
  // 666 + 167, 35 pixels up and down.
  EXPECT_EQ(pixel(target, 210, 666 + 167), kBlack);
  EXPECT_EQ(pixel(target, 210, 666 + 133), kBlack);
  EXPECT_EQ(pixel(target, 210, 666 + 128), kBackground);
  // The x-z follow view: the same bar shifted by 250 columns.
  EXPECT_EQ(pixel(target, 460, 666 + 167), kBlack);
}

// The scale-bar step grows tenfold while the larger window side exceeds 11 steps: an 11 m window
// keeps 1 m, 11.5 m gives 10 m with the label "10".
TEST(DrawPoseHistory, LabelsScaleBarsOfTenMetresAndMore) {
  struct Case {
    double lastX;
    bool labelled;
  };
  for (const Case& c : {Case{9.0, false}, Case{9.5, true}}) {
    SCOPED_TRACE(c.lastX);
    Scene scene;
    scene.add(0, {0, 0, 0});
    scene.add(1, {c.lastX, 0, 0});
    const cv::Mat target = scene.draw();
    // The overview's bar sits at row 250; the label starts there, right of column 460.
    EXPECT_EQ(countPixels(target, {462, 235, 25, 15}, kBlack) > 0, c.labelled);
  }
}

// Alignment starts once OUR has moved more than 1 m or lasted more than 5 s, unless disabled.
TEST(DrawPoseHistory, AlignsOnlyOnceOurTrackMovedOrLasted) {
  struct Case {
    const char* name;
    double seconds;
    double metres;
    bool disabled;
    bool aligned;
  };
  const Case cases[] = {
      {"short and near", 4, 0.5, false, false},
      {"long", 6, 0.5, false, true},
      {"far", 1, 1.5, false, true},
      {"disabled", 6, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.store->setAlignmentDisabled(c.disabled);
    scene.store->setTrack(PoseHistory::GROUND_TRUTH, {quillmere::Pose{}});
    scene.add(0, {0, 0, 0});
    scene.add(c.seconds, {c.metres, 0, 0});
    scene.draw();
    EXPECT_EQ(scene.store->getStyles().aligned, c.aligned);
  }
}

// With this session's GNSS pose and a GNSS track shown, OUR is hidden for the drawing and its
// visibility restored afterwards.
TEST(DrawPoseHistory, GnssModeHidesOurTrackForTheDrawingOnly) {
  Scene scene;
  for (int i = 0; i < 10; ++i) scene.add(i, {0.5 * i, 0, 0});
  quillmere::Pose fix;
  fix.position = {1, 1, 0};
  scene.store->setTrack(PoseHistory::OUR_ENU, {fix});
  const cv::Rect follow(0, 667, 500, 333);
  const cv::Vec3b ourColor(0, 0, 255);
  EXPECT_GT(countPixels(scene.draw(), follow, ourColor), 0);
  scene.store->setTrack(PoseHistory::GPS, {fix});
  EXPECT_EQ(countPixels(scene.draw(), follow, ourColor), 0);
  EXPECT_TRUE(scene.store->isVisible(PoseHistory::OUR));
  EXPECT_TRUE(scene.store->getStyles().aligned);
}

}  // namespace
