#pragma once

#include "api/types.hpp"
#include "views/visualization.hpp"

#include <memory>

namespace api {

// Plots one three-component signal (x red, y green, z blue on the RGB target) against time over
// the last five seconds before the newest sample, which sits at 5/5.5 of the width; the height
// spans minus to plus half the range. Samples come through addSample (the replay feeds them), not
// through update; the newest 2000 are kept, joined in arrival order.
class VisualizationSignal : public VisualizationImplementationBase {
 public:
  // Appends one sample; `time` in seconds becomes the newest time, also when it is earlier than
  // the previous one. Any thread, also while another one draws.
  virtual void addSample(const quillmere::Vector3d& value, double time) = 0;
};

// `range` in the unit of the signal.
std::shared_ptr<VisualizationSignal> makeVisualizationSignal(double range);

}  // namespace api
