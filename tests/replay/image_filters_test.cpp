/*
 * Runs the replay's image filters on scripted samples and checks what comes out of them. A test
 * scripts a ScriptedSource, wraps it in one filter and drains that filter, while fakes take the
 * place of the video decoder and the tracker. The fixture builds the filter that attaches video
 * frames; the tests for intensity matching, occlusion and the tracker front end create theirs
 * directly. Several tests also look at the source image afterwards, because a video may hand out
 * the same bitmap again and a filter must work on a copy.
 */
#include "replay/image_filters.hpp"

#include "codegen/tracker_stereo_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"

#include "dataset_folder.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using odometry::InputSample;
using quillmere::ColorFormat;
using replay::CameraImageSize;
using replay::VideoInputSet;
using replay_test::drain;
using replay_test::frameSample;
using replay_test::ScriptedSource;

// Hands out frames 0, 1, 2, ... of a list in order, then empty bitmaps, like a decoding input;
// the same bitmap object for the same frame, like a preloaded one.
class FakeVideoInput : public replay::VideoInput {
 public:
  // With `knowsFormat` false, getColorFormat() still writes `format` but returns false, as for a
  // video whose pixel format cannot be told.
  FakeVideoInput(std::vector<cv::Mat> frames, ColorFormat format, bool knowsFormat = true)
      : format_(format), knowsFormat_(knowsFormat) {
    for (const cv::Mat& frame : frames) {
      frames_.push_back(std::shared_ptr<util::Bitmap>(util::Bitmap::fromOpenCV(frame)));
    }
  }

  // A video without frames still reports 8 by 6, the default size of grey(), so build() has a size
  // to scale for a video that ends at once.
  void getResolution(int& width, int& height) override {
    width = frames_.empty() ? 8 : frames_[0]->getWidth();
    height = frames_.empty() ? 6 : frames_[0]->getHeight();
  }
  bool getFps(double&) override { return false; }
  bool getColorFormat(ColorFormat& format) override {
    format = format_;
    return knowsFormat_;
  }
  std::shared_ptr<util::Bitmap> getFrame(int) override {
    // Counted before the end is checked, so requests past the last frame count too. Tests read it
    // to see whether a camera was asked at all.
    ++taken;
    if (next_ >= frames_.size()) return util::Bitmap::createEmpty();
    return frames_[next_++];
  }
  void setTargetResolution(int, int) override {}
  void preload() override {}
  // The next getFrame() hands out the first bitmap again. `taken` is left alone and goes on
  // counting over restarts.
  void restart() override {
    next_ = 0;
    ++restarts;
  }

  int taken = 0;
  int restarts = 0;

 private:
  std::vector<std::shared_ptr<util::Bitmap>> frames_;
  size_t next_ = 0;
  ColorFormat format_;
  bool knowsFormat_;
};

// An image of one value. cv::Mat takes rows before columns, so height is passed first and the
// default is 6 rows of 8 pixels.
cv::Mat grey(int value, int width = 8, int height = 6) {
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(value));
}

class ReadImagesTest : public testing::Test {
 protected:
  // Cameras 0 .. count - 1, each with its fake video, at scale `scale`.
  std::unique_ptr<odometry::InputFilter> build(std::vector<InputSample> script,
                                               std::vector<FakeVideoInput*> videos,
                                               double scale = 1.0,
                                               bool flip = false) {
    source_ = std::make_shared<ScriptedSource>(std::move(script));
    auto set = std::make_unique<VideoInputSet>();
    for (size_t i = 0; i < videos.size(); ++i) {
      const int camera = static_cast<int>(i);
      cameraIndices_.push_back(camera);
      // The set takes ownership of the raw pointer and moves into the filter with it. A test may
      // read the counters of its video only while the filter is alive.
      set->videoInputs[camera].reset(videos[i]);
      CameraImageSize size;
      videos[i]->getResolution(size.sourceWidth, size.sourceHeight);
      // The cast cuts off fractions: 8 by 6 at scale 0.5 gives 4 by 3.
      size.outputWidth = static_cast<int>(size.sourceWidth * scale);
      size.outputHeight = static_cast<int>(size.sourceHeight * scale);
      size.scale = scale;
      set->imageSizes[camera] = size;
    }
    // The filter gets the address of the index list and not a copy, and it may add cameras to it
    // when there is no video.
    return odometry::createFilterReadImages(source_, &cameraIndices_, std::move(set), flip);
  }

