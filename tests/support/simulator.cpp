#include "support/simulator.hpp"

#include "tracker/camera/camera.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"
#include "util/text.hpp"

#include "support/random.hpp"
#include <apriltag/apriltag.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

// The walk. Position (laps of an ellipse plus sinusoids) and attitude (sums of sinusoids) are
// functions of a walk time s(t):
//   p(t) = g(s(t)),  v = g'(s)·ṡ,  a = g''(s)·ṡ² + g'(s)·s̈,
// and s(t) is 0 during the rest, then its rate ṡ rises from 0 to 1 along the quintic smoothstep
// e(u) = 6u⁵ − 15u⁴ + 10u³ (u the fraction of the ramp), whose zero first and second derivatives
// at both ends keep the acceleration continuous. Its integral gives s = T·(u⁶ − 3u⁵ + 2.5u⁴)
// during the ramp of length T, so the device starts from rest on the path itself and the room
// bounds of g hold at every time.
//
// Attitude: worldFromImu = Rz(yaw)·Ry(pitch)·Rx(roll). Differentiating, Ṙ = R·[ω]× with the body
// rate
//   ω = Rxᵀ·Ryᵀ·(0, 0, yaw') + Rxᵀ·(0, pitch', 0) + (roll', 0, 0),
// which is what the gyroscope measures. The accelerometer measures the specific force
// f = worldFromImuᵀ·(a − gravity) with gravity = (0, 0, −9.819).
//
// Rendering: each pixel's ray (cached per camera) is turned into the world and intersected with
// the room's box from inside, t = min over the axes of (bound − c) / d with the bound on the side
// the ray points to. The texture is a mip pyramid (pyrDown, so the centre of texel i at level k
// sits at u₀ = 2ᵏ·i in level-0 texel coordinates); the level is log2 of the pixel's footprint on
// the surface, t·(pixel angle)/(|cos incidence|·texel size), and two levels are blended.
//
// Tags: a ray that meets a tag's plane before the room's surface, near enough to its square, sees
// the mean of the code's cells (and of the room behind, beyond the square) over a box of the
// pixel's footprint centred on the hit. The box filter is symmetric, so a black-to-white edge ramps
// across one pixel centred on where it truly lies, as a camera's pixel integrates it.

namespace sim {
namespace {

constexpr double kGravity = 9.819;  // the engine's default `gravity`
constexpr double kRestDuration = 2.0;
constexpr double kRampDuration = 2.0;
constexpr double kTwoPi = 6.283185307179586;

// The room's inside, centred on the origin in x and y. Seen from the walk, walls are 2 to about
// 6 m away.
constexpr double kRoomLower[3] = {-4.0, -3.5, 0.0};
constexpr double kRoomUpper[3] = {4.0, 3.5, 3.0};
// Semi-axes of the ellipse the walk laps.
constexpr double kLapRadiusX = 1.6;
constexpr double kLapRadiusY = 1.1;

// 1 cm texels: at 2 m a pinhole pixel covers about 5 mm, at 6 m about 15 mm.
constexpr double kTexelSize = 0.01;
constexpr int kMaxMipLevels = 7;
// Sharp painted edges are blurred by this much (texels) before any lookup, against aliasing.
constexpr double kTextureBlurSigma = 0.7;

// Camera 0's centre in the IMU frame and a small mounting rotation, so that an extrinsic read
// the wrong way round shows.
constexpr double kCamera0CentreInImu[3] = {0.045, 0.02, -0.012};
constexpr double kMountingAngle = 0.05;  // radians, about 3 degrees
constexpr double kMountingAxis[3] = {0.3, -0.5, 0.8};
constexpr double kMaxBaseline = 1.0;  // metres

using support::Random;

// amplitude · sin(frequency · s + phase); frequency in rad per second of walk time.
struct Wave {
  double amplitude;
  double frequency;
  double phase;
};

// offset + rate · s + Σ waves, with its first two derivatives.
struct WaveSum {
  double offset = 0.0;
  double rate = 0.0;
  std::vector<Wave> waves;

  void evaluate(double s, double& value, double& first, double& second) const {
    value = offset + rate * s;
    first = rate;
    second = 0.0;
    for (const Wave& wave : waves) {
      const double angle = wave.frequency * s + wave.phase;
      const double sine = std::sin(angle);
      value += wave.amplitude * sine;
      first += wave.amplitude * wave.frequency * std::cos(angle);
      second -= wave.amplitude * wave.frequency * wave.frequency * sine;
    }
  }
};

// Walk time s and its first two time derivatives at time t.
void walkTime(double t, double& s, double& rate, double& rateDerivative) {
  const double sinceRest = t - kRestDuration;
  if (sinceRest <= 0.0) {
    s = rate = rateDerivative = 0.0;
  } else if (sinceRest < kRampDuration) {
    const double u = sinceRest / kRampDuration;
    const double u2 = u * u;
    const double u3 = u2 * u;
    s = kRampDuration * u2 * u2 * (u2 - 3.0 * u + 2.5);
    rate = u3 * (10.0 - 15.0 * u + 6.0 * u2);
    rateDerivative = 30.0 * u2 * (1.0 - u) * (1.0 - u) / kRampDuration;
  } else {
    s = 0.5 * kRampDuration + (sinceRest - kRampDuration);
    rate = 1.0;
    rateDerivative = 0.0;
  }
}

// The walk with phases drawn from `random`: laps of an ellipse around the room's centre at a
// varying but always positive pace, with a sway on top and a walker's bob. Amplitudes and
// frequencies are fixed, so that for every seed
//  - the device stays within 1.8 m (x) and 1.25 m (y) of the centre, 2 m or more from any wall;
//  - it never stands still: the lap alone moves at least 1.1 m · 0.527 rad/s = 0.58 m/s, the sway
//    at most √(0.22² + 0.2175²) = 0.31 m/s, so the speed stays above 0.27 m/s (no pure
//    rotation); it peaks near 1.6 m/s and accelerations stay below about 2 m/s²;
//  - it turns a little over once a minute, pitches and rolls by up to 10 degrees, which excites
//    every gyroscope axis.
class Walk {
 public:
  explicit Walk(Random& random) {
    const auto wave = [&random](double amplitude, double frequency) {
      return Wave{amplitude, frequency, random.uniform(0.0, kTwoPi)};
    };
    lap_.offset = random.uniform(0.0, kTwoPi);
    lap_.rate = 0.65;
    lap_.waves = {wave(0.3, 0.41)};
    sway_[0].waves = {wave(0.2, 1.1)};
    sway_[1].waves = {wave(0.15, 1.45)};
    sway_[2].offset = 1.45;
    sway_[2].waves = {wave(0.12, 0.64), wave(0.006, 9.0)};
    yaw_.offset = random.uniform(0.0, kTwoPi);
    yaw_.rate = 0.12;
    yaw_.waves = {wave(0.5, 0.37), wave(0.25, 0.93)};
    pitch_.waves = {wave(0.12, 0.8), wave(0.05, 1.9)};
    roll_.waves = {wave(0.1, 0.7), wave(0.05, 2.3)};
  }

