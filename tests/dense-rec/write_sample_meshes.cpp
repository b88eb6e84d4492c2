// Writes the meshes that mesh_export_test.py reads back with independent readers:
//   <folder>/textured/cube.obj  a unit cube with normals, texture coordinates and one texture of
//                               each kind (grey, 16-bit grey, BGR, BGRA) after an empty texture 0
//   <folder>/plain.obj          the same cube with normals only
//   <folder>/reconstructed/sphere.obj
//                               the textured mesh of a sphere of radius 0.5 around (0, 0, 1),
//                               saved by the background reconstruction when it is destroyed
// Texture pixel values follow the pattern the Python side recomputes.
#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/async_reconstruction.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Sample value of (row, column, channel) in stored channel order.
int pattern8(int row, int column, int channel) {
  return (row * 50 + column * 20 + channel * 7 + 1) % 256;
}

int pattern16(int row, int column) {
  return 0x1234 + row * 0x0101 + column * 0x1111;
}

cv::Mat texture8(int rows, int columns, int channels) {
  cv::Mat image(rows, columns, CV_8UC(channels));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      for (int ch = 0; ch < channels; ++ch) {
        image.ptr<std::uint8_t>(r)[c * channels + ch] =
            static_cast<std::uint8_t>(pattern8(r, c, ch));
      }
    }
  }
  return image;
}

denserec::Mesh cube() {
  denserec::Mesh mesh;
  for (int corner = 0; corner < 8; ++corner) {
    mesh.vertices.emplace_back(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
  }
  // Two outward triangles per face, faces in the order -x, +x, -y, +y, -z, +z.
  mesh.faces = {{0, 4, 6},
                {0, 6, 2},
                {1, 3, 7},
                {1, 7, 5},
                {0, 1, 5},
                {0, 5, 4},
                {2, 6, 7},
                {2, 7, 3},
                {0, 2, 3},
                {0, 3, 1},
                {4, 5, 7},
                {4, 7, 6}};
  mesh.normals = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (std::uint32_t f = 0; f < 12; ++f) mesh.faceNormals.push_back({f / 2, f / 2, f / 2});
  return mesh;
}

// Twelve views around the sphere, handed over as the SLAM core does with each new key frame.
void reconstructSphere(const std::string& path) {
  odometry::SlamReconstructionParameters parameters;
  parameters.recEnabled = true;
  parameters.recTexturize = true;
  parameters.recTexMaxSize = 1024;
  parameters.recMinCertainty = 0.0f;
  parameters.recMeshSavePath = path;
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  denserec_test::ViewSettings settings;
  settings.stride = 2;
  const auto camera = denserec_test::pinholeCamera(settings);
  const auto reconstruction = denserec::AsyncReconstruction::create(parameters);
  std::vector<quillmere::mapping::KeyFrame> keyFrames;
  for (int k = 0; k < 12; ++k) {
    const double azimuth = 2.0 * M_PI * k / 6;
    const double elevation = k < 6 ? 0.5 : -0.5;
    const Eigen::Vector3d position =
        Eigen::Vector3d(0, 0, 1) + 1.6 * Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth),
                                                         std::cos(elevation) * std::sin(azimuth),
                                                         std::sin(elevation));
    const Eigen::Isometry3d pose =
        denserec_test::lookAt(position, {0, 0, 1}, Eigen::Vector3d::UnitZ());
    keyFrames.push_back(denserec_test::renderKeyFrame(*sphere, k + 1, pose, camera, settings));
    denserec::handleMapperOutput(
        *reconstruction, parameters, denserec_test::mapperOutput(keyFrames, k == 11));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const denserec::Mesh plain = cube();
  plain.saveObj(folder + "/plain.obj");

  denserec::Mesh textured = cube();
  textured.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int f = 0; f < 12; ++f) {
    textured.faceTexCoords.push_back(f % 2 == 0 ? denserec::Mesh::Face{0, 1, 2}
                                                : denserec::Mesh::Face{0, 2, 3});
    textured.faceTextures.push_back(1 + f % 4);
  }
  cv::Mat grey16(2, 4, CV_16UC1);
  for (int r = 0; r < grey16.rows; ++r) {
    for (int c = 0; c < grey16.cols; ++c) {
      grey16.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(pattern16(r, c));
    }
  }
  textured.textures = {cv::Mat(), texture8(3, 5, 1), grey16, texture8(2, 3, 3), texture8(3, 2, 4)};
  textured.saveObj(folder + "/textured/cube.obj");
  reconstructSphere(folder + "/reconstructed/sphere.obj");
  return 0;
}
