#include "support/simulator_texture.hpp"

#include "support/random.hpp"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <utility>

// The texture is a mip pyramid (pyrDown, so the centre of texel i at level k sits at u₀ = 2ᵏ·i in
// level-0 texel coordinates), which the renderer samples at the level of a pixel's footprint.

namespace sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Sharp painted edges are blurred by this much (texels) before any lookup, against aliasing.
constexpr double kTextureBlurSigma = 0.7;

using support::Random;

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

// Plain rectangles of 1 to 3.5 m, a painted wall or a clean floor: one grey with a faint smooth
// shading of ±4 grey levels, until their areas add up to `fraction` of the texture's.
void paintPlainPatches(cv::Mat& texture, double fraction, Random& random) {
  const double widthMetres = texture.cols * kTexelSize;
  const double heightMetres = texture.rows * kTexelSize;
  double painted = 0.0;
  while (painted < fraction * widthMetres * heightMetres) {
    const double halfU = 0.5 * random.uniform(1.0, 3.5);
    const double halfV = 0.5 * random.uniform(1.0, 3.5);
    const double centreU = random.uniform(0.0, widthMetres);
    const double centreV = random.uniform(0.0, heightMetres);
    const double value = random.uniform(70.0, 200.0);
    const double phaseU = random.uniform(0.0, kTwoPi);
    const double phaseV = random.uniform(0.0, kTwoPi);
    paintShape(texture, centreU, centreV, std::hypot(halfU, halfV), 0.0, [&](double x, double y) {
      if (std::abs(x) > halfU || std::abs(y) > halfV) return -1.0;
      return value + 4.0 * std::sin(3.0 * x + phaseU) * std::cos(2.3 * y + phaseV);
    });
    painted += 4.0 * halfU * halfV;
  }
}

// A grey texture of `width` x `height` texels with structure at several scales: smooth value
// noise from 4 cm to 1.3 m under discs, ellipses, rotated rectangles and checker patches with
// strong corners, all blurred slightly so that no edge is sharper than a texel.
cv::Mat makeTexture(int width, int height, double plainFraction, Random& random) {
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
  if (plainFraction > 0.0) paintPlainPatches(texture, plainFraction, random);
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

}  // namespace

std::array<Face, 6> paintRoom(const Eigen::AlignedBox3d& room,
                              std::uint64_t textureSeed,
                              double plainFraction) {
  std::array<Face, 6> faces;
  Random random(textureSeed);
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      Face& face = faces[2 * axis + side];
      face.normalAxis = axis;
      face.plane = side == 0 ? room.min()(axis) : room.max()(axis);
      face.uAxis = axis == 0 ? 1 : 0;
      face.vAxis = axis == 2 ? 1 : 2;
      const auto texels = [&room](int a) {
        return static_cast<int>(std::lround((room.max()(a) - room.min()(a)) / kTexelSize));
      };
      face.levels = makeMipPyramid(
          makeTexture(texels(face.uAxis), texels(face.vAxis), plainFraction, random));
      face.topLevel = static_cast<float>(face.levels.size() - 1);
      for (std::size_t k = 0; k < face.levels.size(); ++k) {
        face.levelScale[k] = std::ldexp(1.0f, -static_cast<int>(k));
      }
    }
  }
  return faces;
}

std::optional<float> textureValueAt(const std::array<Face, 6>& faces,
                                    const Eigen::AlignedBox3d& room,
                                    const Eigen::Vector3d& worldPoint) {
  constexpr double kOnSurface = 1e-3;
  for (const Face& face : faces) {
    if (std::abs(worldPoint(face.normalAxis) - face.plane) > kOnSurface) continue;
    bool inside = true;
    for (int axis : {face.uAxis, face.vAxis}) {
      inside = inside && worldPoint(axis) >= room.min()(axis) - kOnSurface &&
               worldPoint(axis) <= room.max()(axis) + kOnSurface;
    }
    if (!inside) continue;
    const double u = (worldPoint(face.uAxis) - room.min()(face.uAxis)) / kTexelSize - 0.5;
    const double v = (worldPoint(face.vAxis) - room.min()(face.vAxis)) / kTexelSize - 0.5;
    return sampleBilinear(face.levels[0], static_cast<float>(u), static_cast<float>(v));
  }
  return std::nullopt;
}

}  // namespace sim