  TrajectoryState stateAt(double t) const {
    double s = 0.0;
    double rate = 0.0;
    double rateDerivative = 0.0;
    walkTime(t, s, rate, rateDerivative);
    TrajectoryState state;
    state.time = t;
    // g(s) = (a cos θ, b sin θ, 0) + sway, θ = θ(s).
    double theta = 0.0;
    double thetaFirst = 0.0;
    double thetaSecond = 0.0;
    lap_.evaluate(s, theta, thetaFirst, thetaSecond);
    const double cosine = std::cos(theta);
    const double sine = std::sin(theta);
    const double g[3] = {kLapRadiusX * cosine, kLapRadiusY * sine, 0.0};
    const double gFirst[3] = {
        -kLapRadiusX * sine * thetaFirst, kLapRadiusY * cosine * thetaFirst, 0.0};
    const double gSecond[3] = {
        -kLapRadiusX * (cosine * thetaFirst * thetaFirst + sine * thetaSecond),
        kLapRadiusY * (-sine * thetaFirst * thetaFirst + cosine * thetaSecond),
        0.0};
    for (int axis = 0; axis < 3; ++axis) {
      double value = 0.0;
      double first = 0.0;
      double second = 0.0;
      sway_[axis].evaluate(s, value, first, second);
      value += g[axis];
      first += gFirst[axis];
      second += gSecond[axis];
      state.position(axis) = value;
      state.velocity(axis) = first * rate;
      state.acceleration(axis) = second * rate * rate + first * rateDerivative;
    }
    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;
    double yawRate = 0.0;
    double pitchRate = 0.0;
    double rollRate = 0.0;
    double unused = 0.0;
    yaw_.evaluate(s, yaw, yawRate, unused);
    pitch_.evaluate(s, pitch, pitchRate, unused);
    roll_.evaluate(s, roll, rollRate, unused);
    yawRate *= rate;
    pitchRate *= rate;
    rollRate *= rate;
    const Eigen::AngleAxisd yawTurn(yaw, Eigen::Vector3d::UnitZ());
    const Eigen::AngleAxisd pitchTurn(pitch, Eigen::Vector3d::UnitY());
    const Eigen::AngleAxisd rollTurn(roll, Eigen::Vector3d::UnitX());
    const Eigen::Quaterniond worldFromImu = yawTurn * pitchTurn * rollTurn;
    state.orientation =
        Eigen::Vector4d(worldFromImu.w(), worldFromImu.x(), worldFromImu.y(), worldFromImu.z());
    const Eigen::Matrix3d rollInverse = rollTurn.toRotationMatrix().transpose();
    const Eigen::Matrix3d pitchInverse = pitchTurn.toRotationMatrix().transpose();
    state.angularVelocity = rollInverse * (pitchInverse * Eigen::Vector3d(0.0, 0.0, yawRate) +
                                           Eigen::Vector3d(0.0, pitchRate, 0.0)) +
                            Eigen::Vector3d(rollRate, 0.0, 0.0);
    return state;
  }

