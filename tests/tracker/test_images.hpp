#pragma once

#include "api/camera_model_parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <memory>

// Seeded grey pictures and a camera for the image stages' tests and benchmarks.
namespace test_images {

// A pinhole camera of `width` x `height` pixels, focal length `focal`, principal point at the
// centre.
inline std::shared_ptr<const tracker::Camera> pinhole(int width, int height, double focal) {
  api::CameraModelParameters parameters;
  parameters.focalLengthX = focal;
  parameters.focalLengthY = focal;
  parameters.principalPointX = width / 2.0;
  parameters.principalPointY = height / 2.0;
  return tracker::Camera::build(parameters, width, height);
}

// A scene of uniform noise smoothed by a Gaussian of `sigma` pixels, photographed with pixels
// that average the scene over their area, stretched to 0..255: a texture with corners everywhere
// that stays smooth enough for Lucas-Kanade's linearisation. With a shift (dx, dy), multiples of
// a quarter pixel, the camera sees the same scene moved: what lies at p without it lies at
// p + (dx, dy), for shifts of up to 16 pixels. Each pixel is made from 4 x 4 scene samples, so
// the shift is exact and needs no interpolation.
inline cv::Mat noiseTexture(int width,
                            int height,
                            double dx = 0.0,
                            double dy = 0.0,
                            std::uint64_t seed = 1,
                            double sigma = 1.5) {
  constexpr int kSamples = 4;
  const int margin = 16 * kSamples;
  cv::Mat scene(height * kSamples + 2 * margin, width * kSamples + 2 * margin, CV_32FC1);
  cv::RNG(seed).fill(scene, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(scene, scene, cv::Size(), sigma * kSamples, sigma * kSamples);
  const cv::Rect unshifted(margin, margin, width * kSamples, height * kSamples);
  double low = 0.0;
  double high = 0.0;
  cv::minMaxLoc(scene(unshifted), &low, &high);
  const cv::Rect seen = unshifted - cv::Point(static_cast<int>(std::lround(dx * kSamples)),
                                              static_cast<int>(std::lround(dy * kSamples)));
  cv::Mat pixels;
  cv::resize(scene(seen), pixels, cv::Size(width, height), 0.0, 0.0, cv::INTER_AREA);
  cv::Mat image;
  pixels.convertTo(image, CV_8UC1, 255.0 / (high - low), -low * 255.0 / (high - low));
  return image;
}

// A scene closer to a camera picture than the noise texture: 150 random rectangles and
// ellipses of random grey levels, overlapping on a mid-grey background, softened by a
// one-pixel blur and a little noise. Its corners lie on shape outlines only.
inline cv::Mat shapesScene(int width, int height, std::uint64_t seed = 1) {
  cv::RNG rng(seed);
  cv::Mat scene(height, width, CV_8UC1, cv::Scalar(128));
  for (int i = 0; i < 150; ++i) {
    const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Size size(rng.uniform(5, width / 6), rng.uniform(5, height / 6));
    const cv::Scalar grey(rng.uniform(0, 256));
    if (i % 2 == 0) {
      cv::rectangle(scene, cv::Rect(centre, size), grey, cv::FILLED);
    } else {
      cv::ellipse(scene, centre, size, rng.uniform(0.0, 180.0), 0.0, 360.0, grey, cv::FILLED);
    }
  }
  cv::GaussianBlur(scene, scene, cv::Size(), 1.0);
  cv::Mat noise(height, width, CV_8SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
  cv::add(scene, noise, scene, cv::noArray(), CV_8UC1);
  return scene;
}

}  // namespace test_images
