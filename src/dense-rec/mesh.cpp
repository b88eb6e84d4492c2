/*
 * Turns a triangle mesh held as parallel arrays into Wavefront OBJ text with a material file and
 * PNG textures, and gathers single triangles from the same arrays. saveObj runs its checks first,
 * then writes materials and images, then positions, normals and texture coordinates, and last the
 * faces, one texture group after another in the order facesByTexture works out. Text goes through
 * TextFile, which collects lines in memory and reports a failed open or write only when it is
 * closed. Failed checks throw, while trouble with the file system or an image is printed and the
 * call returns normally.
 */
#include "dense-rec/mesh.hpp"

#include "util/diagnostics.hpp"
#include "util/file_system.hpp"

#include <Eigen/Geometry>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace denserec {

namespace {

// Output is gathered in memory and handed to the stream in blocks of this size.
constexpr std::size_t kWriteBlockBytes = 1 << 20;
// Significant digits of written numbers: what a default-formatted stream prints.
constexpr int kNumberPrecision = 6;

// A file written line by line with numbers formatted without the stream's per-call overhead.
class TextFile {
 public:
  explicit TextFile(const std::string& path) : path_(path), stream_(path, std::ios::binary) {
    // The size is tested only at line ends, so the buffer can pass the block size by up to one
    // line; the extra 256 bytes let ordinary lines do so without a reallocation.
    buffer_.reserve(kWriteBlockBytes + 256);
  }

  void text(const char* text) { buffer_ += text; }
  void text(const std::string& text) { buffer_ += text; }

  // As a stream with default formatting prints it: six significant digits, "%g" style.
  void number(double value) {
    // Six digits with sign, point and exponent, as in -1.23457e-308, take 13 characters, so the
    // conversion cannot run out of room and its error code needs no test. 1234.5678 comes out as
    // 1234.57.
    char digits[32];
    const auto result = std::to_chars(
        digits, digits + sizeof(digits), value, std::chars_format::general, kNumberPrecision);
    buffer_.append(digits, result.ptr);
  }

  void number(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 characters suffice.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    buffer_.append(digits, result.ptr);
  }

  // One line per element: `tag`, then each component after a blank.
  template <typename Vector>
  void lines(const char* tag, const std::vector<Vector>& elements) {
    for (const Vector& element : elements) {
      text(tag);
      for (int i = 0; i < element.size(); ++i) {
        text(" ");
        number(static_cast<double>(element[i]));
      }
      endLine();
    }
  }

  void endLine() {
    buffer_ += '\n';
    if (buffer_.size() >= kWriteBlockBytes) flush();
  }

  // Writes what is left and closes; a file that could not be opened or fully written is
  // reported as one line.
  void close() {
    // Must be called for each file, since no destructor writes out the buffer. The state is tested
    // after closing because the stream may hold back data until then; a failed open or an earlier
    // failed write has left its error flag set, so one test covers all three.
    flush();
    stream_.close();
    if (stream_.fail()) util::warn("could not write %s\n", path_.c_str());
  }