 private:
  WaveSum lap_;  // angle θ along the ellipse, radians
  std::array<WaveSum, 3> sway_;
  WaveSum yaw_;
  WaveSum pitch_;
  WaveSum roll_;
};

// One level of a texture's mip pyramid, row-major grey values 0 to 255.
struct MipLevel {
  int width = 0;
  int height = 0;
  std::vector<float> texels;
};

// Bilinear lookup at texel coordinates (u, v), texel centres at integers, clamped to the border.
inline float sampleBilinear(const MipLevel& level, float u, float v) {
  u = std::min(std::max(u, 0.0f), static_cast<float>(level.width - 1));
  v = std::min(std::max(v, 0.0f), static_cast<float>(level.height - 1));
  const int i = static_cast<int>(u);
  const int j = static_cast<int>(v);
  const int i1 = i + (i + 1 < level.width ? 1 : 0);
  const int j1 = j + (j + 1 < level.height ? 1 : 0);
  const float fu = u - static_cast<float>(i);
  const float fv = v - static_cast<float>(j);
  const float* row0 = level.texels.data() + static_cast<std::size_t>(j) * level.width;
  const float* row1 = level.texels.data() + static_cast<std::size_t>(j1) * level.width;
  const float top = row0[i] + fu * (row0[i1] - row0[i]);
  const float bottom = row1[i] + fu * (row1[i1] - row1[i]);
  return top + fv * (bottom - top);
}

// log2(x) for a positive finite x to within 0.006: the exponent, plus a quadratic in the mantissa
// m in [1, 2) that is 0 at 1 and 1 at 2. Enough to pick and blend mip levels, and inlined where
// std::log2 is a library call.
inline float fastLog2(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const float exponent = static_cast<float>(static_cast<int>((bits >> 23) & 0xffu) - 127);
  bits = (bits & 0x007fffffu) | 0x3f800000u;
  float mantissa;
  std::memcpy(&mantissa, &bits, sizeof(mantissa));
  return exponent + (-0.34484843f * mantissa + 2.02466578f) * mantissa - 1.67487759f;
}

// Sets the texels whose centre lies inside a shape to the shape's value. `shade` gets the texel
// centre in the shape's own frame (metres, rotated by −`angle` about the centre) and returns the
// value, or a negative number outside the shape. `reach` bounds the shape's extent.
template <typename Shade>
void paintShape(cv::Mat& texture,
                double centreU,
                double centreV,
                double reach,
                double angle,
                const Shade& shade) {
  const int firstColumn = std::max(0, static_cast<int>((centreU - reach) / kTexelSize));
  const int lastColumn =
      std::min(texture.cols - 1, static_cast<int>((centreU + reach) / kTexelSize));
  const int firstRow = std::max(0, static_cast<int>((centreV - reach) / kTexelSize));
  const int lastRow = std::min(texture.rows - 1, static_cast<int>((centreV + reach) / kTexelSize));
  const double cosine = std::cos(angle);
  const double sine = std::sin(angle);
  for (int row = firstRow; row <= lastRow; ++row) {
    float* texels = texture.ptr<float>(row);
    const double dv = (row + 0.5) * kTexelSize - centreV;
    for (int column = firstColumn; column <= lastColumn; ++column) {
      const double du = (column + 0.5) * kTexelSize - centreU;
      const double value = shade(cosine * du + sine * dv, -sine * du + cosine * dv);
      if (value >= 0.0) texels[column] = static_cast<float>(value);
    }
  }
}

// A grey texture of `width` x `height` texels with structure at several scales: smooth value
// noise from 4 cm to 1.3 m under discs, ellipses, rotated rectangles and checker patches with
// strong corners, all blurred slightly so that no edge is sharper than a texel.
cv::Mat makeTexture(int width, int height, Random& random) {
  cv::Mat texture(height, width, CV_32F, cv::Scalar(128.0));
  const double widthMetres = width * kTexelSize;
  const double heightMetres = height * kTexelSize;
  const std::pair<double, double> octaves[] = {
      {1.28, 24.0}, {0.64, 20.0}, {0.32, 16.0}, {0.16, 12.0}, {0.08, 9.0}, {0.04, 6.0}};
  for (const auto& [spacing, amplitude] : octaves) {
    const int gridWidth = static_cast<int>(std::ceil(widthMetres / spacing)) + 1;
    const int gridHeight = static_cast<int>(std::ceil(heightMetres / spacing)) + 1;
    cv::Mat grid(gridHeight, gridWidth, CV_32F);
    for (int row = 0; row < gridHeight; ++row) {
      for (int column = 0; column < gridWidth; ++column) {
        grid.at<float>(row, column) = static_cast<float>(amplitude * random.uniform(-1.0, 1.0));
      }
    }
    cv::Mat octave;
    cv::resize(grid, octave, texture.size(), 0.0, 0.0, cv::INTER_CUBIC);
    texture += octave;
  }

  const double area = widthMetres * heightMetres;
  const int shapeCount = static_cast<int>(area * 26.0);
  for (int n = 0; n < shapeCount; ++n) {
    const double centreU = random.uniform(0.0, widthMetres);
    const double centreV = random.uniform(0.0, heightMetres);
    const double angle = random.uniform(0.0, kTwoPi);
    const double kind = random.uniform();
    if (kind < 0.47) {
      const double a = random.logUniform(0.02, 0.2);
      const double b = a * random.uniform(0.5, 1.0);
      const double value = random.uniform(15.0, 240.0);
      paintShape(texture, centreU, centreV, a, angle, [&](double x, double y) {
        return (x * x) / (a * a) + (y * y) / (b * b) <= 1.0 ? value : -1.0;
      });
    } else if (kind < 0.94) {
      const double halfU = random.logUniform(0.015, 0.18);
      const double halfV = random.logUniform(0.015, 0.18);
      const double value = random.uniform(15.0, 240.0);
      paintShape(
          texture, centreU, centreV, std::hypot(halfU, halfV), angle, [&](double x, double y) {
            return std::abs(x) <= halfU && std::abs(y) <= halfV ? value : -1.0;
          });
    } else {
      const double half = random.uniform(0.08, 0.2);
      const double cell = random.uniform(0.025, 0.07);
      const double dark = random.uniform(15.0, 90.0);
      const double light = random.uniform(165.0, 240.0);
      paintShape(texture, centreU, centreV, half * std::sqrt(2.0), angle, [&](double x, double y) {
        if (std::abs(x) > half || std::abs(y) > half) return -1.0;
        const long parity = static_cast<long>(std::floor(x / cell) + std::floor(y / cell));
        return (parity & 1) != 0 ? light : dark;
      });
    }
  }
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), kTextureBlurSigma);
  cv::min(texture, 247.0, texture);
  cv::max(texture, 8.0, texture);
  return texture;
}

std::vector<MipLevel> makeMipPyramid(const cv::Mat& texture) {
  std::vector<MipLevel> levels;
  cv::Mat level = texture;
  while (true) {
    MipLevel mip;
    mip.width = level.cols;
    mip.height = level.rows;
    mip.texels.assign(level.begin<float>(), level.end<float>());
    levels.push_back(std::move(mip));
    if (static_cast<int>(levels.size()) == kMaxMipLevels ||
        std::min(level.cols, level.rows) <= 16) {
      return levels;
    }
    cv::Mat smaller;
    cv::pyrDown(level, smaller);
    level = smaller;
  }
}

