/*
 * Declares the layer between the public frame inputs, which take raw pointers and sizes, and the
 * single addFrameInput that a session implements. Each input is `final`, so a derived session
 * cannot replace the wrapping and sees these frames only through addFrameInput. Buffers and
 * feature arrays are borrowed for the length of a call.
 */
#pragma once

#include "api/internal_api.hpp"

#include <cstddef>
#include <cstdint>

namespace api {

// The public image, feature and depth inputs of a session, each of which wraps the caller's
// buffers into a FrameInput (wrapImage, wrapDepth: a null image the input needs, a bad size or
// format throws std::runtime_error naming the input) and hands it to addFrameInput. The session
// derives from it and implements addFrameInput and the other inputs.
class FrameInputWrapping : public InternalAPI {
 public:
  // Same as addMonoFrameWithParameters with default parameters. `data` must hold packed rows,
  // width x height x channels bytes: 921600 for a 640x480 RGB image.
  void addMonoFrame(int width,
                    int height,
                    const std::uint8_t* data,
                    quillmere::ColorFormat colorFormat,
                    int frameNumber,
                    double time) final;
  // `parameters` applies to this frame alone; values left negative count as unset.
  void addMonoFrameWithParameters(const CameraParameters& parameters,
                                  int width,
                                  int height,
                                  const std::uint8_t* data,
                                  quillmere::ColorFormat colorFormat,
                                  int frameNumber,
                                  double time) final;
  // Both images are required and share one size and one colour format.
  void addStereoFrame(int width,
                      int height,
                      const std::uint8_t* left,
                      const std::uint8_t* right,
                      quillmere::ColorFormat colorFormat,
                      int frameNumber,
                      double time) final;
  // `features` may be null only when `count` is 0.
  void addMonoFeatures(int width,
                       int height,
                       const quillmere::MonoFeature* features,
                       std::size_t count,
                       int frameNumber,
                       double time) final;
  // `depth`, `image` and `secondImage` are each optional, and all use the frame's width and
  // height. The format of a null image is not looked at while wrapping.
  void addMonoFeaturesWithDepth(int width,
                                int height,
                                const quillmere::MonoFeature* features,
                                std::size_t count,
                                const std::uint8_t* depth,
                                quillmere::ColorFormat depthFormat,
                                const std::uint8_t* image,
                                const std::uint8_t* secondImage,
                                quillmere::ColorFormat colorFormat,
                                int frameNumber,
                                double time,
                                double depthScale) final;
  // Here depth has its own width and height, which are ignored when `depth` is null.
  void addMonoFeaturesWithDepthCamera(int width,
                                      int height,
                                      const quillmere::MonoFeature* features,
                                      std::size_t count,
                                      int depthWidth,
                                      int depthHeight,
                                      const std::uint8_t* depth,
                                      quillmere::ColorFormat depthFormat,
                                      const std::uint8_t* image,
                                      quillmere::ColorFormat colorFormat,
                                      int frameNumber,
                                      double time,
                                      double depthScale) final;
  // For features without pixels; addStereoFeaturesWithImages adds them.
  void addStereoFeatures(int width,
                         int height,
                         const quillmere::StereoFeature* features,
                         std::size_t count,
                         int frameNumber,
                         double time) final;
  // `left` and `right` may be null, but `right` needs `left`.
  void addStereoFeaturesWithImages(int width,
                                   int height,
                                   const quillmere::StereoFeature* features,
                                   std::size_t count,
                                   const std::uint8_t* left,
                                   const std::uint8_t* right,
                                   quillmere::ColorFormat colorFormat,
                                   int frameNumber,
                                   double time) final;
  // Mind the argument order: the image comes before the depth here, whereas the feature inputs
  // take depth first. Both pointers have the same type, so the compiler won't notice a swap.
  // `depthScale` is in metres per depth unit: with 0.001, a stored 1500 means 1.5 metres.
  void addFrameWithDepth(int width,
                         int height,
                         const std::uint8_t* image,
                         const std::uint8_t* depth,
                         quillmere::ColorFormat colorFormat,
                         quillmere::ColorFormat depthFormat,
                         int frameNumber,
                         double time,
                         double depthScale) final;
  // For depth whose resolution differs from the image's. The depth size follows the frame size,
  // again as plain ints that are easy to swap.
  void addFrameWithResizedDepth(int width,
                                int height,
                                int depthWidth,
                                int depthHeight,
                                const std::uint8_t* image,
                                const std::uint8_t* depth,
                                quillmere::ColorFormat colorFormat,
                                quillmere::ColorFormat depthFormat,
                                int frameNumber,
                                double time,
                                double depthScale) final;
  // Has the same parameter list as addFrameWithResizedDepth, but the frame travels on a road of
  // its own, so the two calls are not interchangeable.
  void addFrameWithDepthCamera(int width,
                               int height,
                               int depthWidth,
                               int depthHeight,
                               const std::uint8_t* image,
                               const std::uint8_t* depth,
                               quillmere::ColorFormat colorFormat,
                               quillmere::ColorFormat depthFormat,
                               int frameNumber,
                               double time,
                               double depthScale) final;
};

}  // namespace api
