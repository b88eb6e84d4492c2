// Vio::Builder::build alone: the one place that names the engine's back end, so that code which
// drives the session with another back end (api::buildSession) does not link the engine's.
#include "api/builder_data.hpp"
#include "odometry/back_end.hpp"

#include <utility>

namespace quillmere {

std::unique_ptr<Vio> Vio::Builder::build() {
  odometry::VioPipeline::BackEndFactory engine;
  // The back end names the output processor by a type the session API does not expose, so the
  // session cannot hand over its own: the back end gets none.
  engine.create = [](const odometry::Parameters& parameters) {
    return odometry::createBackEnd(parameters, nullptr);
  };
  engine.createFrom = &odometry::createBackEndFrom;
  return api::buildSession(api::builderData(*this), std::move(engine));
}

}  // namespace quillmere
