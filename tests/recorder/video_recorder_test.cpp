/*
 * Feeds small images to video recorders and compares the tracks they write with the input, as raw
 * bytes or decoded by ffmpeg. Each image of a multi-image call has a fixed track, and the returned
 * Placement tells which tracks were written and, separately, whether the input as a whole counts
 * as recorded. The tests destroy the recorder before they read its files, because closing it is
 * what finishes the tracks. One test swaps in a fake encoder that copies its input; the lossless
 * one needs the real program.
 */
#include "recorder/video_recorder.hpp"

#include "util/file_system.hpp"
#include "util/process.hpp"

#include "recording_folder.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using recorder_test::RecordingFolderTest;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

class VideoRecorderTest : public RecordingFolderTest {
 protected:
  std::unique_ptr<recorder::VideoRecorder> rawRecorder() {
    // The last argument selects raw tracks. Their files end in .bin, so the container given here
    // does not show in the names.
    return recorder::createVideoRecorder(directory_, "libx264 -crf 15", "mkv", true);
  }

  // The value fills each byte, not each pixel: a depth image with two bytes per pixel and value 9
  // holds 9 * 256 + 9 = 2313 in each pixel.
  std::vector<std::uint8_t> image(size_t bytesPerPixel, std::uint8_t value = 1) const {
    return std::vector<std::uint8_t>(kWidth * kHeight * bytesPerPixel, value);
  }
};

// Images of `width` x `height` with `bytesPerPixel`, seeded noise so that nothing compresses by
// accident and every byte value occurs.
std::vector<std::vector<std::uint8_t>> noiseImages(int count,
                                                   int width,
                                                   int height,
                                                   size_t bytesPerPixel) {
  // The generator starts from the same seed on each call, so failures can be repeated. Images
  // within one call differ, as they continue the same sequence.
  std::mt19937 random(7);
  // The standard does not allow a byte type for this distribution, so it draws int values that are
  // cast afterwards.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::vector<std::uint8_t>> images(count);
  for (auto& image : images) {
    image.resize(width * height * bytesPerPixel);
    for (auto& value : image) value = static_cast<std::uint8_t>(byte(random));
  }
  return images;
}

}  // namespace

// Track 0 has no number in its name, and a later index is written plus one, so index 5 gives
// data6.
TEST(VideoFileName, NumbersTracksFromTheSecond) {
  EXPECT_EQ(recorder::videoFileName("/rec/data", 0, "mkv"), "/rec/data.mkv");
  EXPECT_EQ(recorder::videoFileName("/rec/data", 1, "mkv"), "/rec/data2.mkv");
  EXPECT_EQ(recorder::videoFileName("/rec/data", 5, "mp4"), "/rec/data6.mp4");
  EXPECT_EQ(recorder::videoFileName("/rec/data", 0, "bin"), "/rec/data.bin");
}

// The container becomes a file extension and picks the muxer; the codec must name an encoder.
TEST(CreateVideoRecorder, RefusesContainersAndCodecsThatAreNotPlainWords) {
  // Each bad container breaks the rule in its own way: empty, shell characters, a path, a trailing
  // space, a dot. Digits are fine, as "mp4" below shows.
  for (const char* container : {"", "mkv;rm -rf x", "../mkv", "mkv ", "m.kv"}) {
    SCOPED_TRACE(container);
    EXPECT_THROW(recorder::createVideoRecorder("/rec", "libx264", container, false),
                 std::runtime_error);
  }
  EXPECT_THROW(recorder::createVideoRecorder("/rec", " \t", "mkv", false), std::runtime_error);
  EXPECT_NO_THROW(recorder::createVideoRecorder("/rec", "libx264", "mp4", false));
  // Raw recording uses neither a codec nor a container, so both may be empty.
  EXPECT_NO_THROW(recorder::createVideoRecorder("/rec", "", "", true));
}

