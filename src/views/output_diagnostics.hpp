#pragma once

#include "api/types.hpp"

#include <memory>

namespace api {

struct FrameVisualizationData;

// What the session's outputs carry for the views besides the public record; the session's output
// type derives from it. Outputs made elsewhere carry none, and the views draw them without it.
struct OutputDiagnostics {
  virtual ~OutputDiagnostics();

  // The IMU bias means.
  quillmere::Vector3d gyroscopeAdditiveMean;
  quillmere::Vector3d accelerometerAdditiveMean;
  quillmere::Vector3d accelerometerTransformMean;
  // The diagnostics of the frame behind the output; null when none were made.
  std::shared_ptr<FrameVisualizationData> frameVisualization;
};

// The diagnostics of `output`; null for an output the session did not make.
const OutputDiagnostics* diagnosticsOf(const quillmere::VioOutput& output);

}  // namespace api
