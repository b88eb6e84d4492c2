/*
 * Finds an output's view diagnostics by a run-time cross-cast, null when it has none.
 */
#include "views/output_diagnostics.hpp"

#include "tracker/frame_visualization_data.hpp"

namespace api {

OutputDiagnostics::~OutputDiagnostics() = default;

const OutputDiagnostics* diagnosticsOf(const quillmere::VioOutput& output) {
  return dynamic_cast<const OutputDiagnostics*>(&output);
}

}  // namespace api
