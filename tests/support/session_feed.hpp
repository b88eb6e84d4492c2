#pragma once

#include "util/bitmap.hpp"

namespace quillmere {
class Vio;
}

namespace sim {
class Simulator;
}

namespace support {

// Feeds the simulator's IMU samples and stereo frames to a session in time order, each frame
// after the IMU sample of its own time, as a device driver would. Frames go in `format`: GRAY as
// rendered, or RGB with the grey value in every channel (a colour camera's road through the
// session). Images are rendered ahead on `renderThreads` threads; what the session receives does
// not depend on their number.
void feedSession(const sim::Simulator& simulator,
                 quillmere::Vio& vio,
                 quillmere::ColorFormat format = quillmere::ColorFormat::GRAY,
                 int renderThreads = 1);

}  // namespace support
