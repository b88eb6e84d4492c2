/*
 * Checks the path by which a recorded image reaches an external ffmpeg process: the argument list
 * built for the encoder, the number format used in it, and the writer that pipes the rows. The
 * fixture tests put a fake ffmpeg in place of the real one; it leaves the bytes it received in the
 * output file and its arguments, one per line, in a file beside it. A writer therefore has to be
 * destroyed before its output is read back. The remaining tests cover an encoder that ends early
 * and one that cannot be found, which the writer reports differently: a false return for the
 * first, an exception for the second.
 */
#include "recorder/ffmpeg_writer.hpp"

#include "recording_folder.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using recorder_test::RecordingFolderTest;

// A line counts only once its newline is reached, so "a\nb" gives just "a" and text without a
// newline gives nothing.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

class FFMpegWriterTest : public RecordingFolderTest {};

}  // namespace

TEST(FFMpegEncoderArguments, MatchTheEncoderCommandLine) {
  // These eight words open the command line in all the cases. The last one is an option still
  // waiting for its value, so each tail has to begin with the pixel format.
  const std::vector<std::string> head = {
      "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning", "-stats", "-pix_fmt"};
  struct Case {
    const char* name;
    std::string path;
    std::string pixelFormat;
    double frameRate;
    std::string codec;
    std::vector<std::string> tail;  // after "-pix_fmt"
  };
  // The codec string "ffv1" alone selects the long lossless option set. "ffv1 " with a trailing
  // blank does not match it and takes the general route, with yuv420p and the words split at
  // blanks. An output path with a leading dash gets "./" in front, since ffmpeg would otherwise
  // read it as an option.
  const Case cases[] = {
      {"default codec, split at blanks",
       "/rec/data.mkv",
       "gray",
       30.0,
       "libx264 -crf 15",
       {"gray",
        "-s",
        "64x48",
        "-r",
        "30",
        "-i",
        "-",
        "-pix_fmt",
        "yuv420p",
        "-an",
        "-c:v",
        "libx264",
        "-crf",
        "15",
        "/rec/data.mkv"}},
      {"lossless codec",
       "/rec/data2.mkv",
       "gray16le",
       29.97,
       "ffv1",
       {"gray16le", "-s",  "64x48",     "-r",     "29.97",
        "-i",       "-",   "-level",    "3",      "-context",
        "1",        "-g",  "1",         "-coder", "1",
        "-slices",  "24",  "-slicecrc", "1",      "-threads",
        "1",        "-an", "-vcodec",   "ffv1",   "/rec/data2.mkv"}},
      {"runs of blanks and shell syntax stay plain words",
       "my rec/$(x)/data.mp4",
       "rgb24",
       15.0,
       "  libx265\t-x265-params  a=1;b ",
       {"rgb24",
        "-s",
        "64x48",
        "-r",
        "15",
        "-i",
        "-",
        "-pix_fmt",
        "yuv420p",
        "-an",
        "-c:v",
        "libx265",
        "-x265-params",
        "a=1;b",
        "my rec/$(x)/data.mp4"}},
      {"an output that looks like an option",
       "-rec/data.mkv",
       "gray",
       30.0,
       "ffv1 ",
       {"gray",
        "-s",
        "64x48",
        "-r",
        "30",
        "-i",
        "-",
        "-pix_fmt",
        "yuv420p",
        "-an",
        "-c:v",
        "ffv1",
        "./-rec/data.mkv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorder::ffmpegEncoderArguments(c.path, c.pixelFormat, 64, 48, c.frameRate, c.codec),
              expected);
  }
}

TEST(DoubleToString, WritesTheStreamDefaultForm) {
  struct Case {
    double value;
    const char* expected;
  };
  // Stream defaults keep six significant digits, so 0.1234567 rounds to 0.123457, and 1e7 switches
  // to exponent form because it needs more than six digits.
  const Case cases[] = {
      {30.0, "30"}, {29.97, "29.97"}, {0.1234567, "0.123457"}, {1e7, "1e+07"}, {-2.5, "-2.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(recorder::doubleToString(c.value), c.expected);
  }
}

// What reaches the encoder: rows packed whatever the caller's stride, alpha bytes dropped from
// packed four-byte images, kept (after a warning) when the first image had a stride.
TEST_F(FFMpegWriterTest, PipesPackedRowsInTheAnnouncedFormat) {
  installFakeFfmpeg();
  struct Case {
    const char* name;
    std::string pixelFormat;
    size_t bytesPerPixel;
    // Bytes from one row to the next; 0 stands for packed rows.
    int stride;
    std::string pipedFormat;
    size_t pipedBytesPerPixel;
    bool warns;
  };
  const Case cases[] = {
      {"grey with a stride", "gray", 1, 8, "gray", 1, false},
      {"packed RGBA loses alpha", "rgb32", 4, 0, "rgb24", 3, false},
      {"packed BGRA loses alpha", "bgr32", 4, 0, "bgr24", 3, false},
      {"strided RGBA keeps alpha", "rgb32", 4, 20, "rgb32", 4, true},
  };
  const int width = 4;
  const int height = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = path(std::string(c.name) + ".mkv");
    // Grey with stride 8 has four padding bytes after its four pixels; packed RGBA falls back to 4
    // * 4 = 16.
    const size_t stride = c.stride > 0 ? static_cast<size_t>(c.stride) : width * c.bytesPerPixel;
    std::vector<std::uint8_t> image(stride * height);
    // The largest image is 20 * 3 = 60 bytes, so no value wraps and a misplaced byte shows up in
    // the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    std::string expected;
    for (size_t row = 0; row < height; ++row) {
      for (size_t column = 0; column < width; ++column) {
        // For strided grey this picks bytes 0 to 3, 8 to 11 and 16 to 19. For packed RGBA it picks
        // 0, 1, 2, then 4, 5, 6, skipping the alpha at 3.
        const std::uint8_t* pixel = &image[row * stride + column * c.bytesPerPixel];
        expected.append(reinterpret_cast<const char*>(pixel), c.pipedBytesPerPixel);
      }
    }
    testing::internal::CaptureStderr();
    {
      // The inner block ends the writer's life before the files and messages are read.
      auto writer = recorder::createFFMpegWriter(
          output, c.pixelFormat, width, height, c.stride, 30.0, "ffv1", c.bytesPerPixel);
      EXPECT_TRUE(writer->write(image.data(), c.stride));
      // The second image shows that the warning comes once per writer, not once per image.
      EXPECT_TRUE(writer->write(image.data(), c.stride));
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages,
              c.warns ? "Quillmere WARN: Recording row stride not supported with alpha "
                        "channel.\n"
                      : "");
    EXPECT_EQ(readFile(output), expected + expected);
    const std::vector<std::string> arguments = linesOf(readFile(output + ".args"));
    ASSERT_GT(arguments.size(), 9u);
    // The fixed words fill indices 0 to 7, which puts the pixel format at 8, "-s" at 9 and the
    // size at 10.
    EXPECT_EQ(arguments[8], c.pipedFormat);
    EXPECT_EQ(arguments[10], "4x3");
  }
}

// An encoder that ended must not take the host down with SIGPIPE: the track reports failure once
// and refuses its later images.
TEST_F(FFMpegWriterTest, RefusesImagesOnceTheEncoderHasGone) {
  installFakeFfmpeg(true);
  const int width = 640;
  const int height = 480;
  const std::vector<std::uint8_t> image(width * height, 7);
  testing::internal::CaptureStderr();
  {
    auto writer = recorder::createFFMpegWriter(
        path("data.mkv"), "gray", width, height, 0, 30.0, "libx264 -crf 15", 1);
    // The loop stops at the first refusal, so the write after it tests a track already known to
    // have failed.
    bool written = true;
    // The encoder may still be starting at the first image; the pipe buffer holds less than four.
    for (int i = 0; i < 4 && written; ++i) written = writer->write(image.data(), 0);
    EXPECT_FALSE(written);
    EXPECT_FALSE(writer->write(image.data(), 0));
  }
  const std::string messages = testing::internal::GetCapturedStderr();
  // Two writes returned false, yet the exact match allows a single warning.
  EXPECT_EQ(messages,
            "Quillmere WARN: ffmpeg stopped taking images for " + path("data.mkv") +
                "; the rest of this track is not recorded\n");
}

TEST_F(FFMpegWriterTest, ThrowsWhenFfmpegIsMissing) {
  installFakeFfmpeg();
  std::filesystem::remove(path("bin/ffmpeg"));
  // With PATH reduced to the emptied folder, an ffmpeg installed on the machine cannot be found
  // either.
  setenv("PATH", path("bin").c_str(), 1);
  const std::vector<std::uint8_t> image(16, 0);
  // Created outside the checked lambda: construction has to succeed even without ffmpeg, and the
  // error belongs to the first write.
  auto writer = recorder::createFFMpegWriter(path("data.mkv"), "gray", 4, 4, 0, 30.0, "ffv1", 1);
  EXPECT_THAT([&] { writer->write(image.data(), 0); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StrEq("Recording requires `ffmpeg` to be installed.")));
}
