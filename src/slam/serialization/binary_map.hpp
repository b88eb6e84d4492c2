#pragma once

#include "util/rigid_pose.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace slam {

class Map;

// The binary map file: a flat dump of a SLAM map in machine byte order, without padding, in five
// sections (version, descriptor table, map points, cameras, key frames). Its only header is the
// engine version; files do not load across versions. Not carried: landmarks and their
// observations, the pending key frame and map points, key-frame frame numbers, link weights (a
// loaded link has weight 1), descriptor bytes past the first 32 (a loaded map has 32-byte
// descriptors) and the descriptor field between viewing direction and scale (loaded as 0).
// Neither function keeps state; each call uses its map from one thread.

// The version string a file must carry.
constexpr const char* kMapFileVersion = "1.22.1";

// Camera ids below this are moved up by it when a file is read (in the camera section and in the
// key points), so a map saved from a loaded map loads with the same ids again. The writer warns
// about ids from half of it up, which a load would make collide with shifted ones.
constexpr std::int32_t kLoadedCameraIdOffset = 1000000;

// Writes `map` to `stream` (opened in binary mode). Without `includePointClouds` every key frame
// is written with empty point cloud. Observations of map points that are still pending are left
// out, as those map points are. True when the stream is still good after the last byte; the
// caller reports failures. A camera without model, an observation of a map point the map lacks,
// or a cloud whose normal or colour count is neither 0 nor its point count is a bug (assertion).
bool writeBinaryMap(const Map& map, std::ostream& stream, bool includePointClouds);

// Replaces the contents of `map` by the map file held in the `size` bytes at `data`. On failure
// the map is left empty and `error` holds the message: "Binary map version (<file's>) must be the
// same as the SDK version (1.22.1)" for another version, else "failed to read map from <source>"
// for a short or damaged file (counts beyond the bytes left, a version length outside 1 to 64,
// duplicate descriptor indices, map points, key frames or observations, a key-frame or map-point
// id outside 1 to 2^31 - 2, a reference to a descriptor, map point, camera or key frame the file
// lacks, a predecessor with an id not below its key frame's or not stored before it, a VIO
// constraint without predecessor, a link of a key frame to itself, an observation without key
// points, a negative camera id, a bad camera model, a non-finite time, position, pose or camera
// parameter, normal or colour counts other than 0 and the point count). Counts of 0 or less
// stand for no entries. Two cameras that are one once shifted (3 and 1000003: a map saved from a
// loaded one) are one camera, the later record's. Allocates no more than the bytes can fill.
bool readBinaryMap(const std::uint8_t* data,
                   std::size_t size,
                   const std::string& source,
                   Map& map,
                   std::string& error);

// Reads the map file at `path` into `map`. Throws std::runtime_error "failed to open <path> for
// reading" or the message of the reader above (with `path` as source), leaving `map` empty.
void readBinaryMap(Map& map, const std::string& path);

// The pose stored as 16 doubles at `bytes`: a 4x4 transform, column-major. Position from the last
// column, orientation from the rotation block, normalised (so it may come back with the other
// sign); the last row is not read.
util::RigidPose readPose(const std::uint8_t* bytes);

}  // namespace slam