// One side of the room: the plane `normalAxis` = `plane`, textured over the other two axes from
// the room's lower corner.
struct Face {
  int normalAxis = 0;
  double plane = 0.0;
  int uAxis = 0;
  int vAxis = 0;
  std::vector<MipLevel> levels;
  float topLevel = 0.0f;                 // index of the coarsest level
  float levelScale[kMaxMipLevels] = {};  // 2⁻ᵏ: level-0 texel coordinates to level k's
};

// A tag's code as the renderer reads it, and where the tag is.
struct TagCode {
  int cells = 0;              // the code is cells x cells, white border included
  double cellSize = 0.0;      // metres
  std::vector<float> values;  // grey, row-major, rows down the tag's y
  Eigen::Matrix3d tagFromWorldRotation;
  Eigen::Vector3d tagFromWorldTranslation;
};

TagCode makeTagCode(const TagPlacement& tag, std::size_t index) {
  if (tag.family == nullptr) {
    throw std::runtime_error(util::format("simulator: tags[%zu].family is null", index));
  }
  if (tag.id < 0 || static_cast<std::uint32_t>(tag.id) >= tag.family->ncodes) {
    throw std::runtime_error(
        util::format("simulator: tags[%zu].id %d is not in the family's %u codes",
                     index,
                     tag.id,
                     tag.family->ncodes));
  }
  if (!(tag.size > 0.0) || !std::isfinite(tag.size)) {
    throw std::runtime_error(util::format(
        "simulator: tags[%zu].size must be a positive number, got %g", index, tag.size));
  }
  image_u8_t* image = apriltag_to_image(tag.family, tag.id);
  TagCode code;
  code.cells = image->width;
  code.cellSize = tag.size / tag.family->width_at_border;
  for (int row = 0; row < image->height; ++row) {
    for (int column = 0; column < image->width; ++column) {
      code.values.push_back(image->buf[row * image->stride + column]);
    }
  }
  image_u8_destroy(image);
  const Eigen::Matrix4d tagFromWorld = tag.worldFromTag.inverse();
  code.tagFromWorldRotation = tagFromWorld.topLeftCorner<3, 3>();
  code.tagFromWorldTranslation = tagFromWorld.topRightCorner<3, 1>();
  return code;
}

// The mean over the box [u - h, u + h] x [v - h, v + h] (cell units) of the code, and of
// `outside` where the box reaches beyond it.
float boxMean(const TagCode& code, double u, double v, double h, float outside) {
  const int firstColumn = std::max(0, static_cast<int>(std::floor(u - h)));
  const int lastColumn = std::min(code.cells - 1, static_cast<int>(std::floor(u + h)));
  const int firstRow = std::max(0, static_cast<int>(std::floor(v - h)));
  const int lastRow = std::min(code.cells - 1, static_cast<int>(std::floor(v + h)));
  double inside = 0.0;
  double insideArea = 0.0;
  for (int row = firstRow; row <= lastRow; ++row) {
    const double height = std::min(v + h, row + 1.0) - std::max(v - h, static_cast<double>(row));
    for (int column = firstColumn; column <= lastColumn; ++column) {
      const double width =
          std::min(u + h, column + 1.0) - std::max(u - h, static_cast<double>(column));
      inside += width * height * code.values[static_cast<std::size_t>(row) * code.cells + column];
      insideArea += width * height;
    }
  }
  const double area = 4.0 * h * h;
  return static_cast<float>((inside + outside * (area - insideArea)) / area);
}

// Pixels are rendered in blocks of this many, so that the geometry of a block runs as a loop of
// constant length over plain float arrays, which the compiler vectorises.
constexpr int kBlock = 8;

// A camera's cached rays, one array per component, padded to whole blocks: unit directions in
// the camera frame and the angle a pixel spans (radians). An angle of 0 marks a pixel the model
// refuses, and the padding.
struct RayCache {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> z;
  std::vector<float> angle;
};

RayCache cacheRays(const tracker::Camera& camera, int width, int height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<Eigen::Vector3d> rays(count);
  std::vector<bool> valid(count, false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * width + x;
      Eigen::Vector3d ray;
      if (camera.pixelToRay(Eigen::Vector2d(x, y), ray)) {
        rays[index] = ray.normalized();
        valid[index] = true;
      }
    }
  }
  // The angle to a valid neighbour (the larger of the two directions); at the edge of the field
  // of view, or of a one-pixel image, the pinhole value.
  const double fallbackAngle = 1.0 / camera.getFocalLength();
  const std::size_t padded = (count + kBlock - 1) / kBlock * kBlock;
  RayCache cache;
  cache.x.assign(padded, 0.0f);
  cache.y.assign(padded, 0.0f);
  cache.z.assign(padded, 1.0f);
  cache.angle.assign(padded, 0.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * width + x;
      if (!valid[index]) continue;
      const auto angleTo = [&](int nx, int ny) {
        if (nx < 0 || nx >= width || ny < 0 || ny >= height) return fallbackAngle;
        const std::size_t neighbour = static_cast<std::size_t>(ny) * width + nx;
        if (!valid[neighbour]) return fallbackAngle;
        return std::atan2(rays[index].cross(rays[neighbour]).norm(),
                          rays[index].dot(rays[neighbour]));
      };
      const double angle = std::max(angleTo(x + 1 < width ? x + 1 : x - 1, y),
                                    angleTo(x, y + 1 < height ? y + 1 : y - 1));
      cache.x[index] = static_cast<float>(rays[index].x());
      cache.y[index] = static_cast<float>(rays[index].y());
      cache.z[index] = static_cast<float>(rays[index].z());
      cache.angle[index] = static_cast<float>(angle);
    }
  }
  return cache;
}

