#include "support/simulator_sensor.hpp"

#include "util/diagnostics.hpp"

#include "support/simulator_imu.hpp"
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

// Auto exposure: the brightness is exp(L(t)) with L a slow swing of ±exposureChange/2 plus steps
// of up to ±exposureChange every 2 to 6 s, each eased in over 0.3 s, as an auto exposure reacts
// when the view turns to a darker or brighter part of the hall. The exposure time follows the
// brightness (a longer exposure is what makes the image brighter), and with it the motion blur.
//
// Cadence: a module that exposes longer in dim light lengthens its frames to fit. The frame rate
// at time t is frameRate·(slowestFrameRate/frameRate)^w with w = (L(t) + 0.7)/1.4 the exposure's
// place in the auto exposure's range, and the next frame comes one period later. Gaps, when the
// link drops frames, start 0.5 to 1.5 gap spacings apart; the frames taken within one are lost.
//
// Noise: read noise plus photon noise, σ(v) = imageNoise·√(0.3 + 0.7·v/128) grey levels at a
// grey value v, so imageNoise is the deviation at mid-grey.

namespace sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSwingRate = 0.21;  // rad/s
constexpr double kStepEase = 0.3;    // seconds
constexpr double kStepGapMin = 2.0;  // seconds
constexpr double kStepGapMax = 6.0;
constexpr double kMaxLogBrightness = 0.7;  // the auto exposure's range, either way
// Spacing of the blur's instants: finer costs more renders than the texture's own softness needs.
constexpr double kBlurStepPixels = 1.5;
constexpr int kMaxExposureInstants = 8;
constexpr std::size_t kNormalTableSize = 1 << 16;
constexpr std::uint64_t kSensorStreamKey = 0x9e3779b97f4a7c15ull;
// And the frame gaps'.
constexpr std::uint64_t kGapStreamKey = 0xd6e8feb86659fd93ull;
constexpr double kMinGap = 0.2;  // seconds
constexpr double kMaxGap = 0.4;

// SplitMix64's finaliser: unrelated 64-bit values for nearby inputs.
std::uint64_t mixBits(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

}  // namespace

CameraSensor::CameraSensor(const SimulatorSettings& settings)
    : exposureTime_(settings.exposureTime),
      exposureChange_(settings.exposureChange),
      imageNoise_(settings.imageNoise),
      gain_(settings.sensorGain),
      offset_(settings.sensorOffset),
      seed_(settings.seed) {
  support::Random random(settings.seed ^ kSensorStreamKey);
  if (exposureChange_ > 0.0) {
    swingPhase_ = random.uniform(0.0, kTwoPi);
    double level = 0.0;
    for (double time = random.uniform(0.5, kStepGapMax); time < settings.duration + kStepGapMax;
         time += random.uniform(kStepGapMin, kStepGapMax)) {
      const double target = std::clamp(level + random.uniform(-1.0, 1.0) * exposureChange_,
                                       -kMaxLogBrightness,
                                       kMaxLogBrightness);
      steps_.push_back({time, target - level});
      level = target;
    }
  }
  if (imageNoise_ > 0.0) {
    normals_.resize(kNormalTableSize);
    for (float& value : normals_) value = static_cast<float>(random.normal());
  }
  support::Random gapDraws(settings.seed ^ kGapStreamKey);
  takeFrames(settings, gapDraws);
}

void CameraSensor::takeFrames(const SimulatorSettings& settings, support::Random& gapDraws) {
  if (settings.slowestFrameRate <= 0.0) {
    const std::size_t count = lastIndex(settings.duration, settings.frameRate) + 1;
    for (std::size_t k = 0; k < count; ++k) {
      frameTimes_.push_back(static_cast<double>(k) / settings.frameRate);
    }
    return;
  }
  const double slowdown = std::log(settings.slowestFrameRate / settings.frameRate);
  double gapStart = std::numeric_limits<double>::infinity();
  double gapEnd = gapStart;
  const auto drawGap = [&](double after) {
    if (settings.frameGapSpacing <= 0.0) return;
    gapStart = after + settings.frameGapSpacing * gapDraws.uniform(0.5, 1.5);
    gapEnd = gapStart + gapDraws.uniform(kMinGap, kMaxGap);
  };
  drawGap(0.0);
  for (double time = 0.0; time <= settings.duration;) {
    if (time >= gapEnd) drawGap(gapEnd);
    if (time < gapStart) frameTimes_.push_back(time);
    const double exposure =
        (std::log(brightnessAt(time)) + kMaxLogBrightness) / (2.0 * kMaxLogBrightness);
    time += 1.0 / (settings.frameRate * std::exp(slowdown * exposure));
  }
}

bool CameraSensor::ideal() const {
  return exposureTime_ == 0.0 && exposureChange_ == 0.0 && imageNoise_ == 0.0 &&
         gain_ == std::array<double, 2>{1.0, 1.0} && offset_ == std::array<double, 2>{0.0, 0.0};
}

double CameraSensor::brightnessAt(double time) const {
  if (exposureChange_ == 0.0) return 1.0;
  double level = 0.5 * exposureChange_ * std::sin(kSwingRate * time + swingPhase_);
  for (const Step& step : steps_) {
    const double u = std::clamp((time - step.time) / kStepEase + 0.5, 0.0, 1.0);
    level += step.logChange * u * u * (3.0 - 2.0 * u);
  }
  return std::exp(std::clamp(level, -kMaxLogBrightness, kMaxLogBrightness));
}

std::vector<double> CameraSensor::exposureInstants(double frameTime, double imageSpeed) const {
  const double exposure = exposureTime_ * brightnessAt(frameTime);
  const int count = std::clamp(static_cast<int>(std::ceil(imageSpeed * exposure / kBlurStepPixels)),
                               1,
                               kMaxExposureInstants);
  std::vector<double> instants;
  for (int k = 0; k < count; ++k) {
    instants.push_back(frameTime + exposure * ((k + 0.5) / count - 0.5));
  }
  return instants;
}

void CameraSensor::develop(const std::vector<float>& radiance,
                           double frameTime,
                           std::size_t frameIndex,
                           int cameraIndex,
                           util::Bitmap& image) const {
  cv::Mat& pixels = image.asMat();
  QUILLMERE_CHECK(pixels.isContinuous() && pixels.type() == CV_8UC1);
  QUILLMERE_CHECK(radiance.size() == pixels.total());
  const float brightness = static_cast<float>(brightnessAt(frameTime) * gain_.at(cameraIndex));
  const float blackLevel = static_cast<float>(offset_.at(cameraIndex));
  // xorshift64 picks from the normal table: fast enough for every pixel of every frame, and
  // seeded by frame and camera, so any frame renders alike in any order.
  std::uint64_t state =
      mixBits(seed_ ^ mixBits(frameIndex * 2 + static_cast<std::uint64_t>(cameraIndex) + 1)) | 1;
  const float readShare = static_cast<float>(0.3 * imageNoise_ * imageNoise_);
  const float photonShare = static_cast<float>(0.7 * imageNoise_ * imageNoise_ / 128.0);
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  for (std::size_t i = 0; i < radiance.size(); ++i) {
    if (radiance[i] < 0.0f) {
      out[i] = 0;
      continue;
    }
    float value = radiance[i] * brightness + blackLevel;
    if (!normals_.empty()) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const float normal = normals_[state & (kNormalTableSize - 1)];
      value += std::sqrt(readShare + photonShare * std::max(value, 0.0f)) * normal;
    }
    out[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
  }
}

}  // namespace sim
