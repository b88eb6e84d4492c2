#pragma once

#include "slam/apriltag_landmarks.hpp"

#include <string>
#include <vector>

namespace odometry {
struct SlamLandmarkParameters;
struct SlamMapParameters;
}  // namespace odometry

namespace slam {

// Reads the AprilTag description file at `path`, a JSON array of objects with "id" (number;
// fractions truncate, true and false count as 1 and 0), "size" (number, as float), "family"
// (string) and "tagToWorld" (4 rows of 4 numbers, the transform from tag to world), and appends
// one description per element to `descriptions`, in file order. Other keys are ignored. Throws
// std::runtime_error, appending nothing, for a file it cannot open ("Cannot open file: PATH"),
// an element without "tagToWorld" ("Json has no key: tagToWorld"), an id defined twice ("AprilTag
// with id=ID is defined multiple times in PATH"), a tagToWorld whose rotation block R has
// |det R - 1| or |R Rᵀ - I| (Frobenius) above 0.001, a non-finite entry or a last row other
// than exactly (0, 0, 0, 1) ("AprilTag with id=ID has invalid invalid tagToWorld transformation
// matrix!"), an id outside the 32-bit range, a "size" that is not above 0 ("AprilTag with
// id=ID has "size" VALUE in PATH; it must be above 0"), and for text that is no such array (the
// message gives the byte where JSON syntax fails, never the file's bytes).
void readAprilTagJson(std::vector<AprilTagDescription>& descriptions, const std::string& path);

// The tags the session's SLAM detects: with `useSlam` and `aprilTagEnabled`, those of
// `aprilTagPath` (none when it is empty), checked against the other AprilTag keys with
// checkAprilTagConfiguration; otherwise none, unchecked. Throws std::runtime_error as those two
// do. Called while the session is built.
std::vector<AprilTagDescription> loadAprilTagDescriptions(
    const odometry::SlamMapParameters& map, const odometry::SlamLandmarkParameters& landmarks);

}  // namespace slam