TEST_F(VideoRecorderTest, NamesEncodedTracksByIndexAndContainer) {
  // The fake program copies its standard input to the output file, so each track file holds
  // exactly the bytes that were piped to the encoder.
  installFakeFfmpeg();
  const auto gray = image(1);
  {
    auto videos = recorder::createVideoRecorder(directory_, "libx264 -crf 15", "mkv", false);
    const recorder::Placement placement =
        videos->addStereoFrames(kWidth, kHeight, gray.data(), gray.data(), 1, 30.0);
    EXPECT_TRUE(placement.recorded);
    // The tracks are bits, so 3 = 1 + 2 stands for tracks 0 and 1.
    EXPECT_EQ(placement.writtenTracks, 3u);
  }
  // Reading here works only because destroying the recorder closes the pipes and waits for the
  // encoders to finish.
  EXPECT_EQ(readFile(path("data.mkv")), std::string(gray.begin(), gray.end()));
  EXPECT_EQ(readFile(path("data2.mkv")), std::string(gray.begin(), gray.end()));
}

// Raw tracks store packed rows (also from a strided source) and describe themselves when closed,
// with the frame rate cut to an integer and taken from the first image only.
TEST_F(VideoRecorderTest, RawTracksStorePackedRowsAndTheirLayout) {
  // A row takes 64 * 3 + 5 = 197 bytes, of which the first 192 are pixels and the last 5 are
  // padding that must not be stored.
  const int stride = kWidth * 3 + 5;
  std::vector<std::uint8_t> strided(stride * kHeight);
  std::string packed;
  for (int row = 0; row < kHeight; ++row) {
    // The largest value is 47 + 196 = 243, so nothing wraps, and neighbouring rows differ, which
    // makes a shifted or repeated row visible.
    for (int i = 0; i < stride; ++i) strided[row * stride + i] = static_cast<std::uint8_t>(row + i);
    packed.append(reinterpret_cast<const char*>(&strided[row * stride]), kWidth * 3);
  }
  const auto depth = image(2, 9);
  {
    auto videos = rawRecorder();
    // The stride is given in bytes; the tests with packed images pass 0 instead. Both frames go to
    // track 0, but only the rate of the first, 29.97, reaches the description, as 29.
    EXPECT_TRUE(videos->addFrame(kWidth, kHeight, strided.data(), 2, false, 0, stride, 29.97));
    EXPECT_TRUE(videos->addFrame(kWidth, kHeight, strided.data(), 2, false, 0, stride, 60.0));
    EXPECT_TRUE(videos->addDepthFrame(kWidth, kHeight, depth.data(), 7, 1, 30.0));
    EXPECT_FALSE(util::fileExists(path("data.bin.json")));
  }
  EXPECT_EQ(readFile(path("data.bin")), packed + packed);
  EXPECT_EQ(readFile(path("data.bin.json")),
            "{\"fps\":29,\"height\":48,\"pixelFormat\":\"rgb24\",\"width\":64}\n");
  EXPECT_EQ(readFile(path("data2.bin")), std::string(depth.begin(), depth.end()));
  EXPECT_EQ(readFile(path("data2.bin.json")),
            "{\"fps\":30,\"height\":48,\"pixelFormat\":\"gray16le\",\"width\":64}\n");
}

