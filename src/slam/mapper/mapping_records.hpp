#pragma once

#include <memory>

namespace denserec {
struct Mesh;
}

namespace quillmere {
namespace mapping {
class Mesh;
class PointCloud;
}  // namespace mapping
}  // namespace quillmere

namespace tracker {
struct PointCloud;
}

namespace slam {

// The public view of a key frame's point cloud. It shares `cloud` and reads its arrays in place;
// only getRGB24Data builds a byte array (once, under a lock), since the colours may be grey or
// laid out otherwise than three bytes a point. `cloud` must not be null and must not change
// while the view lives.
std::shared_ptr<const quillmere::mapping::PointCloud> createMappingPointCloud(
    std::shared_ptr<const tracker::PointCloud> cloud);

// The public view of a dense mesh, sharing and reading `mesh` in place. `mesh` must not be null
// and must not change while the view lives.
std::shared_ptr<const quillmere::mapping::Mesh> createMappingMesh(
    std::shared_ptr<const denserec::Mesh> mesh);

}  // namespace slam
