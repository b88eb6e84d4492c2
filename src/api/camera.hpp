#pragma once

#include "api/types.hpp"

#include <memory>

namespace tracker {
class Camera;
}

namespace api {

// The public camera over a calibrated camera model, whose operations it forwards. The session
// makes one per camera index; `model` must not be null.
std::unique_ptr<quillmere::Camera> createCamera(std::shared_ptr<const tracker::Camera> model);

}  // namespace api
