#pragma once

#include "dense-rec/mesh.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// Reading back what the mesh export writes, for tests and benchmarks that judge a saved mesh.

namespace support {

// The vertices and faces of an OBJ file; texture and normal indices are not read.
inline denserec::Mesh readObjGeometry(const std::string& path) {
  denserec::Mesh mesh;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "v") {
      Eigen::Vector3f vertex;
      words >> vertex.x() >> vertex.y() >> vertex.z();
      mesh.vertices.push_back(vertex);
    } else if (kind == "f") {
      denserec::Mesh::Face face;
      for (std::uint32_t& index : face) {
        std::string corner;
        words >> corner;
        index = static_cast<std::uint32_t>(std::stoul(corner) - 1);  // up to the first '/'
      }
      mesh.faces.push_back(face);
    }
  }
  return mesh;
}

}  // namespace support
