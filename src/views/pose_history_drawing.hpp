#pragma once

namespace cv {
class Mat;
}

namespace quillmere {
class VioOutput;
}

namespace api {

class PoseTrackStore;

// Draws the pose view into `target` (8-bit, 3 or 4 channels, any size): an overview of the x-y
// plane over every visible track in the top half, and two close-ups that follow the current
// position (x-y left, x-z right) in the bottom third, with the newest output's trail, pose,
// uncertainty and points, a scale bar per view, and bars of the IMU bias estimates at the left.
// Reference tracks are aligned to this session's track (or, with GNSS, to a GNSS track) on copies
// once it has moved more than 1 m or lasted more than 5 s. `wideLines` draws the tracks 2 pixels
// wide.
//
// Reads copies of the store's tracks and styles and writes the styles back (seen flags, the
// aligned flag). With an empty OUR track nothing is drawn and nothing written. `newest` may be
// null; what only the output has (its trail, pose, points and bias bars) is then left out.
// Throws std::out_of_range when the store lacks the OUR track or a track lacks its style.
void drawPoseHistory(cv::Mat& target,
                     const quillmere::VioOutput* newest,
                     PoseTrackStore& store,
                     bool wideLines);

}  // namespace api
