/*
 * Tests a remap in two stages: creation evaluates a mapping from target pixels to source
 * positions, and the remap call then moves pixel data through the stored result, either copying
 * the nearest pixel or blending four neighbours. The tests choose mappings whose outcome can be
 * worked out by hand and compare bytes exactly, including the truncation of weights. Positions
 * without a usable source must give black, while sizes or formats that cannot be handled must end
 * the process.
 */
#include "util/image_remap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

Eigen::Vector2f identity(const int& x, const int& y) {
  return Eigen::Vector2f(static_cast<float>(x), static_cast<float>(y));
}

// Distinct, non-zero grey values, so that a shifted or dropped pixel shows.
std::vector<uint8_t> ramp(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width * height));
  // The values stay distinct and non-zero for up to 85 pixels; the next one, 1 + 3 · 85 = 256,
  // would wrap to 0 and look like a black result. The largest ramp used here has 48 bytes.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(1 + 3 * i);
  return pixels;
}

}  // namespace

TEST(ImageRemap, IdentityReproducesAllButTheLastColumnAndRow) {
  constexpr int kWidth = 6;
  constexpr int kHeight = 4;
  const std::vector<uint8_t> source = ramp(kWidth, kHeight);
  const auto remap = util::ImageRemap::create(kWidth, kHeight, kWidth, kHeight, identity);
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "interpolated" : "nearest");
    // The filler 99 is not in the ramp, so a pixel that the remap fails to write differs from both
    // a copied value and black.
    std::vector<uint8_t> target(source.size(), 99);
    remap->remap(source.data(), 1, 1, interpolate, target.data());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(x + y * kWidth);
        // Those have no right or lower neighbour to blend with.
        const bool lastColumnOrRow = x == kWidth - 1 || y == kHeight - 1;
        // The border is black in nearest mode too, although a copy needs no neighbour: of the 24
        // pixels, 5 · 3 = 15 are reproduced and 9 are 0.
        EXPECT_EQ(target[i], lastColumnOrRow ? 0 : source[i]) << "at " << x << ", " << y;
      }
    }
  }
}

// A target of another size catches rows indexed by the wrong width, and the count shows the
// mapping is evaluated once per target pixel at creation only.
TEST(ImageRemap, ScalesThroughTheMappingCalledOncePerTargetPixel) {
  constexpr int kSourceWidth = 8;
  constexpr int kSourceHeight = 6;
  const std::vector<uint8_t> source = ramp(kSourceWidth, kSourceHeight);
  int calls = 0;
  const auto remap = util::ImageRemap::create(
      kSourceWidth, kSourceHeight, 3, 2, [&calls](const int& x, const int& y) {
        ++calls;
        return Eigen::Vector2f(2.0f * x + 1.0f, 2.0f * y + 1.0f);
      });
  EXPECT_EQ(calls, 3 * 2);
  std::vector<uint8_t> target(3 * 2);
  remap->remap(source.data(), 1, 1, false, target.data());
  EXPECT_EQ(calls, 3 * 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Target (2, 1) reads source (5, 3), which is index 5 + 3 · 8 = 29 with the grey value 1 + 3
      // · 29 = 88.
      EXPECT_EQ(target[static_cast<size_t>(x + 3 * y)],
                source[static_cast<size_t>(2 * x + 1 + (2 * y + 1) * kSourceWidth)])
          << "at " << x << ", " << y;
    }
  }
}

