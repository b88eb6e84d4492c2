#include "api/internal_api.hpp"
#include "replay/replay.hpp"
#include "replay/replay_builder_data.hpp"
#include "util/diagnostics.hpp"

#include <utility>

// Kept apart from the engine: it ties a replay to the engine's own session, and so to the whole
// odometry, which whoever builds a replay over another session does not link.

namespace quillmere {

Replay::Builder Replay::builder(const std::string& dataFolder, Vio::Builder vioBuilder) {
  auto data = std::make_shared<replay::ReplayBuilderData>(dataFolder, std::move(vioBuilder));
  data->sessionFactory = [](Vio::Builder& builder) {
    std::unique_ptr<Vio> vio = builder.build();
    auto* internal = dynamic_cast<api::InternalAPI*>(vio.get());
    QUILLMERE_CHECK(internal != nullptr);
    vio.release();
    return std::unique_ptr<api::InternalAPI>(internal);
  };
  return Builder(std::move(data));
}

}  // namespace quillmere