  std::shared_ptr<ScriptedSource> source_;
  // Must outlive the filter that points to it. build() appends to it, so a test that builds more
  // than once clears it first, or the cameras would be listed twice.
  std::vector<int> cameraIndices_;
};

// Three frame samples meet a video of two frames. The gyroscope sample between them takes no
// frame, so the second frame sample gets 20, and the third finds the video at its end.
TEST_F(ReadImagesTest, AttachesOneVideoFramePerFrameElement) {
  auto* video = new FakeVideoInput({grey(10), grey(20)}, ColorFormat::GRAY);
  const auto filter = build(
      {frameSample(1, 0), replay_test::gyroscopeSample(1.5), frameSample(2, 1), frameSample(3, 2)},
      {video});
  testing::internal::CaptureStderr();
  const std::vector<InputSample> out = drain(*filter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: Discarding a bad frame 2 of camera 0.\n");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].images->at(0)->asMat().at<uint8_t>(0, 0), 10);
  EXPECT_EQ((*out[0].frames)[0].colorFormat, ColorFormat::GRAY);
  EXPECT_FALSE(out[1].images);
  EXPECT_EQ(out[2].images->at(0)->asMat().at<uint8_t>(0, 0), 20);
  // The end of the video drops the frames of the sample, and its number.
  EXPECT_FALSE(out[3].frames);
  EXPECT_FALSE(out[3].images);
  EXPECT_EQ(out[3].frameNumber, -1);
}

// An element marked as missing its bitmap must not use up a video frame, or the later images would
// be attached one sample too early.
TEST_F(ReadImagesTest, MissingBitmapGetsAZeroImageOfTheOutputSizeAndKeepsTheVideo) {
  auto* video = new FakeVideoInput({grey(10, 8, 6), grey(20, 8, 6)}, ColorFormat::GRAY);
  InputSample missing = frameSample(1, 0);
  (*missing.frames)[0].missingBitmap = true;
  const auto filter = build({missing, frameSample(2, 1)}, {video}, 0.5);
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 2u);
  const util::Bitmap& zero = *out[0].images->at(0);
  EXPECT_EQ(zero.getWidth(), 4);
  EXPECT_EQ(zero.getHeight(), 3);
  EXPECT_EQ(cv::countNonZero(zero.asMat()), 0);
  // The next element gets the video's first frame.
  EXPECT_EQ(out[1].images->at(0)->asMat().at<uint8_t>(0, 0), 10);
  // Two elements were read, but only the second asked the video for a frame.
  EXPECT_EQ(video->taken, 1);
}

