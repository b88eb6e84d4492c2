/*
 * Exercises reading recorded frames at two levels: readers that turn a video or a folder of PNG
 * files into cv::Mat frames, and the video input on top of them that hands out bitmaps. Videos are
 * written into a test folder with ffmpeg from numbered pattern frames, opened again through the
 * replay functions, and compared pixel by pixel with what went in. The reader tests come first and
 * cover formats, damaged files, file lookup and error messages; the later ones cover restarting,
 * grey conversion, resizing and preloading. Since exact equality is the usual check, the sources
 * are mostly encoded losslessly, and ffmpeg has to be installed for the video tests.
 */
#include "replay/video_input.hpp"

#include "replay/frame_readers.hpp"
#include "replay/video_tools.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include "dataset_folder.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using quillmere::ColorFormat;
using replay::VideoInputOptions;
using replay_test::encodeVideo;
using replay_test::patternFrame;

// The tests that start ffmpeg themselves spell this size out as "64x48", so those strings have to
// change together with the two constants. Both are even, which gives 4:2:0 frames whole chroma
// planes.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Frame k is made from the number k, so a comparison with frames[k] checks which frame arrived as
// well as its pixels.
std::vector<cv::Mat> pattern(int count, int type) {
  std::vector<cv::Mat> frames;
  for (int k = 0; k < count; ++k) frames.push_back(patternFrame(k, kWidth, kHeight, type));
  return frames;
}

// Largest difference in any channel of any pixel. A size or type mismatch gives -1, which no norm
// can return, so a comparison with 0 fails with a readable value where cv::norm would throw.
double maxDifference(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() ? cv::norm(a, b, cv::NORM_INF) : -1;
}

class FrameReaderTest : public replay_test::DatasetFolderTest {
 protected:
  // Sets just the source; everything else keeps its default, and tests change single fields on the
  // returned copy.
  VideoInputOptions options(const std::string& file, bool isImageFolder = false) {
    VideoInputOptions result;
    result.path = file;
    result.isImageFolder = isImageFolder;
    return result;
  }
};