// Which images each multi-image operation places, and its verdict for the dropped-frame line.
TEST_F(VideoRecorderTest, PlacesImagesOfMultiImageInputs) {
  const auto gray = image(1);
  const auto depth = image(2);
  const std::uint8_t* g = gray.data();
  const std::uint8_t* d = depth.data();
  struct Case {
    const char* name;
    std::function<recorder::Placement(recorder::VideoRecorder&)> call;
    bool recorded;
    // Bit i stands for track i.
    unsigned tracks;
  };
  const Case cases[] = {
      {"stereo, second image only",
       [&](auto& v) { return v.addStereoFrames(kWidth, kHeight, nullptr, g, 1, 30); },
       true,
       2},
      {"stereo, no image",
       [&](auto& v) { return v.addStereoFrames(kWidth, kHeight, nullptr, nullptr, 1, 30); },
       false,
       0},
      {"depth frame set, depth only",
       [&](auto& v) {
         return v.addDepthFrameSet(kWidth, kHeight, kWidth, kHeight, d, 7, nullptr, nullptr, 0, 30);
       },
       true,
       1},
      {"depth frame set, nothing (the feature inputs)",
       [&](auto& v) {
         return v.addDepthFrameSet(
             kWidth, kHeight, kWidth, kHeight, nullptr, 7, nullptr, nullptr, 0, 30);
       },
       false,
       0},
      {"depth frame set, colour format without colour images",
       [&](auto& v) {
         return v.addDepthFrameSet(kWidth, kHeight, kWidth, kHeight, d, 7, nullptr, nullptr, 1, 30);
       },
       true,
       1},
      {"depth frame set, all three",
       [&](auto& v) {
         return v.addDepthFrameSet(kWidth, kHeight, kWidth, kHeight, d, 7, g, g, 1, 30);
       },
       true,
       7},
      {"depth and colour, colour missing",
       [&](auto& v) {
         // Depth alone is not written by this call, unlike in the depth frame set above.
         return v.addDepthAndColorFrame(kWidth, kHeight, kWidth, kHeight, nullptr, d, 1, 7, 30);
       },
       false,
       0},
      {"depth and colour, both",
       [&](auto& v) {
         return v.addDepthAndColorFrame(kWidth, kHeight, kWidth, kHeight, g, d, 1, 7, 30);
       },
       true,
       3},
      {"multi-track, no colour, first depth only",
       [&](auto& v) {
         // Track 0 is written although the verdict is false, because the second depth image is
         // missing. The four colour images are ignored, since the colour format is 0.
         return v.addMultiTrackFrames(
             kWidth, kHeight, kWidth, kHeight, d, nullptr, 7, g, g, g, g, 0, 30);
       },
       false,
       1},
      {"multi-track, no colour, both depths",
       [&](auto& v) {
         return v.addMultiTrackFrames(
             kWidth, kHeight, kWidth, kHeight, d, d, 7, nullptr, nullptr, nullptr, nullptr, 0, 30);
       },
       true,
       9},
      {"multi-track, colour, images 2 and 5 missing",
       [&](auto& v) {
         // The depth images go to tracks 0 and 3 and the colour images to 1, 2, 4 and 5. With 2
         // and 5 missing, the bits are 1 + 2 + 8 + 16 = 27.
         return v.addMultiTrackFrames(
             kWidth, kHeight, kWidth, kHeight, d, d, 7, g, nullptr, g, nullptr, 1, 30);
       },
       true,
       27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the files of an earlier case from being taken for this one's.
    const std::string folder = path(c.name);
    ASSERT_TRUE(util::createDirectories(folder));
    auto videos = recorder::createVideoRecorder(folder, "", "", true);
    const recorder::Placement placement = c.call(*videos);
    EXPECT_EQ(placement.recorded, c.recorded);
    EXPECT_EQ(placement.writtenTracks, c.tracks);
    videos.reset();
    // Six covers the largest input here, two depth and four colour images.
    for (int track = 0; track < 6; ++track) {
      // The reported bits must match the files on disk in both directions: no missing file for a
      // set bit and no stray file for a clear one.
      EXPECT_EQ(util::fileExists(recorder::videoFileName(folder + "/data", track, "bin")),
                placement.wrote(track))
          << "track " << track;
    }
  }
}

// A later image of another size or kind would be read at the track's first size: it is refused,
// with one warning per track, and the track goes on taking images that fit.
TEST_F(VideoRecorderTest, RefusesLaterImagesThatDoNotFitTheTrack) {
  const auto gray = image(1);
  const auto rgb = image(3);
  testing::internal::CaptureStderr();
  {
    auto videos = rawRecorder();
    EXPECT_TRUE(videos->addFrame(kWidth, kHeight, gray.data(), 1, false, 0, 0, 30));
    // The three refused images differ in size, in colour format and in kind. Only this first one
    // is reported, and the null image at the end is refused without a message.
    EXPECT_FALSE(videos->addFrame(kWidth / 2, kHeight / 2, gray.data(), 1, false, 0, 0, 30));
    EXPECT_FALSE(videos->addFrame(kWidth, kHeight, rgb.data(), 2, false, 0, 0, 30));
    EXPECT_FALSE(videos->addFrame(kWidth, kHeight, gray.data(), 1, true, 0, 0, 30));
    EXPECT_TRUE(videos->addFrame(kWidth, kHeight, gray.data(), 1, false, 0, 0, 30));
    EXPECT_FALSE(videos->addFrame(kWidth, kHeight, nullptr, 1, false, 0, 0, 30));
  }
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages,
            "Quillmere WARN: Video track 0 takes 64x48 colour images of colour format 1; a 32x24 "
            "colour image of colour format 1 is not recorded (the first of its kind reported)\n");
  // Two images were accepted, so the file holds 2 * 64 * 48 = 6144 bytes and nothing of the
  // refused ones.
  EXPECT_EQ(readFile(path("data.bin")).size(), 2u * kWidth * kHeight);
}