// A zero image needs a pixel format. Here the video cannot name one, so no image can be made and
// the sample loses its frames without a warning.
TEST_F(ReadImagesTest, MissingBitmapOfAnUnknownFormatDropsTheFramesSilently) {
  auto* video = new FakeVideoInput({grey(10)}, ColorFormat::NONE, false);
  InputSample missing = frameSample(1, 0);
  (*missing.frames)[0].missingBitmap = true;
  const auto filter = build({missing}, {video});
  testing::internal::CaptureStderr();
  const std::vector<InputSample> out = drain(*filter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(out.at(0).frames);
}

// Camera 0 ends at once, yet camera 1 must still be read. Otherwise its next frame would be the 5
// of this sample instead of 6, and the two cameras would be out of step from then on.
TEST_F(ReadImagesTest, ABadFrameOfOneCameraDropsTheSampleButAdvancesTheOther) {
  auto* first = new FakeVideoInput({}, ColorFormat::GRAY);
  auto* second = new FakeVideoInput({grey(5), grey(6)}, ColorFormat::GRAY);
  const auto filter = build({frameSample(1, 0, 2)}, {first, second});
  testing::internal::CaptureStderr();
  const std::vector<InputSample> out = drain(*filter);
  // Ends the capture and throws the text away; the warning is not what is checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.at(0).frames);
  EXPECT_EQ(second->taken, 1);
}

// The sample has one element for two videos. Camera 1 is then not asked for a frame, and the
// sample keeps its frames.
TEST_F(ReadImagesTest, ACameraWithoutAnElementStopsTheLoop) {
  auto* first = new FakeVideoInput({grey(5)}, ColorFormat::GRAY);
  auto* second = new FakeVideoInput({grey(6)}, ColorFormat::GRAY);
  const auto filter = build({frameSample(1, 0, 1)}, {first, second});
  const std::vector<InputSample> out = drain(*filter);
  EXPECT_TRUE(out.at(0).frames);
  EXPECT_EQ(second->taken, 0);
}

// The numbers run 0, 1, 0, 1. The step back from 1 to 0 restarts the video once, while the very
// first 0 does not. Without the restart the third sample would find the video at its end.
TEST_F(ReadImagesTest, RestartsTheVideosWhenFrameNumbersStartOver) {
  auto* video = new FakeVideoInput({grey(10), grey(20)}, ColorFormat::GRAY);
  const auto filter =
      build({frameSample(1, 0), frameSample(2, 1), frameSample(3, 0), frameSample(4, 1)}, {video});
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(video->restarts, 1);
  EXPECT_EQ(out[2].images->at(0)->asMat().at<uint8_t>(0, 0), 10);
}

TEST_F(ReadImagesTest, ScalesTheIntrinsicsOfResizedCameras) {
  struct Case {
    double scale;
    api::CameraParameters expected;
  };
  // At 0.5 the focal length goes from 500 to 250 and the principal point x from 320 to 160. The -1
  // is scaled like any other number and becomes -0.5; at scale 1 all values stay.
  for (const Case& c : {Case{0.5, {250, 250, 160, -0.5}}, Case{1.0, {500, 500, 320, -1}}}) {
    SCOPED_TRACE(c.scale);
    // build() appends camera 0 again on each pass.
    cameraIndices_.clear();
    auto* video = new FakeVideoInput({grey(10)}, ColorFormat::GRAY);
    InputSample sample = frameSample(1, 0);
    (*sample.frames)[0].cameraParameters = {500, 500, 320, -1};
    const auto filter = build({sample}, {video}, c.scale);
    const api::CameraParameters read = (*drain(*filter).at(0).frames)[0].cameraParameters;
    EXPECT_EQ(read.focalLengthX, c.expected.focalLengthX);
    EXPECT_EQ(read.principalPointX, c.expected.principalPointX);
    EXPECT_EQ(read.principalPointY, c.expected.principalPointY);
  }
}

// The flip is a half turn: in an image of 6 rows and 8 columns the pixel at row 0, column 0 moves
// to row 5, column 7. Only camera 1 is given a bright pixel to follow.
TEST_F(ReadImagesTest, StereoFlipTurnsACopyOfCameraOne) {
  cv::Mat left = grey(0);
  cv::Mat right = grey(0);
  right.at<uint8_t>(0, 0) = 200;
  auto* first = new FakeVideoInput({left}, ColorFormat::GRAY);
  auto* second = new FakeVideoInput({right}, ColorFormat::GRAY);
  const auto filter = build({frameSample(1, 0, 2)}, {first, second}, 1.0, true);
  const InputSample out = drain(*filter).at(0);
  EXPECT_EQ(out.images->at(1)->asMat().at<uint8_t>(5, 7), 200);
  EXPECT_EQ(out.images->at(0)->asMat().at<uint8_t>(0, 0), 0);
  // The video's own frame is untouched.
  EXPECT_EQ(right.at<uint8_t>(0, 0), 200);
}

TEST_F(ReadImagesTest, DatasetsWithoutVideoGetBlackImagesOfTheElementSize) {
  InputSample sample = frameSample(1, 0, 2);
  (*sample.frames)[0].width = 640;
  (*sample.frames)[0].height = 480;
  const auto filter = build({sample}, {});
  const InputSample out = drain(*filter).at(0);
  // The list was empty without videos; the filter filled it from the two elements of the sample.
  EXPECT_EQ(cameraIndices_, (std::vector<int>{0, 1}));
  const util::Bitmap& image = *out.images->at(0);
  EXPECT_EQ(image.getWidth(), 640);
  EXPECT_EQ(image.getHeight(), 480);
  EXPECT_EQ(image.getColorFormat(), ColorFormat::GRAY);
  // Without a size there is an entry without a bitmap.
  ASSERT_EQ(out.images->count(1), 1u);
  EXPECT_FALSE(out.images->at(1));
}

TEST_F(ReadImagesTest, DatasetsWithoutVideoWarnOnceWhenTheirFramesExpectImages) {
  const std::string warning = "The dataset lists camera images but has no video";
  struct Case {
    const char* name;
    ColorFormat format;
    size_t warnings;
  };
  // Three samples run in both cases. A format other than NONE means that the frames expect images,
  // which is worth one warning for the whole dataset and not one per sample.
  const Case cases[] = {
      {"images expected", ColorFormat::GRAY, 1},
      {"features only", ColorFormat::NONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameraIndices_.clear();
    std::vector<InputSample> script;
    for (int k = 0; k < 3; ++k) {
      script.push_back(frameSample(k, k));
      (*script.back().frames)[0].colorFormat = c.format;
    }
    const auto filter = build(script, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(drain(*filter).size(), 3u);
    const std::string errors = testing::internal::GetCapturedStderr();
    size_t count = 0;
    // Counts the places where the warning occurs, going on one character after each find until
    // there are no more.
    for (size_t at = errors.find(warning); at != std::string::npos;
         at = errors.find(warning, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.warnings) << errors;
  }
}

TEST(FilterMatchIntensities, MatchesWithoutChangingTheDecodedImages) {
  cv::Mat first(16, 16, CV_8UC1);
  cv::Mat second(16, 16, CV_8UC1);
  // The values lie around 100 in the first image and around 30 in the second, with a narrower
  // spread too, so the filter must change both the mean and the deviation of camera 1.
  cv::randu(first, 50, 150);
  cv::randu(second, 0, 60);
  // A clone, because copying a cv::Mat shares its pixels and would hide a change made in place.
  const cv::Mat secondBefore = second.clone();
  InputSample sample = frameSample(1, 0, 2);
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::fromOpenCV(first);
  (*sample.images)[1] = util::Bitmap::fromOpenCV(second);
  odometry::TrackerVideoParameters parameters;
  const auto stereo = odometry::createFilterMatchIntensities(
      std::make_shared<ScriptedSource>(std::vector<InputSample>{sample}), 1, parameters);
  const InputSample out = drain(*stereo).at(0);
  cv::Scalar mean0, deviation0, mean1, deviation1;
  cv::meanStdDev(out.images->at(0)->asMat(), mean0, deviation0);
  cv::meanStdDev(out.images->at(1)->asMat(), mean1, deviation1);
  // Camera 1 is brought to camera 0. The tolerance of one grey level leaves room for rounding to
  // whole pixel values.
  EXPECT_NEAR(mean1[0], mean0[0], 1.0);
  EXPECT_NEAR(deviation1[0], deviation0[0], 1.0);
  EXPECT_EQ((*out.frames)[1].colorFormat, ColorFormat::GRAY);
  EXPECT_EQ(cv::norm(second, secondBefore, cv::NORM_INF), 0);
}

// The same colour sample is given twice. The first has no earlier frame to match and is only
// turned grey; the second is matched to an identical one, so the two results must be equal.
TEST(FilterMatchIntensities, SuccessiveModeLeavesTheFirstFrameAndConvertsColour) {
  cv::Mat colour(8, 8, CV_8UC3);
  cv::randu(colour, 0, 255);
  InputSample sample = frameSample(1, 0);
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::fromOpenCV(colour);
  odometry::TrackerVideoParameters parameters;
  parameters.matchSuccessiveIntensities = 1.0;
  const auto filter = odometry::createFilterMatchIntensities(
      std::make_shared<ScriptedSource>(std::vector<InputSample>{sample, sample}), 0, parameters);
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 2u);
  const cv::Mat& matched = out[0].images->at(0)->asMat();
  EXPECT_EQ(matched.type(), CV_8UC1);
  EXPECT_EQ(cv::norm(matched, out[1].images->at(0)->asMat(), cv::NORM_INF), 0);
  EXPECT_EQ((*out[0].frames)[0].colorFormat, ColorFormat::GRAY);
}

// The sample names two cameras but has an image for camera 0 alone, and that one has 16 bits. In
// both modes it must come out with its pixel type unchanged, without an exception.
TEST(FilterMatchIntensities, PassesSamplesItCannotMatch) {
  InputSample sample = frameSample(1, 0, 2);
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::createZeroed(4, 4, ColorFormat::GRAY16);
  odometry::TrackerVideoParameters parameters;
  for (int mode : {0, 1}) {
    const auto filter = odometry::createFilterMatchIntensities(
        std::make_shared<ScriptedSource>(std::vector<InputSample>{sample}), mode, parameters);
    const InputSample out = drain(*filter).at(0);
    EXPECT_EQ(out.images->at(0)->asMat().type(), CV_16UC1) << mode;
  }
}

TEST(InputFilterSimulatedOcclusion, DarkensCopiesWhileOn) {
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(200));
  InputSample sample = frameSample(1, 0);
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::fromOpenCV(image);
  const auto filter =
      odometry::createInputFilterSimulatedOcclusion(std::make_shared<ScriptedSource>(
          std::vector<InputSample>{sample, sample, replay_test::gyroscopeSample(2)}));
  // The filter starts switched off, so one toggle before draining darkens the samples that follow.
  filter->toggle();
  const std::vector<InputSample> out = drain(*filter);
  ASSERT_EQ(out.size(), 3u);
  // 200 becomes 10, a twentieth. Darkening that result once more would leave at most 1, which the
  // check on the second sample would show.
  EXPECT_EQ(out[0].images->at(0)->asMat().at<uint8_t>(0, 0), 10);
  // The same decoded image again is darkened from its original, not twice.
  EXPECT_EQ(out[1].images->at(0)->asMat().at<uint8_t>(0, 0), 10);
  EXPECT_EQ(image.at<uint8_t>(0, 0), 200);
  EXPECT_TRUE(out[2].gyroscope);
}

// Reports what it was given as one track: the image width as x and the first pixel of each image
// (the second one's times 1000) as y, so a test sees sizes, channels and which images came.
class EchoFrontend : public odometry::TrackerFrontend {
 public:
  void trackMono(int width,
                 int height,
                 const std::uint8_t* pixels,
                 std::vector<quillmere::MonoFeature>& features) override {
    // The height goes into the id, so the single track carries the whole image size.
    features = {{height, static_cast<float>(width), static_cast<float>(pixels[0])}};
  }
  void trackStereo(int width,
                   int height,
                   const std::uint8_t* first,
                   const std::uint8_t* second,
                   std::vector<quillmere::MonoFeature>& tracks) override {
    // Both pixels fit in one number because each is below 256: a first pixel of 3 and a second of
    // 5 give 5003, so swapped or repeated images would show.
    tracks = {{height,
               static_cast<float>(width),
               static_cast<float>(first[0]) + 1000.0f * static_cast<float>(second[0])}};
  }
};

// Each case states the one track that EchoFrontend should report, or none. Images that cannot be
// tracked must still pass through, with a warning and without the tracked mark.
TEST(FilterTrackerFrontend, TracksGreyImagesOfOneOrTwoCameras) {
  // Red first: luma of (255, 0, 0) is 76.
  const cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(255, 0, 0));
  struct Case {
    const char* name;
    bool stereo;
    std::vector<cv::Mat> images;
    // The track the front end made, or none when the sample passes untracked.
    std::optional<quillmere::MonoFeature> expected;
  };
  const Case cases[] = {
      {"a grey image", false, {grey(40)}, quillmere::MonoFeature{6, 8, 40}},
      {"a colour image, turned grey", false, {colour}, quillmere::MonoFeature{6, 8, 76}},
      {"a stereo pair", true, {grey(3), grey(5)}, quillmere::MonoFeature{6, 8, 5003}},
      {"a stereo record with one camera", true, {grey(3)}, std::nullopt},
      {"a stereo pair of two sizes", true, {grey(3), grey(5, 4, 4)}, std::nullopt},
      {"a 16-bit image", false, {cv::Mat(6, 8, CV_16UC1, cv::Scalar(9))}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputSample sample = frameSample(1, 0, static_cast<int>(c.images.size()));
    sample.images.emplace();
    for (size_t i = 0; i < c.images.size(); ++i) {
      (*sample.images)[static_cast<int>(i)] = util::Bitmap::fromOpenCV(c.images[i]);
    }
    odometry::TrackerStereoParameters parameters;
    parameters.useStereo = c.stereo;
    const auto filter = odometry::createFilterTrackerFrontend(
        std::make_shared<ScriptedSource>(std::vector<InputSample>{sample, sample}),
        std::make_unique<EchoFrontend>(),
        parameters);
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(*filter);
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u);
    const std::vector<odometry::InputSampleFrame>& frames = *out[0].frames;
    // Stereo tracks belong to the whole sample and mono tracks to the first frame. value_or()
    // gives an empty list when the stereo pair was not tracked.
    const std::vector<quillmere::MonoFeature> tracks =
        c.stereo ? out[0].frontEndTracks.value_or(std::vector<quillmere::MonoFeature>{})
                 : frames[0].features;
    if (!c.expected) {
      EXPECT_TRUE(tracks.empty());
      EXPECT_FALSE(frames[0].frontEndTracked);
      EXPECT_NE(errors.find("The tracker front end"), std::string::npos);
      continue;
    }
    // A tracked sample is silent, so any text here means that an image was refused.
    EXPECT_EQ(errors, "");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, c.expected->id);
    EXPECT_EQ(tracks[0].x, c.expected->x);
    EXPECT_EQ(tracks[0].y, c.expected->y);
    EXPECT_TRUE(frames[0].frontEndTracked);
    EXPECT_EQ(out[0].images->at(0)->asMat().type(), CV_8UC1);
    EXPECT_EQ(frames[0].colorFormat, ColorFormat::GRAY);
    // The decoded image a video may hand out again is left as it was.
    EXPECT_EQ(c.images[0].channels(), sample.images->at(0)->getChannels());
  }
}

// With a null front end the filter does not even turn the image grey: it keeps its three channels,
// and neither features nor stereo tracks appear.
TEST(FilterTrackerFrontend, WithoutAFrontEndPassesSamplesUnchanged) {
  InputSample sample = frameSample(1, 0);
  sample.images.emplace();
  (*sample.images)[0] = util::Bitmap::fromOpenCV(cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  odometry::TrackerStereoParameters parameters;
  const auto filter = odometry::createFilterTrackerFrontend(
      std::make_shared<ScriptedSource>(std::vector<InputSample>{sample}), nullptr, parameters);
  const InputSample out = drain(*filter).at(0);
  EXPECT_EQ(out.images->at(0)->getChannels(), 3);
  EXPECT_TRUE((*out.frames)[0].features.empty());
  EXPECT_FALSE(out.frontEndTracks);
}

}  // namespace