// A single 255 among zeros makes the target equal to that neighbour's weight. Half a pixel to
// the right gives 127 twice after truncation; the lower right corner takes the remainder.
TEST(ImageRemap, WeightsAreTruncatedWithTheRemainderOnTheLastNeighbour) {
  struct Case {
    const char* name;
    int brightX;
    int brightY;
    uint8_t expected;
  };
  const Case cases[] = {
      {"top left", 1, 1, 127},
      {"top right", 2, 1, 127},
      {"bottom left", 1, 2, 0},
      {"bottom right", 2, 2, 1},
  };
  // Position (1.5, 1.0) has fractions 0.5 and 0, so the weights are trunc(127.5) = 127 for both
  // upper neighbours, 0 at the lower left and 255 − 127 − 127 = 1 at the lower right. With a
  // source value of 255, the final division by 255 returns the weight itself.
  const auto remap = util::ImageRemap::create(
      4, 4, 1, 1, [](const int&, const int&) { return Eigen::Vector2f(1.5f, 1.0f); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> source(4 * 4, 0);
    source[static_cast<size_t>(c.brightX + 4 * c.brightY)] = 255;
    uint8_t target = 99;
    remap->remap(source.data(), 1, 1, true, &target);
    EXPECT_EQ(target, c.expected);
  }
}

// A quarter pixel right and down gives weights 143, 47, 47 and 18; each byte blends on its own.
TEST(ImageRemap, InterpolatesEachChannelOfAPixel) {
  const std::vector<uint8_t> source = {
      10, 100, 200, 20, 110, 210, 0, 0, 0, 30, 120, 220, 40, 130, 230, 0, 0, 0};
  const auto remap = util::ImageRemap::create(
      3, 2, 1, 1, [](const int&, const int&) { return Eigen::Vector2f(0.25f, 0.25f); });
  std::vector<uint8_t> target(3);
  remap->remap(source.data(), 3, 1, true, target.data());
  const int w00 = 143;  // trunc(0.75 · 0.75 · 255)
  const int w01 = 47;   // trunc(0.25 · 0.75 · 255)
  const int w11 = 255 - w00 - 2 * w01;
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    // Rows are 9 bytes long, so offsets 3, 9 and 12 are the right, lower and diagonal neighbours.
    // For the first byte the sum is 143 · 10 + 47 · 20 + 47 · 30 + 18 · 40 = 4500, and 4500 / 255
    // gives 17.
    const int expected =
        (w00 * source[b] + w01 * source[3 + b] + w01 * source[9 + b] + w11 * source[12 + b]) / 255;
    EXPECT_EQ(target[b], expected);
  }
}

// Grey targets are blended several pixels at a time: every pixel of a row longer than one such
// group, at its own position, must get its own four neighbours and weights.
TEST(ImageRemap, BlendsEveryGreyPixelOfALongRowAtItsOwnPosition) {
  constexpr int kWidth = 9;
  constexpr int kHeight = 5;
  // 19 is prime, so groups of any size from 2 to 18 leave a remainder that must be blended as
  // well. The last position, (6.66, 3.56), still has its right and lower neighbours in the 9x5
  // source.
  constexpr int kTargets = 19;
  const std::vector<uint8_t> source = ramp(kWidth, kHeight);
  const auto position = [](int x) {
    return Eigen::Vector2f(0.37f * static_cast<float>(x), 0.5f + 0.17f * static_cast<float>(x));
  };
  const auto remap = util::ImageRemap::create(
      kWidth, kHeight, kTargets, 1, [&](const int& x, const int&) { return position(x); });
  std::vector<uint8_t> target(kTargets);
  remap->remap(source.data(), 1, 1, true, target.data());
  for (int x = 0; x < kTargets; ++x) {
    SCOPED_TRACE(x);
    const Eigen::Vector2f p = position(x);
    const int x0 = static_cast<int>(p.x());
    const int y0 = static_cast<int>(p.y());
    const float fx = p.x() - static_cast<float>(x0);
    const float fy = p.y() - static_cast<float>(y0);
    const int w00 = static_cast<int>((1.0f - fx) * (1.0f - fy) * 255.0f);
    const int w01 = static_cast<int>(fx * (1.0f - fy) * 255.0f);
    const int w10 = static_cast<int>((1.0f - fx) * fy * 255.0f);
    // The remainder goes to the last weight so that the four add up to 255. For x = 1 the position
    // (0.37, 0.67) gives 53, 31, 107 and 64; with the neighbours 1, 4, 28 and 31 the sum is 5157,
    // and the expected value is 20.
    const int w11 = 255 - w00 - w01 - w10;
    const auto at = [&](int u, int v) { return int{source[static_cast<size_t>(u + v * kWidth)]}; };
    const int expected = (w00 * at(x0, y0) + w01 * at(x0 + 1, y0) + w10 * at(x0, y0 + 1) +
                          w11 * at(x0 + 1, y0 + 1)) /
                         255;
    EXPECT_EQ(target[static_cast<size_t>(x)], expected);
  }
}