TEST_F(FrameReaderTest, DecodesEachPixelFormatToTheEnd) {
  struct Case {
    const char* name;
    std::string pixelFormat;
    int type;
    ColorFormat format;
  };
  // The type is the cv::Mat layout that matches the raw pixel format byte for byte. The colour
  // pattern is passed as rgb24 and expected back with its channels in the same order, so no swap
  // may happen on the way.
  const Case cases[] = {
      {"grey", "gray", CV_8UC1, ColorFormat::GRAY},
      {"colour, asked as rgb24", "rgb24", CV_8UC3, ColorFormat::RGB},
      {"16-bit grey", "gray16le", CV_16UC1, ColorFormat::GRAY16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<cv::Mat> frames = pattern(10, c.type);
    encodeVideo(path("data.mkv"), frames, c.pixelFormat);
    std::unique_ptr<replay::Reader> reader = replay::createReader(options(path("data.mkv")));
    ColorFormat format = ColorFormat::NONE;
    EXPECT_TRUE(reader->getColorFormat(format));
    EXPECT_EQ(format, c.format);
    int width = 0;
    int height = 0;
    reader->getResolution(width, height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    for (int k = 0; k < 10; ++k) {
      cv::Mat frame;
      ASSERT_TRUE(reader->read(frame)) << k;
      EXPECT_EQ(maxDifference(frame, frames[k]), 0) << k;
    }
    cv::Mat frame;
    EXPECT_FALSE(reader->read(frame));
    // The end is lasting: asking again after the first failed read must fail too, not block or
    // start over.
    EXPECT_FALSE(reader->read(frame));
  }
}

TEST_F(FrameReaderTest, TruncatedVideoEndsEarlyWithoutHarm) {
  encodeVideo(path("data.mkv"), pattern(30, CV_8UC1), "gray");
  std::filesystem::resize_file(path("data.mkv"), std::filesystem::file_size(path("data.mkv")) / 2);
  std::unique_ptr<replay::Reader> reader = replay::createReader(options(path("data.mkv")));
  // Counting stops at 100, well above the 30 frames encoded, so a reader that never reports the
  // end fails the test instead of hanging it.
  int frames = 0;
  cv::Mat frame;
  while (frames < 100 && reader->read(frame)) ++frames;
  // How many frames survive the cut depends on the encoder's output, so the test demands only
  // fewer than 30 and then a steady end.
  EXPECT_LT(frames, 30);
  EXPECT_FALSE(reader->read(frame));
}

TEST_F(FrameReaderTest, DecoderErrorsAreReportedAndAVideoThatNeverDecodesIsRefused) {
  encodeVideo(path("clean.mkv"), pattern(30, CV_8UC1), "gray", 30.0, "libx264");
  const std::string clean = readFile(path("clean.mkv"));
  // The frames follow the first cluster of the container.
  const size_t cluster = clean.find("\x1f\x43\xb6\x75");
  // The offsets below are computed from this position. With npos, cluster + 16 would wrap round to
  // 15 and the container's header would be overwritten as well.
  ASSERT_NE(cluster, std::string::npos);
  std::string damaged = clean;
  // Damage starts halfway between the first cluster and the end, so early frames still decode.
  // With the cluster at 1000 in a file of 5000 bytes, bytes 3000, 3037, 3074 and so on change; XOR
  // with a nonzero value alters each byte it touches.
  for (size_t k = (cluster + clean.size()) / 2; k < clean.size(); k += 37) damaged[k] ^= 0x5a;
  writeFile(path("damaged.mkv"), damaged);
  std::string garbled = clean;
  // Everything up to 16 bytes into the cluster stays as it was, so the file still opens as a video
  // but holds no decodable frame. That is what separates this error from the "Could not open
  // video" one.
  for (size_t k = cluster + 16; k < clean.size(); ++k) garbled[k] = static_cast<char>(k * 37);
  writeFile(path("garbled.mkv"), garbled);

  // Capturing begins before the reader exists and ends while it is still alive, so the warning has
  // to be written by the time reading reaches the end, not when the reader is destroyed.
  testing::internal::CaptureStderr();
  std::unique_ptr<replay::Reader> reader = replay::createReader(options(path("damaged.mkv")));
  int frames = 0;
  cv::Mat frame;
  while (frames < 100 && reader->read(frame)) ++frames;
  EXPECT_FALSE(reader->read(frame));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_GT(frames, 0);
  // The frame count in the warning has to equal the number of frames this loop received. The error
  // count and ffmpeg's own wording are left open.
  EXPECT_THAT(warnings,
              testing::MatchesRegex(".*ffmpeg reported [0-9]+ errors decoding .*damaged\\.mkv "
                                    "\\(the first: .+\\); " +
                                    std::to_string(frames) + " frames decoded\\.\n"));

  // The refusal comes from createReader itself: no read is needed to learn that nothing decodes.
  try {
    replay::createReader(options(path("garbled.mkv")));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(),
                testing::StartsWith("Could not decode any frame of the video " +
                                    path("garbled.mkv") + ": ffmpeg: "));
  }
}

// Runs ffmpeg directly so that the rate can be given as a fraction. 30000/1001 is about 29.97003,
// and the tolerance of 1e-9 rejects a rate rounded to 29.97, which is off by 3e-5.
TEST_F(FrameReaderTest, ProbesTheFrameRate) {
  struct Case {
    std::string rate;
    double fps;
  };
  for (const Case& c : {Case{"25", 25.0}, Case{"30000/1001", 30000.0 / 1001.0}}) {
    SCOPED_TRACE(c.rate);
    const std::vector<cv::Mat> frames = pattern(3, CV_8UC1);
    std::unique_ptr<util::Process> ffmpeg = util::Process::start({"ffmpeg",
                                                                  "-y",
                                                                  "-f",
                                                                  "rawvideo",
                                                                  "-pix_fmt",
                                                                  "gray",
                                                                  "-s",
                                                                  "64x48",
                                                                  "-r",
                                                                  c.rate,
                                                                  "-i",
                                                                  "-",
                                                                  "-c:v",
                                                                  "ffv1",
                                                                  path("rate.mkv")},
                                                                 util::Process::Pipe::TO_INPUT);
    ASSERT_TRUE(ffmpeg);
    // total() counts pixels, which equals bytes only because these frames have one byte per pixel:
    // 64 * 48 = 3072 per frame.
    for (const cv::Mat& frame : frames) ASSERT_TRUE(ffmpeg->write(frame.data, frame.total()));
    // The probe may run only after ffmpeg has exited, when the file is complete.
    ASSERT_EQ(ffmpeg->wait(), 0);
    EXPECT_NEAR(replay::probeVideoFps(path("rate.mkv")), c.fps, 1e-9);
  }
}

TEST_F(FrameReaderTest, OddFileNamesReachTheProgramsAsOneArgument) {
  const std::vector<cv::Mat> frames = pattern(2, CV_8UC1);
  const std::string previous = std::filesystem::current_path();
  // The names have to be relative for this test: with the folder in front, the argument would no
  // longer begin with a dash.
  std::filesystem::current_path(directory_);
  // The first name looks like an option to a program that parses its arguments; the second would
  // be altered by a shell, which expands $HOME and runs what stands between backticks.
  for (const std::string name : {"-leading dash.mkv", "quote \" dollar $HOME `x`.mkv"}) {
    SCOPED_TRACE(name);
    encodeVideo(replay::pathArgument(name), frames, "gray");
    // The bare name goes in here, without pathArgument, so the reader has to protect it itself
    // before ffmpeg sees it.
    std::unique_ptr<replay::Reader> reader = replay::createReader(options(name));
    cv::Mat frame;
    ASSERT_TRUE(reader->read(frame));
    EXPECT_EQ(maxDifference(frame, frames[0]), 0);
  }
  std::filesystem::current_path(previous);
}

// For a folder, a failed read is not final: each call moves on by one number whether or not the
// file exists. Files 0 to 4 without 2 therefore give true, true, false, true, true, false.
TEST_F(FrameReaderTest, ReadsNumberedPngFiles) {
  std::filesystem::create_directories(path("frames1"));
  const std::vector<cv::Mat> colour = pattern(5, CV_8UC3);
  for (int k = 0; k < 5; ++k) {
    if (k == 2) continue;
    cv::imwrite(path(util::format("frames1/%08d.png", k)), colour[k]);
  }
  std::unique_ptr<replay::Reader> reader = replay::createReader(options(path("frames1"), true));
  ColorFormat format = ColorFormat::NONE;
  EXPECT_TRUE(reader->getColorFormat(format));
  // The files are in colour, yet without any conversion being asked for the folder reader reports
  // and delivers grey.
  EXPECT_EQ(format, ColorFormat::GRAY);
  double fps = 0;
  // Numbered images carry no frame rate, so the caller is told that there is none.
  EXPECT_FALSE(reader->getFps(fps));
  cv::Mat frame;
  ASSERT_TRUE(reader->read(frame));
  cv::Mat expected;
  // imwrite takes the pattern's channels as blue, green, red, hence BGR here, while the same
  // pattern encoded as rgb24 video counts as red first.
  cv::cvtColor(colour[0], expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(maxDifference(frame, expected), 0);
  EXPECT_TRUE(reader->read(frame));
  // The missing third file fails its read; the fourth comes next.
  EXPECT_FALSE(reader->read(frame));
  ASSERT_TRUE(reader->read(frame));
  cv::cvtColor(colour[3], expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(maxDifference(frame, expected), 0);
  EXPECT_TRUE(reader->read(frame));
  EXPECT_FALSE(reader->read(frame));
}

// PNG stores 16-bit samples with the high byte first. Without the swap on a little-endian host,
// 0x0102 would come out as 0x0201 and the comparison would fail.
TEST_F(FrameReaderTest, Reads16BitPngFilesInHostOrder) {
  std::filesystem::create_directories(path("frames1"));
  const cv::Mat depth = patternFrame(1, kWidth, kHeight, CV_16UC1);
  cv::imwrite(path("frames1/00000000.png"), depth);
  std::unique_ptr<replay::Reader> reader = replay::createReader(options(path("frames1"), true));
  ColorFormat format = ColorFormat::NONE;
  reader->getColorFormat(format);
  EXPECT_EQ(format, ColorFormat::GRAY16);
  cv::Mat frame;
  ASSERT_TRUE(reader->read(frame));
  EXPECT_EQ(maxDifference(frame, depth), 0);
}

TEST_F(FrameReaderTest, FindVideoFilePrefersExtensionsInOrderThenImageFolders) {
  // One byte of content is enough, as the lookup goes by name and does not try to decode anything.
  for (const std::string name : {"data2.avi", "data2.mov"}) writeFile(path(name), "x");
  std::filesystem::create_directories(path("frames1"));
  writeFile(path("frames1/00000000.png"), "x");
  // Starts with the opposite of the expected answer, as do the later calls, so each check proves
  // that the flag was written and not merely left alone.
  bool isFolder = true;
  EXPECT_EQ(replay::findVideoFile(directory_, 1, isFolder), path("data2.mov"));
  EXPECT_FALSE(isFolder);
  // The index counts from 0 and the names from 1: index 0 finds frames1, index 1 finds data2.
  EXPECT_EQ(replay::findVideoFile(directory_, 0, isFolder), path("frames1"));
  EXPECT_TRUE(isFolder);
  // Finding nothing is reported by an empty path, and the folder flag left true by the previous
  // call is reset.
  EXPECT_EQ(replay::findVideoFile(directory_, 2, isFolder), "");
  EXPECT_FALSE(isFolder);
}

TEST_F(FrameReaderTest, SourcesThatDoNotOpenThrow) {
  writeFile(path("garbage.mkv"), "not a video");
  encodeVideo(path("data.mkv"), pattern(1, CV_8UC1), "gray");
  std::filesystem::create_directories(path("empty"));
  // This video is valid, so the option alone can be the reason for the throw.
  VideoInputOptions noFfmpeg = options(path("data.mkv"));
  noFfmpeg.allowFfmpeg = false;
  struct Case {
    const char* name;
    VideoInputOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"missing video",
       options(path("missing.mkv")),
       "Could not open video: " + path("missing.mkv")},
      {"not a video", options(path("garbage.mkv")), "Could not open video: " + path("garbage.mkv")},
      {"no ffmpeg allowed", noFfmpeg, "Only ImageReader is supported in this build."},
      {"image folder without its first file",
       options(path("empty"), true),
       "No such file " + path("empty") + "/00000000.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      replay::createReader(c.options);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // One side is a std::string, so this compares the whole text and not pointers.
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

class VideoInputTest : public FrameReaderTest {};

TEST_F(VideoInputTest, HandsOutFramesInDecodeOrderThenEmptyBitmaps) {
  const std::vector<cv::Mat> frames = pattern(3, CV_8UC1);
  encodeVideo(path("data.mkv"), frames, "gray");
  // Reading ahead on a thread and reading on demand must look the same to the caller, in frame
  // order and at the end.
  for (bool thread : {true, false}) {
    SCOPED_TRACE(thread);
    VideoInputOptions config = options(path("data.mkv"));
    config.useReaderThread = thread;
    std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
    // The number is not looked at: each call takes the next frame.
    EXPECT_EQ(maxDifference(input->getFrame(7)->asMat(), frames[0]), 0);
    EXPECT_EQ(maxDifference(input->getFrame(0)->asMat(), frames[1]), 0);
    EXPECT_EQ(maxDifference(input->getFrame(2)->asMat(), frames[2]), 0);
    for (int i = 0; i < 3; ++i) {
      // Past the end the caller still gets a bitmap object, of size 0 by 0, and gets one however
      // often it asks; it can test for emptiness without a null check.
      const std::shared_ptr<util::Bitmap> end = input->getFrame(3 + i);
      EXPECT_EQ(end->getWidth(), 0);
      EXPECT_EQ(end->getHeight(), 0);
    }
  }
}

TEST_F(VideoInputTest, RestartGoesBackToTheFirstFrame) {
  const std::vector<cv::Mat> frames = pattern(6, CV_8UC1);
  encodeVideo(path("data.mkv"), frames, "gray");
  std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(options(path("data.mkv")));
  input->getFrame(0);
  input->getFrame(1);
  // Two of six frames are used up here, so an input that merely carried on, or kept frames read
  // ahead, would deliver frames[2] next.
  input->restart();
  EXPECT_EQ(maxDifference(input->getFrame(0)->asMat(), frames[0]), 0);
  EXPECT_EQ(maxDifference(input->getFrame(1)->asMat(), frames[1]), 0);
}

// A restart happens mid-replay: the error goes to the replay loop, which stops with it.
TEST_F(VideoInputTest, RestartOfASourceThatNoLongerOpensThrows) {
  encodeVideo(path("data.mkv"), pattern(1, CV_8UC1), "gray");
  std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(options(path("data.mkv")));
  // The input was created while the file existed, so the error below shows that restart opens the
  // path anew instead of rewinding what it already holds.
  std::filesystem::remove(path("data.mkv"));
  try {
    input->restart();
    ADD_FAILURE() << "restarted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open video: " + path("data.mkv"));
  }
}

TEST_F(VideoInputTest, ConvertsToGreyButNever16BitFrames) {
  struct Case {
    const char* name;
    std::string pixelFormat;
    int sourceType;
    int deliveredType;
    ColorFormat format;
  };
  const Case cases[] = {
      {"colour", "rgb24", CV_8UC3, CV_8UC1, ColorFormat::GRAY},
      {"16-bit", "gray16le", CV_16UC1, CV_16UC1, ColorFormat::GRAY16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::Mat> frames = pattern(1, c.sourceType);
    encodeVideo(path("data.mkv"), frames, c.pixelFormat);
    VideoInputOptions config = options(path("data.mkv"));
    config.convertToGray = true;
    std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
    ColorFormat format = ColorFormat::NONE;
    // The format is asked for before any frame is taken, and it describes what will be delivered:
    // GRAY for the rgb24 source.
    EXPECT_TRUE(input->getColorFormat(format));
    EXPECT_EQ(format, c.format);
    const cv::Mat frame = input->getFrame(0)->asMat();
    EXPECT_EQ(frame.type(), c.deliveredType);
    // Only the 16-bit frame must pass through unchanged. The grey values computed from colour are
    // checked by the tests with a red frame and with luma.
    if (c.sourceType == CV_16UC1) {
      EXPECT_EQ(maxDifference(frame, frames[0]), 0);
    }
  }
}

// A video stored as luma and chroma (what the recorder writes) is decoded straight to its luma:
// the same grey as through RGB, up to rounding.
TEST_F(VideoInputTest, LumaChromaVideosDecodeToGreyDirectly) {
  const std::vector<cv::Mat> frames = pattern(3, CV_8UC1);
  encodeVideo(path("data.mkv"), frames, "gray", 30.0, "ffv1", "yuv420p");
  // Without convertToGray this reader delivers RGB, which gives the longer way to grey that the
  // direct one is measured against.
  std::unique_ptr<replay::Reader> colour = replay::createReader(options(path("data.mkv")));
  VideoInputOptions config = options(path("data.mkv"));
  config.convertToGray = true;
  std::unique_ptr<replay::Reader> grey = replay::createReader(config);
  ColorFormat format = ColorFormat::NONE;
  EXPECT_TRUE(grey->getColorFormat(format));
  EXPECT_EQ(format, ColorFormat::GRAY);
  for (int k = 0; k < 3; ++k) {
    cv::Mat rgb;
    cv::Mat direct;
    ASSERT_TRUE(colour->read(rgb));
    ASSERT_TRUE(grey->read(direct));
    ASSERT_EQ(direct.type(), CV_8UC1);
    cv::Mat throughRgb;
    cv::cvtColor(rgb, throughRgb, cv::COLOR_RGB2GRAY);
    EXPECT_LE(maxDifference(direct, throughRgb), 1) << k;
    // Limited range has 220 luma steps for 256 greys, so one level may be lost. Grey 4 is stored
    // as 16 + 4 * 219 / 255, rounded to 19, and 3 * 255 / 219 stretches back to 3.
    EXPECT_LE(maxDifference(direct, frames[k]), 1) << k;
  }
  cv::Mat end;
  EXPECT_FALSE(grey->read(end));
}

// The decoder hands out the luma plane of 4:2:0 videos and the reader stretches limited-range
// luma itself: every luma value, under each colour range a file may declare, must come out as
// ffmpeg's own conversion to grey gives it.
TEST_F(VideoInputTest, LumaPlaneGivesFfmpegsGreyForEachColourRange) {
  // One 4:2:0 frame holding every luma value, below black and above white included, over chroma
  // far from neutral, so that taking a chroma plane or mixing chroma in would show.
  std::vector<uint8_t> yuv(kWidth * kHeight * 3 / 2);
  // The first 64 * 48 = 3072 bytes are luma and run through 0 to 255 twelve times; the remaining
  // 1536 bytes are the two chroma planes of 768 bytes each.
  for (size_t i = 0; i < yuv.size(); ++i) {
    yuv[i] =
        static_cast<uint8_t>(i < static_cast<size_t>(kWidth * kHeight) ? i % 256 : 7 * i % 256);
  }
  // The empty entry writes a file that declares no range, which ffmpeg's own conversion has to
  // interpret too.
  for (const std::string range : {"tv", "pc", ""}) {
    SCOPED_TRACE(range.empty() ? "unspecified" : range);
    const std::string file = path("range-" + range + ".mkv");
    std::vector<std::string> arguments = {
        "ffmpeg", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "64x48"};
    // ffmpeg applies an option to the next file named, so the range is given once before the raw
    // input and again before the output. Naming the same range on both sides asks for no
    // conversion, and the luma values are stored as they are.
    if (!range.empty()) arguments.insert(arguments.end(), {"-color_range", range});
    arguments.insert(arguments.end(), {"-i", "-", "-c:v", "ffv1"});
    if (!range.empty()) arguments.insert(arguments.end(), {"-color_range", range});
    arguments.push_back(file);
    std::unique_ptr<util::Process> ffmpeg =
        util::Process::start(arguments, util::Process::Pipe::TO_INPUT);
    ASSERT_TRUE(ffmpeg);
    ASSERT_TRUE(ffmpeg->write(yuv.data(), yuv.size()));
    ASSERT_EQ(ffmpeg->wait(), 0);

    VideoInputOptions config;
    config.path = file;
    config.convertToGray = true;
    std::unique_ptr<replay::Reader> reader = replay::createReader(config);
    cv::Mat frame;
    ASSERT_TRUE(reader->read(frame));
    ASSERT_EQ(frame.type(), CV_8UC1);
    // The reference is decoded from the same file by ffmpeg alone. The string serves as a byte
    // buffer, zero bytes included, so its size has to equal the pixel count.
    const std::string expected = replay::readProgramOutput(
        {"ffmpeg", "-loglevel", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(expected.size(), frame.total());
    for (int i = 0; i < static_cast<int>(frame.total()); ++i) {
      // Pixel i was written with luma i % 256, so the message names the input value that went
      // wrong. The cast matters where char is signed: 200 would otherwise compare as -56.
      ASSERT_EQ(frame.data[i], static_cast<uint8_t>(expected[i])) << "luma " << i % 256;
    }
  }
}

TEST_F(VideoInputTest, GreyConversionWeighsRedAsRed) {
  // A red frame: ffmpeg delivers it red first.
  encodeVideo(
      path("data.mkv"), {cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(255, 0, 0))}, "rgb24");
  VideoInputOptions config = options(path("data.mkv"));
  config.convertToGray = true;
  std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
  // Taking the first channel for blue would give 0.114 * 255, about 29, so this one pixel tells
  // the two channel orders apart.
  EXPECT_EQ(input->getFrame(0)->asMat().at<uint8_t>(0, 0), 76);  // 0.299 * 255
}

TEST_F(VideoInputTest, ResizesToTheTargetAndReportsTheSourceSize) {
  struct Case {
    const char* name;
    std::string pixelFormat;
    int type;
  };
  for (const Case& c :
       {Case{"8-bit, bicubic", "gray", CV_8UC1}, Case{"16-bit, nearest", "gray16le", CV_16UC1}}) {
    SCOPED_TRACE(c.name);
    const std::vector<cv::Mat> frames = pattern(1, c.type);
    encodeVideo(path("data.mkv"), frames, c.pixelFormat);
    std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(options(path("data.mkv")));
    input->setTargetResolution(32, 24);
    const cv::Mat frame = input->getFrame(0)->asMat();
    EXPECT_EQ(frame.cols, 32);
    EXPECT_EQ(frame.rows, 24);
    // The target is half the source in both directions, so row 3, column 5 comes from row 6,
    // column 10. Bicubic mixes neighbouring pixels, which is why the 8-bit case is checked for its
    // size only.
    if (c.type == CV_16UC1) {
      // Nearest neighbour only picks source values.
      EXPECT_EQ(frame.at<uint16_t>(3, 5), frames[0].at<uint16_t>(6, 10));
    }
    int width = 0;
    int height = 0;
    // Asked after a resized frame was delivered, the resolution is still that of the source, not
    // the 32 by 24 target.
    input->getResolution(width, height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
  }
}

TEST_F(VideoInputTest, PreloadedInputAnswersByFrameNumber) {
  const std::vector<cv::Mat> colour = pattern(3, CV_8UC3);
  encodeVideo(path("data.mkv"), colour, "rgb24");
  VideoInputOptions config = options(path("data.mkv"));
  config.preload = true;
  std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
  // The frames are loaded by this separate call, after the option is set at creation and before
  // the first getFrame.
  input->preload();
  // Asking for the last frame before the first works only because the number is honoured here,
  // unlike in an input that is not preloaded.
  const std::shared_ptr<util::Bitmap> last = input->getFrame(2);
  const std::shared_ptr<util::Bitmap> first = input->getFrame(0);
  input->restart();
  // Compares the pointers: after a restart the very same bitmap comes back, not a newly decoded
  // copy.
  EXPECT_EQ(input->getFrame(0), first);
  // The source is rgb24 and the test does not set convertToGray, yet the preloaded frames are
  // grey.
  EXPECT_EQ(first->asMat().type(), CV_8UC1);
  EXPECT_NE(maxDifference(first->asMat(), last->asMat()), 0);
  // A number the video does not have (a cut video, a damaged line) is a bad frame.
  EXPECT_TRUE(input->getFrame(3)->isEmpty());
  EXPECT_TRUE(input->getFrame(-1)->isEmpty());
}

}  // namespace