api::CameraModelParameters cameraModel(const SimulatorSettings& settings, int cameraIndex) {
  const int width = settings.imageWidth;
  const int height = settings.imageHeight;
  const CameraKind kind = settings.cameraKind;
  if (settings.rectifiedPair) cameraIndex = 0;
  api::CameraModelParameters parameters;
  // The second camera's intrinsics differ a little, so that a camera index mix-up shows.
  const double scale = cameraIndex == 0 ? 1.0 : 1.004;
  if (kind == CameraKind::PINHOLE) {
    // About 76 degrees across the width.
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    parameters.focalLengthX = 0.64 * width * scale;
    parameters.focalLengthY = 0.6415 * width * scale;
  } else {
    // Nearly 180 degrees across the diagonal (for a 4:3 image).
    parameters.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
    parameters.focalLengthX = 0.44 * width * scale;
    parameters.focalLengthY = 0.4405 * width * scale;
    parameters.distortionCoefficients = cameraIndex == 0
                                            ? std::vector<double>{-0.005, 0.038, -0.035, 0.0058}
                                            : std::vector<double>{-0.006, 0.04, -0.036, 0.006};
  }
  parameters.principalPointX = (cameraIndex == 0 ? 0.4985 : 0.5025) * width;
  parameters.principalPointY = (cameraIndex == 0 ? 0.502 : 0.4965) * height;
  return parameters;
}

void checkSettings(const SimulatorSettings& settings) {
  const auto positive = [](const char* field, double value) {
    if (!(value > 0.0) || !std::isfinite(value)) {
      throw std::runtime_error(
          util::format("simulator: %s must be a positive number, got %g", field, value));
    }
  };
  positive("duration", settings.duration);
  positive("imuRate", settings.imuRate);
  positive("frameRate", settings.frameRate);
  positive("stereoBaseline", settings.stereoBaseline);
  // The walk keeps the IMU 1.3 m or more from every surface; the cameras must stay inside.
  if (settings.stereoBaseline > kMaxBaseline) {
    throw std::runtime_error(util::format("simulator: stereoBaseline must be at most %g m, got %g",
                                          kMaxBaseline,
                                          settings.stereoBaseline));
  }
  if (settings.imageWidth <= 0 || settings.imageHeight <= 0) {
    throw std::runtime_error(util::format("simulator: image size must be positive, got %d x %d",
                                          settings.imageWidth,
                                          settings.imageHeight));
  }
  const std::pair<const char*, double> densities[] = {
      {"gyroNoiseDensity", settings.gyroNoiseDensity},
      {"accNoiseDensity", settings.accNoiseDensity}};
  for (const auto& [field, value] : densities) {
    if (!(value >= 0.0) || !std::isfinite(value)) {
      throw std::runtime_error(
          util::format("simulator: %s must be zero or positive, got %g", field, value));
    }
  }
  if (!settings.gyroBias.allFinite() || !settings.accBias.allFinite()) {
    throw std::runtime_error("simulator: gyroBias and accBias must be finite");
  }
}

// Index of the last sample of a stream at `rate` whose time k / rate is within `duration`; the
// tolerance keeps a sample that falls on the end despite rounding.
std::size_t lastIndex(double duration, double rate) {
  return static_cast<std::size_t>(std::floor(duration * rate + 1e-9));
}

class SimulatorImpl final : public Simulator {
 public:
  explicit SimulatorImpl(const SimulatorSettings& settings)
      : SimulatorImpl(settings, Random(settings.seed)) {}

  TrajectoryState stateAt(double time) const override { return walk_.stateAt(time); }

  const std::vector<ImuSample>& imuSamples() const override { return imuSamples_; }

  std::size_t frameCount() const override {
    return lastIndex(settings_.duration, settings_.frameRate) + 1;
  }

  double frameTime(std::size_t frameIndex) const override {
    return static_cast<double>(frameIndex) / settings_.frameRate;
  }

  std::vector<TrajectoryState> groundTruth() const override {
    std::vector<TrajectoryState> states;
    states.reserve(frameCount());
    for (std::size_t k = 0; k < frameCount(); ++k) states.push_back(stateAt(frameTime(k)));
    return states;
  }

  double travelledDistance() const override { return travelledDistance_; }

  std::unique_ptr<util::Bitmap> renderImage(std::size_t frameIndex,
                                            int cameraIndex) const override {
    return render(frameIndex,
                  cameraIndex,
                  rays_[checkCameraIndex(cameraIndex)],
                  settings_.imageWidth,
                  settings_.imageHeight);
  }

  std::unique_ptr<util::Bitmap> renderView(std::size_t frameIndex,
                                           int cameraIndex,
                                           const tracker::Camera& camera) const override {
    int width = 0;
    int height = 0;
    camera.getImageSize(width, height);
    return render(
        frameIndex, checkCameraIndex(cameraIndex), cacheRays(camera, width, height), width, height);
  }

  api::CameraCalibration cameraCalibration(int cameraIndex) const override {
    checkCameraIndex(cameraIndex);
    return calibrations_[cameraIndex];
  }

  std::string calibrationJson() const override;

  Eigen::AlignedBox3d room() const override {
    return Eigen::AlignedBox3d(Eigen::Vector3d(kRoomLower[0], kRoomLower[1], kRoomLower[2]),
                               Eigen::Vector3d(kRoomUpper[0], kRoomUpper[1], kRoomUpper[2]));
  }

  std::optional<float> textureValueAt(const Eigen::Vector3d& worldPoint) const override;

