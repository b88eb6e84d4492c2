#pragma once

#include "api/types.hpp"

#include <memory>

namespace tracker {
class Camera;
}

namespace api {

// The public camera over a calibrated camera model, whose operations it forwards. The session
// makes one per camera index, the mapper one per camera of its records; `model` must not be null.
// Beside the models rather than in the session, so that the mapper below the session can make
// them too. Also defines quillmere::Camera::buildPinhole.
std::unique_ptr<quillmere::Camera> createCamera(std::shared_ptr<const tracker::Camera> model);

}  // namespace api