TEST_F(VideoRecorderTest, RefusesFormatsATrackKindCannotTake) {
  const auto bytes = image(4);
  struct Case {
    int colorFormat;
    bool isDepth;
    bool raw;
    const char* message;
  };
  const Case cases[] = {
      {5, false, true, "Unsupported recorder color format 5"},
      {6, false, true, "Unsupported recorder color format 6"},
      {7, false, false, "Unsupported recorder color format 7"},
      {8, false, false, "Unsupported recorder color format 8"},
      {2, true, false, "Unsupported recorder depth format 2"},
      {3, true, true, "Unsupported recorder depth format 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new recorder for each case means the track has no earlier image. An image that merely does
    // not fit its track returns false, whereas an unsupported format throws.
    auto videos = recorder::createVideoRecorder(directory_, "libx264", "mkv", c.raw);
    EXPECT_THAT(
        [&] {
          videos->addFrame(kWidth, kHeight, bytes.data(), c.colorFormat, c.isDepth, 0, 0, 30);
        },
        testing::ThrowsMessage<std::runtime_error>(testing::StrEq(c.message)));
  }
}

// The real encoder: depth tracks and "ffv1" colour tracks are lossless, so decoding them gives the
// recorded bytes back exactly.
TEST_F(VideoRecorderTest, LosslessTracksDecodeBackByteForByte) {
  if (!util::isProgramAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const int frames = 5;
  const auto depthImages = noiseImages(frames, kWidth, kHeight, 2);
  const auto grayImages = noiseImages(frames, kWidth, kHeight, 1);
  {
    auto videos = recorder::createVideoRecorder(directory_, "ffv1", "mkv", false);
    for (int i = 0; i < frames; ++i) {
      // Colour goes to track 0 and depth to track 1, which is why data.mkv is compared with the
      // gray images and data2.mkv with the depth images below.
      const recorder::Placement placement = videos->addDepthAndColorFrame(
          kWidth, kHeight, kWidth, kHeight, grayImages[i].data(), depthImages[i].data(), 1, 7, 30);
      ASSERT_TRUE(placement.recorded);
    }
  }
  struct Track {
    std::string file;
    const char* pixelFormat;
    // A reference avoids copying the images, which outlive the loop.
    const std::vector<std::vector<std::uint8_t>>& images;
  };
  for (const Track& track : {Track{path("data.mkv"), "gray", grayImages},
                             Track{path("data2.mkv"), "gray16le", depthImages}}) {
    SCOPED_TRACE(track.file);
    // The final "-" sends the frames to standard output, and "-nostdin" keeps ffmpeg from reading
    // the test's input. Raw video has no headers, so frames are told apart by their size alone.
    auto decoder = util::Process::start({"ffmpeg",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-i",
                                         track.file,
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         track.pixelFormat,
                                         "-"},
                                        util::Process::Pipe::FROM_OUTPUT);
    ASSERT_NE(decoder, nullptr);
    for (int i = 0; i < frames; ++i) {
      std::vector<std::uint8_t> decoded(track.images[i].size());
      // A short read must end the test, since the frames after it would be compared at the wrong
      // offset.
      ASSERT_EQ(decoder->read(decoded.data(), decoded.size()), decoded.size()) << "frame " << i;
      EXPECT_TRUE(decoded == track.images[i]) << "frame " << i;
    }
    std::uint8_t extra;
    // No byte may follow the fifth frame. Reading up to the end before wait() also keeps the
    // decoder from blocking on a full pipe.
    EXPECT_EQ(decoder->read(&extra, 1), 0u);
    EXPECT_EQ(decoder->wait(), 0);
  }
}