 private:
  int checkCameraIndex(int cameraIndex) const {
    if (cameraIndex < 0 || cameraIndex >= 2) {
      throw std::out_of_range(
          util::format("simulator: camera index %d out of range, there are 2", cameraIndex));
    }
    return cameraIndex;
  }

  // The image of the rays `rays` of a `width` x `height` camera placed where camera `cameraIndex`
  // is at frame `frameIndex`.
  std::unique_ptr<util::Bitmap> render(
      std::size_t frameIndex, int cameraIndex, const RayCache& rays, int width, int height) const;

  // The seed's draws: first the walk's phases, then the IMU noise.
  SimulatorImpl(const SimulatorSettings& settings, Random random)
      : settings_(settings), walk_(random) {
    for (std::size_t i = 0; i < settings.tags.size(); ++i) {
      tags_.push_back(makeTagCode(settings.tags[i], i));
    }
    makeRig();
    makeRoom();
    makeImuSamples(random);
    travelledDistance_ = integrateSpeed();
  }

  // Draws the tags over `pixels`, the room as camera (`rotation`, `centre`) sees it.
  void drawTags(const RayCache& rays,
                const Eigen::Matrix3d& rotation,
                const Eigen::Vector3d& centre,
                cv::Mat& pixels) const;

  void makeRig();
  void makeRoom();
  void makeImuSamples(Random& random);
  double integrateSpeed() const;

  const SimulatorSettings settings_;
  const Walk walk_;
  std::array<api::CameraCalibration, 2> calibrations_;
  Eigen::Matrix3d imuFromCamera_;  // both cameras
  std::array<Eigen::Vector3d, 2> cameraCentreInImu_;
  std::array<RayCache, 2> rays_;
  std::array<Face, 6> faces_;  // index 2·axis for the lower side, 2·axis + 1 for the upper
  std::vector<TagCode> tags_;
  std::vector<ImuSample> imuSamples_;
  double travelledDistance_ = 0.0;
};

void SimulatorImpl::makeRig() {
  // Camera axes in IMU coordinates: camera x = −IMU y, camera y = −IMU z, camera z = IMU x.
  Eigen::Matrix3d looking;
  looking << 0.0, 0.0, 1.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0;
  const Eigen::Vector3d mountingAxis =
      Eigen::Vector3d(kMountingAxis[0], kMountingAxis[1], kMountingAxis[2]).normalized();
  imuFromCamera_ = Eigen::AngleAxisd(kMountingAngle, mountingAxis).toRotationMatrix() * looking;
  const Eigen::Vector3d centre0(
      kCamera0CentreInImu[0], kCamera0CentreInImu[1], kCamera0CentreInImu[2]);
  cameraCentreInImu_ = {
      centre0, centre0 + imuFromCamera_ * Eigen::Vector3d(settings_.stereoBaseline, 0.0, 0.0)};
  for (int i = 0; i < 2; ++i) {
    api::CameraCalibration& calibration = calibrations_[i];
    calibration.imuToCamera.setIdentity();
    calibration.imuToCamera.topLeftCorner<3, 3>() = imuFromCamera_.transpose();
    calibration.imuToCamera.topRightCorner<3, 1>() =
        -imuFromCamera_.transpose() * cameraCentreInImu_[i];
    calibration.modelParameters = cameraModel(settings_, i);
    calibration.imageWidth = settings_.imageWidth;
    const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(
        calibration.modelParameters, settings_.imageWidth, settings_.imageHeight);
    rays_[i] = cacheRays(*camera, settings_.imageWidth, settings_.imageHeight);
  }
}

void SimulatorImpl::makeRoom() {
  Random random(settings_.textureSeed);
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      Face& face = faces_[2 * axis + side];
      face.normalAxis = axis;
      face.plane = side == 0 ? kRoomLower[axis] : kRoomUpper[axis];
      face.uAxis = axis == 0 ? 1 : 0;
      face.vAxis = axis == 2 ? 1 : 2;
      const auto texels = [](int a) {
        return static_cast<int>(std::lround((kRoomUpper[a] - kRoomLower[a]) / kTexelSize));
      };
      face.levels = makeMipPyramid(makeTexture(texels(face.uAxis), texels(face.vAxis), random));
      face.topLevel = static_cast<float>(face.levels.size() - 1);
      for (std::size_t k = 0; k < face.levels.size(); ++k) {
        face.levelScale[k] = std::ldexp(1.0f, -static_cast<int>(k));
      }
    }
  }
}

void SimulatorImpl::makeImuSamples(Random& random) {
  const double gyroSigma = settings_.gyroNoiseDensity * std::sqrt(settings_.imuRate);
  const double accSigma = settings_.accNoiseDensity * std::sqrt(settings_.imuRate);
  const Eigen::Vector3d gravity(0.0, 0.0, -kGravity);
  const std::size_t count = lastIndex(settings_.duration, settings_.imuRate) + 1;
  imuSamples_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TrajectoryState state = walk_.stateAt(static_cast<double>(i) / settings_.imuRate);
    ImuSample sample;
    sample.time = state.time;
    const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(state.orientation);
    sample.gyro = state.angularVelocity + settings_.gyroBias;
    sample.acc = worldFromImu.transpose() * (state.acceleration - gravity) + settings_.accBias;
    for (int axis = 0; axis < 3; ++axis) sample.gyro(axis) += gyroSigma * random.normal();
    for (int axis = 0; axis < 3; ++axis) sample.acc(axis) += accSigma * random.normal();
    imuSamples_.push_back(sample);
  }
}

// Simpson's rule on the speed at 1 ms steps; the speed is smooth, so this is exact to far below
// a millimetre.
double SimulatorImpl::integrateSpeed() const {
  const std::size_t intervals = 2 * static_cast<std::size_t>(std::ceil(settings_.duration * 500.0));
  const double step = settings_.duration / static_cast<double>(intervals);
  double sum = 0.0;
  for (std::size_t i = 0; i <= intervals; ++i) {
    const double weight = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    sum += weight * walk_.stateAt(static_cast<double>(i) * step).velocity.norm();
  }
  return sum * step / 3.0;
}

