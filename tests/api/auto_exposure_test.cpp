/*
 * Feeds made-up images at chosen times to an auto-exposure controller and checks the brightness
 * and the exposure change it reports. The fixture holds the settings, the controller and a list
 * that collects the callback's outputs; a test adjusts keys(), calls create() and then sends
 * frames in rising time. The first frame after create() gives a reference time and no output, so
 * measuring starts with a later frame. A measured frame within the brightness tolerance marks the
 * controller initialised instead of calling back.
 */
#include "api/auto_exposure.hpp"

#include "codegen/odometry_auto_exposure_parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmere::AutoExposureOutput;
using quillmere::ColorFormat;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A uniform image has the same mean whichever pixels are sampled, so aeStride and the border do
// not matter to the result unless the border leaves no pixel at all. Here channels counts bytes
// per pixel.
std::vector<std::uint8_t> uniformImage(std::uint8_t value, int channels = 1) {
  return std::vector<std::uint8_t>(kWidth * kHeight * channels, value);
}

class AutoExposure : public ::testing::Test {
 protected:
  AutoExposure() {
    keys().aeTargetBrightnessValue = 127;
    keys().aeBrightnessErrorTolerance = 10;
    keys().aeIntegrationTime = 5.0f;
    keys().aeMinDeltaTime = 0.15f;
    keys().aeStride = 5;
    keys().aeImageBorderMaskPixels = 10;
    keys().aeDampingFactor = 1.0f;
  }

  odometry::OdometryAutoExposureParameters& keys() { return parameters_; }

  // Assigning a new controller drops the old one with its reference time and integral, so a loop
  // over cases can start again at time 0. The outputs stay; loops that count them clear the list
  // first.
  void create() {
    controller_ = api::createAutoExposureController(
        parameters_, [this](const AutoExposureOutput& output) { outputs_.push_back(output); });
  }

  void process(const std::vector<std::uint8_t>& image,
               double time,
               ColorFormat format = ColorFormat::GRAY,
               int frameNumber = 0) {
    controller_->processImage(kWidth, kHeight, image.data(), format, 0, time, frameNumber);
  }

  odometry::OdometryAutoExposureParameters parameters_;
  std::unique_ptr<api::AutoExposureController> controller_;
  std::vector<AutoExposureOutput> outputs_;
};

TEST_F(AutoExposure, FirstFrameAndEarlyFramesOnlyKeepTheReferenceTime) {
  create();
  const auto dark = uniformImage(27);
  process(dark, 1.0);   // reference time
  process(dark, 1.1);   // too soon: ignored, the reference stays 1.0
  process(dark, 1.14);  // still too soon after 1.0 (it would not be after 1.1)
  EXPECT_TRUE(outputs_.empty());
  // This is 0.2 s after the reference at 1.0, past the minimum of 0.15 s. Had the ignored frame at
  // 1.1 become the reference, only 0.1 s would have gone by and there would be no output.
  process(dark, 1.2, ColorFormat::GRAY, 7);
  ASSERT_EQ(outputs_.size(), 1u);
  EXPECT_EQ(outputs_[0].time, 1.2);
  EXPECT_EQ(outputs_[0].frameNumber, 7);
}

