#pragma once

#include "api/camera_calibration.hpp"

#include <Eigen/Core>

#include <iosfwd>
#include <vector>

namespace odometry {
struct ParameterHeader;
struct TrackerCameraParameters;
}  // namespace odometry

namespace api {

// Reads a calibration document (`calibration.json`) from `stream`, on the thread that builds the
// session:
//  - empties `cameras` and appends one api::CameraCalibration per entry of `cameras`, in order
//    (none when `cameras` is absent, null or empty);
//  - appends one entry per element of `lidars` to the lidar list of `header`;
//  - sets `imuToOutput` of `header` (identity when absent) and, when present, `imuToGnss`;
//  - sets `fisheyeCamera` of `tracker` when camera 0 or 1 is "kannala-brandt4",
//    "kannala-brandt18" or "omnidir".
// Keys it does not know are ignored. A document the session cannot use throws
// std::runtime_error with the message naming the field and the camera or lidar: malformed JSON,
// a camera without `imuToCamera` or `model`, a matrix that is not 4 rows of 4 numbers, an
// `imuToGnss` that is not 3 numbers, a lidar without `imuToLidar` or `model`, an unknown lidar
// model, or two lidars of one model. Values of the wrong JSON type throw the JSON library's
// type errors. Whatever was read before an error stays where it was written.
void parseCalibrationJson(
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>& cameras,
    odometry::ParameterHeader& header,
    odometry::TrackerCameraParameters& tracker,
    std::istream& stream);

}  // namespace api