std::unique_ptr<util::Bitmap> SimulatorImpl::render(
    std::size_t frameIndex, int cameraIndex, const RayCache& rays, int width, int height) const {
  if (frameIndex >= frameCount()) {
    throw std::out_of_range(util::format(
        "simulator: frame index %zu out of range, there are %zu", frameIndex, frameCount()));
  }
  const TrajectoryState state = stateAt(frameTime(frameIndex));
  const Eigen::Matrix3d worldFromImu = util::quaternionToRotationMatrix(state.orientation);
  const Eigen::Matrix3f rotation = (worldFromImu * imuFromCamera_).cast<float>();
  const Eigen::Vector3f centre =
      (state.position + worldFromImu * cameraCentreInImu_[cameraIndex]).cast<float>();
  const float r00 = rotation(0, 0), r01 = rotation(0, 1), r02 = rotation(0, 2);
  const float r10 = rotation(1, 0), r11 = rotation(1, 1), r12 = rotation(1, 2);
  const float r20 = rotation(2, 0), r21 = rotation(2, 1), r22 = rotation(2, 2);
  const float cx = centre.x(), cy = centre.y(), cz = centre.z();
  const float lowerX = static_cast<float>(kRoomLower[0]),
              upperX = static_cast<float>(kRoomUpper[0]);
  const float lowerY = static_cast<float>(kRoomLower[1]),
              upperY = static_cast<float>(kRoomUpper[1]);
  const float lowerZ = static_cast<float>(kRoomLower[2]),
              upperZ = static_cast<float>(kRoomUpper[2]);
  constexpr float kInverseTexel = static_cast<float>(1.0 / kTexelSize);

  std::unique_ptr<util::Bitmap> image =
      util::Bitmap::createOfType(width, height, 1, util::Bitmap::DataType::UINT8);
  cv::Mat& pixels = image->asMat();
  QUILLMERE_CHECK(pixels.isContinuous());
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  const std::size_t count = pixels.total();
  for (std::size_t start = 0; start < count; start += kBlock) {
    const float* rx = rays.x.data() + start;
    const float* ry = rays.y.data() + start;
    const float* rz = rays.z.data() + start;
    const float* angle = rays.angle.data() + start;
    // The hit of each ray: face index (2·axis, + 1 on the upper side), level-0 texel coordinates
    // and the footprint in level-0 texels.
    float face[kBlock];
    float u[kBlock];
    float v[kBlock];
    float footprint[kBlock];
    // Only float selections between values computed unconditionally, so that (with
    // -fno-trapping-math) the loop compiles to vector masks rather than branches.
    for (int k = 0; k < kBlock; ++k) {
      const float dx = r00 * rx[k] + r01 * ry[k] + r02 * rz[k];
      const float dy = r10 * rx[k] + r11 * ry[k] + r12 * rz[k];
      const float dz = r20 * rx[k] + r21 * ry[k] + r22 * rz[k];
      // 1/±0 is ±inf, which picks the side the ray points to and gives t = +inf on that axis.
      const float ix = 1.0f / dx;
      const float iy = 1.0f / dy;
      const float iz = 1.0f / dz;
      const float tx = ((ix > 0.0f ? upperX : lowerX) - cx) * ix;
      const float ty = ((iy > 0.0f ? upperY : lowerY) - cy) * iy;
      const float tz = ((iz > 0.0f ? upperZ : lowerZ) - cz) * iz;
      const float tyz = tz < ty ? tz : ty;
      const float t = tx <= tyz ? tx : tyz;
      const float iyz = tz < ty ? iz : iy;
      const float inverse = tx <= tyz ? ix : iyz;
      const float axisYZ = tz < ty ? 2.0f : 1.0f;
      const float axis = tx <= tyz ? 0.0f : axisYZ;
      // Faces normal to x are textured over (y, z), to y over (x, z), to z over (x, y).
      const float hitX = cx + t * dx;
      const float hitY = cy + t * dy;
      const float hitZ = cz + t * dz;
      const float hitU = axis == 0.0f ? hitY : hitX;
      const float hitV = axis == 2.0f ? hitY : hitZ;
      const float lowerU = axis == 0.0f ? lowerY : lowerX;
      const float lowerV = axis == 2.0f ? lowerY : lowerZ;
      u[k] = (hitU - lowerU) * kInverseTexel - 0.5f;
      v[k] = (hitV - lowerV) * kInverseTexel - 0.5f;
      footprint[k] = t * angle[k] * std::abs(inverse) * kInverseTexel;
      face[k] = 2.0f * axis + (inverse > 0.0f ? 1.0f : 0.0f);
    }
    const int end = static_cast<int>(std::min<std::size_t>(kBlock, count - start));
    for (int k = 0; k < end; ++k) {
      if (angle[k] == 0.0f) {
        out[start + k] = 0;
        continue;
      }
      // Both levels always: whether a pixel blends changes from one pixel to the next, and
      // mispredicting that costs more than the second lookup.
      const Face& f = faces_[static_cast<int>(face[k])];
      const float lod = std::min(std::max(fastLog2(footprint[k]), 0.0f), f.topLevel);
      const int level = static_cast<int>(lod);
      const int next = std::min(level + 1, static_cast<int>(f.topLevel));
      const float scale = f.levelScale[level];
      const float nextScale = f.levelScale[next];
      const float fine = sampleBilinear(f.levels[level], u[k] * scale, v[k] * scale);
      const float coarse = sampleBilinear(f.levels[next], u[k] * nextScale, v[k] * nextScale);
      const float value = fine + (lod - static_cast<float>(level)) * (coarse - fine);
      out[start + k] = static_cast<std::uint8_t>(value + 0.5f);
    }
  }
  if (!tags_.empty()) {
    drawTags(rays,
             worldFromImu * imuFromCamera_,
             state.position + worldFromImu * cameraCentreInImu_[cameraIndex],
             pixels);
  }
  return image;
}

