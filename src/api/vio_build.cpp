// Vio::Builder::build alone: the one place that names the engine's back end and SLAM engine, so
// that code which drives the session with another back end (api::buildSession) does not link
// them.
#include "api/builder_data.hpp"
#include "odometry/back_end.hpp"
#include "slam/slam.hpp"

#include <utility>

namespace quillmere {

std::unique_ptr<Vio> Vio::Builder::build() {
  return api::buildSession(api::builderData(*this), [](api::OutputProcessor& outputProcessor) {
    // Every back end, also one that replaces a failed one, gets a SLAM engine and map of its own.
    odometry::SlamFactory slam = [processor = &outputProcessor](const odometry::Parameters& p) {
      return slam::Slam::create(p, processor);
    };
    odometry::VioPipeline::BackEndFactory engine;
    engine.create = [slam = std::move(slam)](const odometry::Parameters& parameters) {
      return odometry::createBackEnd(parameters, slam);
    };
    engine.createFrom = &odometry::createBackEndFrom;
    return engine;
  });
}

}  // namespace quillmere