 private:
  void flush() {
    // The buffer is emptied even when the file never opened, so memory stays bounded while the
    // caller goes on producing lines.
    if (stream_.is_open()) stream_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  std::string path_;
  std::ofstream stream_;
  std::string buffer_;
};

// A caller's path or a camera's image format may cause these, so they never end the process.
void printError(const char* message, const std::string& name) {
  std::fprintf(stderr, "Quillmere ERROR: %s%s\n", message, name.c_str());
}

// PNG keeps RGB order and big-endian 16-bit samples, unlike OpenCV images.
void writePng(const cv::Mat& texture, const std::string& path) {
  // The sample loop and the encoder read the pixels as one unbroken run, so an image with gaps
  // between its rows is first copied into a compact one.
  const cv::Mat image = texture.isContinuous() ? texture : texture.clone();
  cv::Mat converted;
  LodePNGColorType colorType;
  unsigned bitDepth = 8;
  switch (image.type()) {
    case CV_8UC1:
      converted = image;
      colorType = LCT_GREY;
      break;
    case CV_16UC1: {
      // Same type as the input, so there are two bytes per sample. Writing them singly, high byte
      // first, gives the same file on any host: 0x1234 becomes 0x12, 0x34.
      converted.create(image.rows, image.cols, CV_16UC1);
      const auto* in = image.ptr<std::uint16_t>();
      auto* out = converted.ptr<std::uint8_t>();
      for (std::size_t i = 0; i < image.total(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(in[i] & 0xff);
      }
      colorType = LCT_GREY;
      bitDepth = 16;
      break;
    }
    case CV_8UC3:
      cv::cvtColor(image, converted, cv::COLOR_BGR2RGB);
      colorType = LCT_RGB;
      break;
    case CV_8UC4:
      cv::cvtColor(image, converted, cv::COLOR_BGRA2RGBA);
      colorType = LCT_RGBA;
      break;
    default:
      // Returning here also keeps colorType from being read without a value.
      printError("unsupported image type: ", path);
      return;
  }
  const unsigned result = lodepng_encode_file(path.c_str(),
                                              converted.ptr<std::uint8_t>(),
                                              static_cast<unsigned>(converted.cols),
                                              static_cast<unsigned>(converted.rows),
                                              colorType,
                                              bitDepth);
  if (result != 0) printError("Failed to save image ", path + ".");
}

// Size 0 means the attribute is absent and passes. A longer array passes too, as the face loop
// reads just the first faceCount entries; 3 entries for 5 faces throw.
void checkPerFaceArray(std::size_t size, std::size_t faceCount, const char* name) {
  if (size != 0 && size < faceCount) {
    throw std::out_of_range("Mesh: " + std::string(name) + " holds " + std::to_string(size) +
                            " entries for " + std::to_string(faceCount) + " faces");
  }
}

// The faces in writing order: grouped by texture index, ascending within a group, as `groupEnds`
// (one end offset per group).
std::vector<std::uint32_t> facesByTexture(const Mesh& mesh, std::vector<std::size_t>& groupEnds) {
  const std::size_t faceCount = mesh.faces.size();
  std::vector<std::uint32_t> order(faceCount);
  if (mesh.textures.empty()) {
    for (std::size_t i = 0; i < faceCount; ++i) order[i] = static_cast<std::uint32_t>(i);
    // A single group holding all faces lets saveObj run the same loop with or without textures.
    groupEnds.assign(1, faceCount);
    return order;
  }
  // A counting sort: faces are counted one slot above their texture, so the running sum turns
  // counts into group starts. Textures {1, 0, 1} of 2 give counts {0, 1, 2}, starts {0, 1, 3},
  // ends {1, 3} and order {1, 0, 2}. The texture numbers index the table unchecked and must be in
  // range.
  std::vector<std::size_t> starts(mesh.textures.size() + 1, 0);
  for (std::size_t i = 0; i < faceCount; ++i) ++starts[mesh.faceTextures[i] + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  // The ends have to be copied before the next loop, which advances each start as it places faces.
  groupEnds.assign(starts.begin() + 1, starts.end());
  for (std::size_t i = 0; i < faceCount; ++i) {
    order[starts[mesh.faceTextures[i]]++] = static_cast<std::uint32_t>(i);
  }
  return order;
}

}  // namespace

void Mesh::clear() {
  vertices.clear();
  normals.clear();
  texCoords.clear();
  colors.clear();
  faces.clear();
  faceNormals.clear();
  faceColors.clear();
  faceTexCoords.clear();
  faceCertainties.clear();
  faceTextures.clear();
  textures.clear();
}

bool Mesh::empty() const {
  return vertices.empty();
}

Mesh::Triangle Mesh::getTriangle(std::size_t face, bool flatNormals) const {
  Triangle triangle;
  const Face& corners = faces.at(face);
  for (int i = 0; i < 3; ++i) {
    triangle.positions[i] = vertices.at(corners[i]);
    // Absence is judged by the per-face index array, not by the value array. The stored normal is
    // looked up even when a flat one replaces it below, so a bad normal index throws either way.
    triangle.normals[i] =
        faceNormals.empty() ? Eigen::Vector3f::Zero() : normals.at(faceNormals.at(face)[i]);
    triangle.colors[i] =
        faceColors.empty() ? Eigen::Vector3f::Zero() : colors.getColor(faceColors.at(face)[i]);
    triangle.texCoords[i] =
        faceTexCoords.empty() ? Eigen::Vector2f::Zero() : texCoords.at(faceTexCoords.at(face)[i]);
  }
  if (flatNormals && !faceNormals.empty()) {
    Eigen::Vector3f normal = (triangle.positions[1] - triangle.positions[0])
                                 .cross(triangle.positions[2] - triangle.positions[0]);
    if (normal.squaredNorm() > 0) normal.normalize();
    triangle.normals.fill(normal);
  }
  triangle.certainty = faceCertainties.empty() ? 1.0f : faceCertainties.at(face);
  triangle.texture = faceTextures.empty() ? -1 : faceTextures.at(face);
  return triangle;
}

void Mesh::saveObj(const std::string& path) const {
  checkPerFaceArray(faceNormals.size(), faces.size(), "faceNormals");
  checkPerFaceArray(faceTexCoords.size(), faces.size(), "faceTexCoords");
  if (!textures.empty()) {
    checkPerFaceArray(faceTextures.empty() ? 1 : faceTextures.size(), faces.size(), "faceTextures");
    // facesByTexture uses these numbers as table indices, so a bad one has to stop the call here.
    // With 2 textures, 0 and 1 pass while -1 and 2 throw.
    for (std::int32_t texture : faceTextures) {
      if (texture < 0 || static_cast<std::size_t>(texture) >= textures.size()) {
        throw std::out_of_range("Mesh: face texture " + std::to_string(texture) + " of " +
                                std::to_string(textures.size()) + " textures");
      }
    }
  }

  // "out/scan.v2.obj" splits into "out/", "scan.v2.obj" and "scan.v2". The extension is sought in
  // the file name alone, so a dot in a directory name does no harm, and a name without a dot is
  // kept whole.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string fileName = path.substr(directory.size());
  const std::string baseName = fileName.substr(0, fileName.rfind('.'));
  if (!directory.empty() && !util::directoryExists(directory) &&
      !util::createDirectories(directory)) {
    printError("Could not create directory: ", directory);
    return;
  }

  TextFile obj(path);
  if (!textures.empty()) {
    const std::string materialName = baseName + ".mtl";
    TextFile material(directory + materialName);
    obj.text("mtllib " + materialName);
    obj.endLine();
    for (std::size_t k = 0; k < textures.size(); ++k) {
      // Skipping leaves a gap in the numbering instead of shifting it, because the usemtl lines
      // name materials by their position in textures.
      if (textures[k].empty()) continue;
      const std::string index = std::to_string(k);
      const std::string pngName = baseName + "_" + index + ".png";
      material.text("newmtl texture" + index +
                    "\n"
                    "Ka 1.000 1.000 1.000\n"
                    "Kd 1.000000 1.000000 1.000000\n"
                    "Tr 1.000000\n"
                    "illum 1\n"
                    "Ns 0.000000\n"
                    "map_Kd " +
                    pngName);
      material.endLine();
      writePng(textures[k], directory + pngName);
    }
    material.close();
  }

  obj.lines("v", vertices);
  obj.lines("vn", normals);
  obj.lines("vt", texCoords);

  // OBJ indices are 1-based; the sums wrap in 32 bits as the indices are stored.
  const auto oneBased = [](std::uint32_t index) { return std::uint64_t{index + 1u}; };
  const bool withTexCoords = !faceTexCoords.empty();
  const bool withNormals = !faceNormals.empty();
  std::vector<std::size_t> groupEnds;
  const std::vector<std::uint32_t> order = facesByTexture(*this, groupEnds);
  // Runs on across the groups, since groupEnds holds offsets into the whole order. A group without
  // faces has the same end as the one before and writes no face lines.
  std::size_t next = 0;
  for (std::size_t k = 0; k < groupEnds.size(); ++k) {
    if (!textures.empty()) {
      obj.text("usemtl texture" + std::to_string(k));
      obj.endLine();
    }
    for (; next < groupEnds[k]; ++next) {
      const std::uint32_t face = order[next];
      obj.text("f");
      for (int i = 0; i < 3; ++i) {
        obj.text(" ");
        obj.number(oneBased(faces[face][i]));
        if (!withTexCoords && !withNormals) continue;
        obj.text("/");
        // For position 0, texture coordinate 4 and normal 7 the corner reads 1/5/8; without
        // texture coordinates 1//8, where the empty field keeps the normal in third place; without
        // normals 1/5.
        if (withTexCoords) obj.number(oneBased(faceTexCoords[face][i]));
        if (withNormals) {
          obj.text("/");
          obj.number(oneBased(faceNormals[face][i]));
        }
      }
      obj.endLine();
    }
  }
  obj.close();
}

}  // namespace denserec