void SimulatorImpl::drawTags(const RayCache& rays,
                             const Eigen::Matrix3d& rotation,
                             const Eigen::Vector3d& centre,
                             cv::Mat& pixels) const {
  std::uint8_t* out = pixels.ptr<std::uint8_t>();
  const Eigen::AlignedBox3d box = room();
  for (std::size_t index = 0; index < pixels.total(); ++index) {
    if (rays.angle[index] == 0.0f) continue;
    const Eigen::Vector3d direction =
        rotation * Eigen::Vector3d(rays.x[index], rays.y[index], rays.z[index]);
    double nearest = distanceToSurface(box, centre, direction);
    bool onTag = false;
    float value = 0.0f;
    for (const TagCode& code : tags_) {
      const Eigen::Vector3d origin =
          code.tagFromWorldRotation * centre + code.tagFromWorldTranslation;
      const Eigen::Vector3d along = code.tagFromWorldRotation * direction;
      if (along.z() == 0.0) continue;
      const double t = -origin.z() / along.z();
      if (!(t > 0.0 && t < nearest)) continue;
      const double half = 0.5 * code.cells;
      const double u = (origin.x() + t * along.x()) / code.cellSize + half;
      const double v = (origin.y() + t * along.y()) / code.cellSize + half;
      const double h = 0.5 * t * rays.angle[index] / (std::abs(along.z()) * code.cellSize);
      if (u + h <= 0.0 || v + h <= 0.0 || u - h >= code.cells || v - h >= code.cells) continue;
      nearest = t;
      onTag = true;
      value = boxMean(code, u, v, h, static_cast<float>(out[index]));
    }
    // The mean may round a hair below 0 or above 255.
    if (onTag)
      out[index] = static_cast<std::uint8_t>(std::min(std::max(value, 0.0f), 255.0f) + 0.5f);
  }
}

std::string SimulatorImpl::calibrationJson() const {
  nlohmann::ordered_json document;
  document["cameras"] = nlohmann::ordered_json::array();
  for (const api::CameraCalibration& calibration : calibrations_) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int r = 0; r < 4; ++r) {
      rows.push_back({calibration.imuToCamera(r, 0),
                      calibration.imuToCamera(r, 1),
                      calibration.imuToCamera(r, 2),
                      calibration.imuToCamera(r, 3)});
    }
    const api::CameraModelParameters& model = calibration.modelParameters;
    nlohmann::ordered_json camera;
    camera["imuToCamera"] = rows;
    camera["model"] = model.model == static_cast<int>(tracker::CameraModel::PINHOLE)
                          ? "pinhole"
                          : "kannala-brandt4";
    camera["focalLengthX"] = model.focalLengthX;
    camera["focalLengthY"] = model.focalLengthY;
    camera["principalPointX"] = model.principalPointX;
    camera["principalPointY"] = model.principalPointY;
    camera["distortionCoefficients"] = model.distortionCoefficients;
    camera["imageWidth"] = calibration.imageWidth;
    camera["imageHeight"] = settings_.imageHeight;
    document["cameras"].push_back(camera);
  }
  // nlohmann writes doubles with round-trip precision: the document describes exactly the
  // cameras that rendered.
  return document.dump(2);
}

std::optional<float> SimulatorImpl::textureValueAt(const Eigen::Vector3d& worldPoint) const {
  constexpr double kOnSurface = 1e-3;
  for (const Face& face : faces_) {
    if (std::abs(worldPoint(face.normalAxis) - face.plane) > kOnSurface) continue;
    bool inside = true;
    for (int axis : {face.uAxis, face.vAxis}) {
      inside = inside && worldPoint(axis) >= kRoomLower[axis] - kOnSurface &&
               worldPoint(axis) <= kRoomUpper[axis] + kOnSurface;
    }
    if (!inside) continue;
    const double u = (worldPoint(face.uAxis) - kRoomLower[face.uAxis]) / kTexelSize - 0.5;
    const double v = (worldPoint(face.vAxis) - kRoomLower[face.vAxis]) / kTexelSize - 0.5;
    return sampleBilinear(face.levels[0], static_cast<float>(u), static_cast<float>(v));
  }
  return std::nullopt;
}

}  // namespace

double distanceToSurface(const Eigen::AlignedBox3d& room,
                         const Eigen::Vector3d& origin,
                         const Eigen::Vector3d& direction) {
  double distance = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    if (direction(axis) == 0.0) continue;
    const double bound = direction(axis) > 0.0 ? room.max()(axis) : room.min()(axis);
    distance = std::min(distance, (bound - origin(axis)) / direction(axis));
  }
  return distance;
}

Eigen::Matrix4d worldFromCamera(const Simulator& simulator,
                                std::size_t frameIndex,
                                int cameraIndex) {
  const TrajectoryState state = simulator.stateAt(simulator.frameTime(frameIndex));
  Eigen::Matrix4d worldFromImu = Eigen::Matrix4d::Identity();
  worldFromImu.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(state.orientation);
  worldFromImu.topRightCorner<3, 1>() = state.position;
  return worldFromImu * simulator.cameraCalibration(cameraIndex).imuToCamera.inverse();
}

std::unique_ptr<Simulator> buildSimulator(const SimulatorSettings& settings) {
  checkSettings(settings);
  return std::make_unique<SimulatorImpl>(settings);
}

}  // namespace sim