// error = 127 − brightness; integral += dt · error (within ±255);
// change = round((integral / aeIntegrationTime + error) · aeDampingFactor) within ±255.
TEST_F(AutoExposure, CorrectsByTheDampedProportionalAndIntegralTerms) {
  struct Case {
    const char* name;
    std::uint8_t brightness;
    float damping;
    float integrationTime;
    std::vector<std::int32_t> changes;  // frames at t = 1, 2, … after the reference at 0
  };
  // Brightness 27 has the error 100, which adds 100 to the integral each second. With integration
  // time 5 the changes are 100 / 5 + 100 = 120, 200 / 5 + 100 = 140 and 255 / 5 + 100 = 151.
  // Integration time 0 leaves the integral term out, so nothing is divided by zero. Brightness 0
  // gives 127 + 127 = 254, then 254 + 127 = 381, cut to 255; brightness 255 gives -256 at once,
  // cut to -255.
  const Case cases[] = {
      // The third second would take the integral to 300: it stops at 255.
      {"too dark", 27, 1.0f, 5.0f, {120, 140, 151}},
      {"too bright", 227, 1.0f, 5.0f, {-120, -140, -151}},
      {"damped", 27, 0.5f, 5.0f, {60, 70}},
      {"no integration", 27, 1.0f, 0.0f, {100, 100, 100}},
      // Integration time 1 s: the change reaches its limit of 255.
      {"saturates", 0, 1.0f, 1.0f, {254, 255, 255}},
      {"saturates dark", 255, 1.0f, 1.0f, {-255, -255, -255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys().aeDampingFactor = c.damping;
    keys().aeIntegrationTime = c.integrationTime;
    outputs_.clear();
    create();
    const auto image = uniformImage(c.brightness);
    // Runs one step past the list of changes, because the frame at t = 0 is the reference and
    // gives no output.
    for (size_t t = 0; t <= c.changes.size(); ++t) process(image, static_cast<double>(t));
    ASSERT_EQ(outputs_.size(), c.changes.size());
    for (size_t i = 0; i < outputs_.size(); ++i) {
      EXPECT_EQ(outputs_[i].change, c.changes[i]) << "frame " << i + 1;
      EXPECT_EQ(outputs_[i].brightness, c.brightness);
    }
  }
}

TEST_F(AutoExposure, RoundsHalvesAwayFromZero) {
  keys().aeTargetBrightnessValue = 127;
  keys().aeBrightnessErrorTolerance = 0;
  keys().aeIntegrationTime = 0.0f;  // proportional only: change = error · damping
  keys().aeDampingFactor = 0.5f;
  create();
  process(uniformImage(124), 0.0);
  process(uniformImage(124), 1.0);  // error 3 → 1.5
  process(uniformImage(130), 2.0);  // error −3 → −1.5
  ASSERT_EQ(outputs_.size(), 2u);
  // The pair pins down the rounding: cutting off the fraction would give 1 and -1, and floor(x +
  // 0.5) would give 2 and -1.
  EXPECT_EQ(outputs_[0].change, 2);
  EXPECT_EQ(outputs_[1].change, -2);
}

TEST_F(AutoExposure, PassesTheExposureLimitsThrough) {
  keys().aeMinExposureTime = 11;
  keys().aeMaxExposureTime = 22;
  keys().aeMinGain = 33;
  keys().aeMaxGain = 44;
  create();
  process(uniformImage(0), 0.0);
  process(uniformImage(0), 1.0);
  ASSERT_EQ(outputs_.size(), 1u);
  EXPECT_EQ(outputs_[0].minExposureTime, 11u);
  EXPECT_EQ(outputs_[0].maxExposureTime, 22u);
  EXPECT_EQ(outputs_[0].minGain, 33u);
  EXPECT_EQ(outputs_[0].maxGain, 44u);
}

// Rows y = b, b + s, … below height − b and the same columns: with b = 10 and s = 20 on 64 x 48
// that is rows 10 and 30, columns 10, 30 and 50. Only those pixels are bright, so any other
// sample lowers the mean.
TEST_F(AutoExposure, SamplesEveryStrideInsideTheBorder) {
  keys().aeImageBorderMaskPixels = 10;
  keys().aeStride = 20;
  // The colour cases measure 133, which is 6 above the target. The fixture's tolerance of 10 would
  // accept that, and no output would carry the brightness.
  keys().aeBrightnessErrorTolerance = 0;
  struct Case {
    const char* name;
    ColorFormat format;
    int channels;
    std::vector<std::uint8_t> pixel;  // the bytes of each sampled pixel
    std::uint8_t expected;
  };
  // The colour mean drops its fraction: (100 + 200 + 101) / 3 gives 133, not 134. The alpha bytes
  // are 0 and 255 so that counting them would show, as the means would then be 100 and 164.
  const Case cases[] = {
      {"gray", ColorFormat::GRAY, 1, {200}, 200},
      {"rgb, integer mean", ColorFormat::RGB, 3, {100, 200, 101}, 133},
      {"bgr", ColorFormat::BGR, 3, {101, 200, 100}, 133},
      {"rgba ignores alpha", ColorFormat::RGBA, 4, {100, 200, 101, 0}, 133},
      {"bgra ignores alpha", ColorFormat::BGRA, 4, {100, 200, 101, 255}, 133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs_.clear();
    create();
    std::vector<std::uint8_t> image(kWidth * kHeight * c.channels, 0);
    for (int y : {10, 30}) {
      for (int x : {10, 30, 50}) {
        std::copy(c.pixel.begin(), c.pixel.end(), image.begin() + (y * kWidth + x) * c.channels);
      }
    }
    process(image, 0.0, c.format);
    process(image, 1.0, c.format);
    ASSERT_EQ(outputs_.size(), 1u);
    EXPECT_EQ(outputs_[0].brightness, c.expected);
  }
}

TEST_F(AutoExposure, ReadsRowsByTheirStride) {
  keys().aeImageBorderMaskPixels = 0;
  keys().aeStride = 1;
  create();
  constexpr int kStride = kWidth + 16;
  // Padding at the end of each row is bright; the image itself is dark.
  std::vector<std::uint8_t> image(kStride * kHeight, 255);
  for (int y = 0; y < kHeight; ++y) std::fill_n(image.begin() + y * kStride, kWidth, 20);
  // process() passes no row stride, so the controller is called directly. Reading the rows as if
  // they were 64 bytes apart would take in padding bytes of 255 and raise the mean above 20.
  controller_->processImage(kWidth, kHeight, image.data(), ColorFormat::GRAY, kStride, 0.0, 0);
  controller_->processImage(kWidth, kHeight, image.data(), ColorFormat::GRAY, kStride, 1.0, 0);
  ASSERT_EQ(outputs_.size(), 1u);
  EXPECT_EQ(outputs_[0].brightness, 20);
}

TEST_F(AutoExposure, BorderWiderThanTheImageMeasuresZero) {
  // Rows would run from 40 to below 48 - 40 = 8, so nothing is sampled. The mean of no samples
  // counts as 0, which is 127 below the target and therefore still gives an output.
  keys().aeImageBorderMaskPixels = 40;
  create();
  process(uniformImage(200), 0.0);
  process(uniformImage(200), 1.0);
  ASSERT_EQ(outputs_.size(), 1u);
  EXPECT_EQ(outputs_[0].brightness, 0);
}

// Exactly the tolerance away counts as within it.
TEST_F(AutoExposure, InitialisesWithinToleranceWithoutCallingBack) {
  struct Case {
    std::uint8_t brightness;
    bool initialised;
  };
  const Case cases[] = {{117, true}, {137, true}, {116, false}, {138, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.brightness));
    outputs_.clear();
    create();
    process(uniformImage(c.brightness), 0.0);
    process(uniformImage(c.brightness), 1.0);
    EXPECT_EQ(controller_->isInitialized(), c.initialised);
    EXPECT_EQ(outputs_.size(), c.initialised ? 0u : 1u);
  }
}

TEST_F(AutoExposure, TracksInitialisationWithoutCallback) {
  // The callback may be empty: the dark frame at 1.0 asks for a correction and has to get by
  // without one.
  controller_ = api::createAutoExposureController(parameters_, nullptr);
  process(uniformImage(0), 0.0);
  process(uniformImage(0), 1.0);
  EXPECT_FALSE(controller_->isInitialized());
  process(uniformImage(127), 2.0);
  EXPECT_TRUE(controller_->isInitialized());
  process(uniformImage(0), 3.0);
  EXPECT_TRUE(controller_->isInitialized());  // once set, it stays
}

TEST_F(AutoExposure, AcceptsTheDampingIntervalsEnds) {
  for (float damping : {0.1f, 1.0f}) {
    SCOPED_TRACE(damping);
    keys().aeDampingFactor = damping;
    create();
  }
}

TEST_F(AutoExposure, RejectsSettingsItCannotRunWith) {
  struct Case {
    const char* name;
    std::uint32_t target;
    float damping;
    std::uint32_t stride;
    const char* message;
  };
  // NaN compares false with both bounds, so a check for values below 0.1 or above 1.0 would let it
  // pass; hence its own case. With a stride of 0 the sampling would never reach the next pixel.
  const Case cases[] = {
      {"target", 256, 1.0f, 5, "Auto-exposure: invalid target brightness value 256 (0-255)"},
      {"damping low",
       127,
       0.05f,
       5,
       "Auto-exposure: aeDampingFactor (0.050000) must be in interval (0.1, 1.0)"},
      {"damping high",
       127,
       1.5f,
       5,
       "Auto-exposure: aeDampingFactor (1.500000) must be in interval (0.1, 1.0)"},
      {"damping not a number",
       127,
       std::nanf(""),
       5,
       "Auto-exposure: aeDampingFactor (nan) must be in interval (0.1, 1.0)"},
      {"stride", 127, 1.0f, 0, "Auto-exposure: aeStride must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys().aeTargetBrightnessValue = c.target;
    keys().aeDampingFactor = c.damping;
    keys().aeStride = c.stride;
    try {
      create();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(AutoExposure, RefusesAnUnsupportedColorFormat) {
  create();
  const auto image = uniformImage(0, 2);
  process(image, 0.0, ColorFormat::GRAY16);  // the first frame is not measured
  try {
    // The format matters once a frame is measured, so the second call throws. The first stands
    // outside the try block, where an exception would fail the test.
    process(image, 1.0, ColorFormat::GRAY16);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Auto-exposure: Unsupported color format: 7");
  }
}

}  // namespace