TEST(ImageRemap, NearestCopiesWholePixelsOfEverySize) {
  struct Case {
    const char* name;
    int channels;
    int bytesPerChannel;
  };
  const Case cases[] = {
      {"gray", 1, 1}, {"16-bit depth", 1, 2}, {"rgb", 3, 1}, {"rgba", 4, 1}, {"two 16-bit", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pixelSize = c.channels * c.bytesPerChannel;
    const std::vector<uint8_t> source = ramp(3 * pixelSize, 2);
    // Reads column 1 of row 0 into the target's single pixel.
    const auto remap = util::ImageRemap::create(
        3, 2, 1, 1, [](const int&, const int&) { return Eigen::Vector2f(1.7f, 0.2f); });
    std::vector<uint8_t> target(static_cast<size_t>(pixelSize), 0);
    remap->remap(source.data(), c.channels, c.bytesPerChannel, false, target.data());
    // The position (1.7, 0.2) is truncated to column 1; rounding would pick column 2. With 3 bytes
    // per pixel the expected bytes are those at 3 to 5, with the values 10, 13 and 16.
    const std::vector<uint8_t> expected(source.begin() + pixelSize, source.begin() + 2 * pixelSize);
    EXPECT_EQ(target, expected);
  }
}

// 65537 would narrow to column 1 of this source; NaN and infinities have no column at all.
TEST(ImageRemap, PositionsWithoutASourcePixelGiveBlack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The small negatives would truncate to 0 and so look valid if the sign were tested after the
  // cast. Column 4 and row 3 are the last of the 5x4 source and count as outside. Casting NaN,
  // infinities or 1e20 to int is undefined in C++, so the range has to be settled on the float.
  const std::vector<Eigen::Vector2f> positions = {{-0.5f, 1.0f},
                                                  {1.0f, -0.01f},
                                                  {4.0f, 1.0f},
                                                  {4.5f, 1.0f},
                                                  {1.0f, 3.0f},
                                                  {nan, 1.0f},
                                                  {1.0f, nan},
                                                  {inf, 1.0f},
                                                  {-inf, 1.0f},
                                                  {1.0f, inf},
                                                  {65537.0f, 1.0f},
                                                  {1.0f, 65537.0f},
                                                  {1e20f, 1e20f},
                                                  {-1e20f, 1.0f}};
  const std::vector<uint8_t> source(5 * 4 * 3, 200);
  const int count = static_cast<int>(positions.size());
  // The last target pixel has a source, so an all-black result would not pass.
  const auto remap =
      util::ImageRemap::create(5, 4, count + 1, 1, [&positions, count](const int& x, const int&) {
        return x < count ? positions[static_cast<size_t>(x)] : Eigen::Vector2f(3.5f, 2.5f);
      });
  for (bool interpolate : {false, true}) {
    SCOPED_TRACE(interpolate ? "interpolated" : "nearest");
    std::vector<uint8_t> target(static_cast<size_t>(3 * (count + 1)), 99);
    remap->remap(source.data(), 3, 1, interpolate, target.data());
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(testing::Message() << positions[static_cast<size_t>(i)].transpose());
      for (int b = 0; b < 3; ++b) EXPECT_EQ(target[static_cast<size_t>(3 * i + b)], 0);
    }
    // Position (3.5, 2.5) uses the lowest rightmost block of four pixels. Three weights truncate
    // to 63 and the last takes 66, so equal neighbours give exactly 200; four weights of 63 would
    // darken it to 197.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(target[static_cast<size_t>(3 * count + b)], 200);
  }
}

TEST(ImageRemapDeathTest, InterpolatingWiderThanByteChannelsIsABug) {
  const auto remap = util::ImageRemap::create(2, 2, 2, 2, identity);
  std::vector<uint8_t> source(2 * 2 * 2);
  std::vector<uint8_t> target(2 * 2 * 2);
  EXPECT_DEATH(remap->remap(source.data(), 1, 2, true, target.data()),
               "^Quillmere ERROR: .*image_remap\\.cpp:[0-9]+\n");
}

TEST(ImageRemapDeathTest, PixelSizesOtherThanOneToFourBytesAreFatal) {
  const auto remap = util::ImageRemap::create(2, 2, 2, 2, identity);
  std::vector<uint8_t> source(2 * 2 * 8);
  std::vector<uint8_t> target(2 * 2 * 8);
  for (int channels : {0, 5, 8}) {
    SCOPED_TRACE(channels);
    EXPECT_DEATH(remap->remap(source.data(), channels, 1, false, target.data()),
                 "^Quillmere ERROR: unsupported bytes per pixel\n");
  }
  // The limit applies to the whole pixel: 3 channels and 2 bytes are each fine alone, but make 6
  // bytes together.
  EXPECT_DEATH(remap->remap(source.data(), 3, 2, false, target.data()),
               "^Quillmere ERROR: unsupported bytes per pixel\n");
}

TEST(ImageRemapDeathTest, SizesThatCannotBeTabledAreFatal) {
  EXPECT_DEATH(util::ImageRemap::create(70000, 10, 4, 4, identity),
               "^Quillmere ERROR: ImageRemap source of 70000x10 pixels: each side must be 0 to "
               "65535\n");
  EXPECT_DEATH(util::ImageRemap::create(10, 10, 4, -1, identity),
               "^Quillmere ERROR: ImageRemap target of 4x-1 pixels: sides must not be negative\n");
}
