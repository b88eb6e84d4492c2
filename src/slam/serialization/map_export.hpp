#pragma once

#include <string>

namespace slam {

class Map;

// Text formats of the merged point cloud; the values are the engine's mode numbers.
enum class PointCloudFormat { PCD = 0, CSV = 1, PLY = 2 };

// Writes the point clouds of all key frames, in ascending key-frame id and stored point order,
// moved into the map frame by each key frame's `pose`, as one text file: PCD (ASCII), CSV or PLY
// (ASCII). Without a key frame that has points, the positions of the map points instead. CSV takes
// its colour and normal columns from the first key frame with points, PLY from any; PCD has
// colours when any has them and never normals. A point whose cloud lacks a column of the file
// writes zeros there. A file that cannot be opened or written fully is reported as one line,
// "Quillmere ERROR: failed to write map: " and the path (or "failed to open <path> for writing"),
// and the result is false. A cloud whose normal or colour count is neither 0 nor its point count
// is a bug (assertion).
bool exportPointCloud(const Map& map, const std::string& path, PointCloudFormat format);

// Saves `map` under `path` (not empty), chosen by its ending (compared case-sensitively): ".csv",
// ".ply" and ".pcd" export the point cloud in that format; "<base>._" exports <base>.pcd and writes
// the binary map without point clouds to <base>.bin; any other name gets the binary map with point
// clouds. Failures are reported as by exportPointCloud; both files of the "._" case are attempted.
// False when anything failed.
bool saveMap(const Map& map, const std::string& path);

}  // namespace slam
