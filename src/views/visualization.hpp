#pragma once

#include <memory>

namespace cv {
class Mat;
}

namespace quillmere {

class Bitmap;
class VioOutput;

// A diagnostic view of a session (Vio::createVisualization): the host feeds it the session's
// outputs and draws it into a bitmap, typically once per output on its display thread. The
// operations of one view are called from one thread at a time. A view that keeps its session must
// not outlive it.
class Visualization {
 public:
  virtual ~Visualization() = default;

  // A bitmap of the size and colour format that suits the view, owned by the caller.
  virtual std::unique_ptr<Bitmap> createDefaultRenderTarget() = 0;
  // The newest output; an empty pointer is allowed (each view says what it does with it).
  virtual void update(std::shared_ptr<const VioOutput> output) = 0;
  // Renders into `target`, which must be a bitmap of the engine (one that
  // createDefaultRenderTarget or util::Bitmap made; std::invalid_argument otherwise). The view
  // may give it another size or type.
  virtual void draw(Bitmap& target) = 0;
  // Whether draw has something to show.
  virtual bool ready() = 0;
};

}  // namespace quillmere

namespace api {

// The views' defaults: update ignores the output and the view is always ready.
class VisualizationImplementationBase : public quillmere::Visualization {
 public:
  void update(std::shared_ptr<const quillmere::VioOutput> /*output*/) override {}
  bool ready() override { return true; }
};

// The matrix behind a render target; std::invalid_argument for a bitmap the engine did not make.
cv::Mat& renderTargetMatrix(quillmere::Bitmap& target);

}  // namespace api
