#include "api/frame_input_wrapping.hpp"

#include "api/frame_input.hpp"

#include <memory>

namespace api {

namespace {

using quillmere::ColorFormat;
using BitmapPointer = std::unique_ptr<util::Bitmap>;

// The optional image of an input: none for a null pointer.
BitmapPointer wrapOptional(int width,
                           int height,
                           const std::uint8_t* data,
                           ColorFormat format,
                           const char* input,
                           const char* which) {
  return data ? wrapImage(width, height, data, format, input, which) : nullptr;
}

FrameInput frameInput(FrameRoad road, const char* name, int width, int height, double time) {
  FrameInput frame;
  frame.road = road;
  frame.name = name;
  frame.width = width;
  frame.height = height;
  frame.time = time;
  return frame;
}

}  // namespace

void FrameInputWrapping::addMonoFrame(int width,
                                      int height,
                                      const std::uint8_t* data,
                                      ColorFormat colorFormat,
                                      int frameNumber,
                                      double time) {
  addMonoFrameWithParameters(
      CameraParameters(), width, height, data, colorFormat, frameNumber, time);
}

void FrameInputWrapping::addMonoFrameWithParameters(const CameraParameters& parameters,
                                                    int width,
                                                    int height,
                                                    const std::uint8_t* data,
                                                    ColorFormat colorFormat,
                                                    int frameNumber,
                                                    double time) {
  const BitmapPointer image = wrapImage(width, height, data, colorFormat, "addMonoFrame", "camera");
  FrameInput frame = frameInput(FrameRoad::MONO_IMAGE, "addMonoFrame", width, height, time);
  frame.frameNumber = frameNumber;
  frame.first = image.get();
  frame.colorFormat = colorFormat;
  frame.camera = parameters;
  addFrameInput(frame);
}

void FrameInputWrapping::addStereoFrame(int width,
                                        int height,
                                        const std::uint8_t* left,
                                        const std::uint8_t* right,
                                        ColorFormat colorFormat,
                                        int frameNumber,
                                        double time) {
  const char* name = "addStereoFrame";
  const BitmapPointer leftImage = wrapImage(width, height, left, colorFormat, name, "left");
  const BitmapPointer rightImage = wrapImage(width, height, right, colorFormat, name, "right");
  FrameInput frame = frameInput(FrameRoad::STEREO_IMAGES, name, width, height, time);
  frame.frameNumber = frameNumber;
  frame.first = leftImage.get();
  frame.second = rightImage.get();
  frame.colorFormat = colorFormat;
  addFrameInput(frame);
}

void FrameInputWrapping::addMonoFeatures(int width,
                                         int height,
                                         const quillmere::MonoFeature* features,
                                         std::size_t count,
                                         int frameNumber,
                                         double time) {
  FrameInput frame = frameInput(FrameRoad::MONO_FEATURES, "addMonoFeatures", width, height, time);
  frame.frameNumber = frameNumber;
  frame.monoFeatures = features;
  frame.featureCount = count;
  addFrameInput(frame);
}

void FrameInputWrapping::addMonoFeaturesWithDepth(int width,
                                                  int height,
                                                  const quillmere::MonoFeature* features,
                                                  std::size_t count,
                                                  const std::uint8_t* depth,
                                                  ColorFormat depthFormat,
                                                  const std::uint8_t* image,
                                                  const std::uint8_t* secondImage,
                                                  ColorFormat colorFormat,
                                                  int frameNumber,
                                                  double time,
                                                  double depthScale) {
  const char* name = "addMonoFeaturesWithDepth";
  const BitmapPointer depthImage =
      depth ? wrapDepth(width, height, depth, depthFormat, name) : nullptr;
  const BitmapPointer first = wrapOptional(width, height, image, colorFormat, name, "first");
  const BitmapPointer second =
      wrapOptional(width, height, secondImage, colorFormat, name, "second");
  FrameInput frame = frameInput(FrameRoad::FEATURES_WITH_DEPTH, name, width, height, time);
  frame.frameNumber = frameNumber;
  frame.monoFeatures = features;
  frame.featureCount = count;
  frame.depth = depthImage.get();
  frame.first = first.get();
  frame.second = second.get();
  frame.colorFormat = colorFormat;
  frame.depthScale = depthScale;
  addFrameInput(frame);
}

void FrameInputWrapping::addMonoFeaturesWithDepthCamera(int width,
                                                        int height,
                                                        const quillmere::MonoFeature* features,
                                                        std::size_t count,
                                                        int depthWidth,
                                                        int depthHeight,
                                                        const std::uint8_t* depth,
                                                        ColorFormat depthFormat,
                                                        const std::uint8_t* image,
                                                        ColorFormat colorFormat,
                                                        int frameNumber,
                                                        double time,
                                                        double depthScale) {
  const char* name = "addMonoFeaturesWithDepthCamera";
  const BitmapPointer depthImage =
      depth ? wrapDepth(depthWidth, depthHeight, depth, depthFormat, name) : nullptr;
  const BitmapPointer first = wrapOptional(width, height, image, colorFormat, name, "camera");
  FrameInput frame = frameInput(FrameRoad::FEATURES_WITH_DEPTH_CAMERA, name, width, height, time);
  frame.frameNumber = frameNumber;
  frame.monoFeatures = features;
  frame.featureCount = count;
  frame.depth = depthImage.get();
  frame.first = first.get();
  frame.colorFormat = colorFormat;
  frame.depthScale = depthScale;
  addFrameInput(frame);
}

void FrameInputWrapping::addStereoFeatures(int width,
                                           int height,
                                           const quillmere::StereoFeature* features,
                                           std::size_t count,
                                           int frameNumber,
                                           double time) {
  addStereoFeaturesWithImages(
      width, height, features, count, nullptr, nullptr, ColorFormat::NONE, frameNumber, time);
}

void FrameInputWrapping::addStereoFeaturesWithImages(int width,
                                                     int height,
                                                     const quillmere::StereoFeature* features,
                                                     std::size_t count,
                                                     const std::uint8_t* left,
                                                     const std::uint8_t* right,
                                                     ColorFormat colorFormat,
                                                     int frameNumber,
                                                     double time) {
  const char* name = "addStereoFeaturesWithImages";
  const BitmapPointer first = wrapOptional(width, height, left, colorFormat, name, "left");
  const BitmapPointer second = wrapOptional(width, height, right, colorFormat, name, "right");
  FrameInput frame =
      frameInput(FrameRoad::STEREO_FEATURES, "addStereoFeatures", width, height, time);
  frame.frameNumber = frameNumber;
  frame.stereoFeatures = features;
  frame.featureCount = count;
  frame.first = first.get();
  frame.second = second.get();
  frame.colorFormat = colorFormat;
  addFrameInput(frame);
}

void FrameInputWrapping::addFrameWithDepth(int width,
                                           int height,
                                           const std::uint8_t* image,
                                           const std::uint8_t* depth,
                                           ColorFormat colorFormat,
                                           ColorFormat depthFormat,
                                           int frameNumber,
                                           double time,
                                           double depthScale) {
  addDepthFrame(FrameRoad::IMAGE_WITH_DEPTH,
                "addFrameWithDepth",
                width,
                height,
                width,
                height,
                image,
                depth,
                colorFormat,
                depthFormat,
                frameNumber,
                time,
                depthScale);
}

void FrameInputWrapping::addFrameWithResizedDepth(int width,
                                                  int height,
                                                  int depthWidth,
                                                  int depthHeight,
                                                  const std::uint8_t* image,
                                                  const std::uint8_t* depth,
                                                  ColorFormat colorFormat,
                                                  ColorFormat depthFormat,
                                                  int frameNumber,
                                                  double time,
                                                  double depthScale) {
  addDepthFrame(FrameRoad::IMAGE_WITH_DEPTH,
                "addFrameWithResizedDepth",
                width,
                height,
                depthWidth,
                depthHeight,
                image,
                depth,
                colorFormat,
                depthFormat,
                frameNumber,
                time,
                depthScale);
}

void FrameInputWrapping::addFrameWithDepthCamera(int width,
                                                 int height,
                                                 int depthWidth,
                                                 int depthHeight,
                                                 const std::uint8_t* image,
                                                 const std::uint8_t* depth,
                                                 ColorFormat colorFormat,
                                                 ColorFormat depthFormat,
                                                 int frameNumber,
                                                 double time,
                                                 double depthScale) {
  addDepthFrame(FrameRoad::IMAGE_WITH_DEPTH_CAMERA,
                "addFrameWithDepthCamera",
                width,
                height,
                depthWidth,
                depthHeight,
                image,
                depth,
                colorFormat,
                depthFormat,
                frameNumber,
                time,
                depthScale);
}

void FrameInputWrapping::addDepthFrame(FrameRoad road,
                                       const char* name,
                                       int width,
                                       int height,
                                       int depthWidth,
                                       int depthHeight,
                                       const std::uint8_t* image,
                                       const std::uint8_t* depth,
                                       ColorFormat colorFormat,
                                       ColorFormat depthFormat,
                                       int frameNumber,
                                       double time,
                                       double depthScale) {
  const BitmapPointer camera = wrapImage(width, height, image, colorFormat, name, "camera");
  const BitmapPointer depthImage = wrapDepth(depthWidth, depthHeight, depth, depthFormat, name);
  FrameInput frame = frameInput(road, name, width, height, time);
  frame.frameNumber = frameNumber;
  frame.first = camera.get();
  frame.depth = depthImage.get();
  frame.colorFormat = colorFormat;
  frame.depthScale = depthScale;
  addFrameInput(frame);
}

}  // namespace api
