/*
 * Saves a map to disk, as a binary map or as a text point cloud, with the path's ending choosing
 * the route. Both routes open the file, let a writer fill it through a block buffer, close it, and
 * turn a failure into one line on stderr and a false result. The text route moves each key frame's
 * points into map coordinates and falls back to the map point positions when no key frame has
 * points. PLY and PCD state the point count in their header, so they walk the key frames once to
 * count and again to write, and the map must not change in between.
 */
#include "slam/serialization/map_export.hpp"

#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "slam/serialization/output_buffer.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace slam {

namespace {

// The map is saved while the session shuts down: a failure is reported and the shut-down goes
// on, so the session's other outputs are not lost with it.
void reportOpenFailure(const std::string& path) {
  std::fprintf(stderr,
               "Quillmere ERROR: failed to write map: failed to open %s for writing\n",
               path.c_str());
}

void reportWriteFailure(const std::string& path) {
  std::fprintf(stderr, "Quillmere ERROR: failed to write map: %s\n", path.c_str());
}

bool endsWith(const std::string& text, const char* ending) {
  const std::size_t n = std::strlen(ending);
  // The length test comes first because text.size() - n would wrap around for a shorter text. For
  // "map.csv" and ".csv" the comparison starts at 7 - 4 = 3.
  return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

// Numbers as printf's %g, %.4f and %.18e write them.
class TextWriter {
 public:
  explicit TextWriter(std::ostream& stream) : out_(stream) {}

  void text(const char* text) { out_.text(text); }
  void character(char c) { out_.character(c); }
  // Six significant digits, so 1234567 comes out as 1.23457e+06.
  void general(double value) { number(value, std::chars_format::general, 6); }
  void fixed4(double value) { number(value, std::chars_format::fixed, 4); }
  void scientific18(double value) { number(value, std::chars_format::scientific, 18); }

  void integer(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 characters suffice; to_chars adds no
    // terminator, hence the length from result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out_.bytes(digits, result.ptr - digits);
  }

  void flush() { out_.flush(); }
  bool good() const { return out_.good(); }

 private:
  void number(double value, std::chars_format format, int precision) {
    // %.18e of the smallest normal float needs 25 characters; %.4f of a double at most 316.
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value, format, precision);
    out_.bytes(digits, result.ptr - digits);
  }

  OutputBuffer out_;
};

// Which optional columns a file has, or a cloud carries.
struct Columns {
  bool colors = false;
  bool normals = false;
};

// A key frame's cloud in map coordinates, one point at a time.
class MovedCloud {
 public:
  // Requires takesPart(keyFrame), since the cloud pointer is dereferenced at once. The cloud is
  // held by reference, so the key frame must outlive this object.
  explicit MovedCloud(const KeyFrame& keyFrame) : cloud_(*keyFrame.pointCloud) {
    // Normalised first, as a quaternion whose length is not 1 would give a matrix that distorts
    // the points.
    const Eigen::Quaterniond orientation = keyFrame.pose.orientation.normalized();
    rotation_ = orientation.toRotationMatrix();
    rotationF_ = orientation.cast<float>().toRotationMatrix();
    translation_ = keyFrame.pose.position;
    // With matching counts, normal(i) and color(i) can use the point's own index without a range
    // test.
    QUILLMERE_CHECK(cloud_.normals.empty() || cloud_.normals.size() == cloud_.points.size());
    QUILLMERE_CHECK(cloud_.colors.isEmpty() || cloud_.colors.count() == cloud_.points.size());
  }

  static bool takesPart(const KeyFrame& keyFrame) {
    return keyFrame.pointCloud != nullptr && !keyFrame.pointCloud->points.empty();
  }

  std::size_t size() const { return cloud_.points.size(); }
  Columns columns() const { return {!cloud_.colors.isEmpty(), !cloud_.normals.empty()}; }

  Eigen::Vector3d point(std::size_t i) const {
    // Rotates before translating: with a quarter turn about z and a translation of (10, 0, 0), the
    // point (1, 0, 0) becomes (0, 1, 0) and then (10, 1, 0). The stored floats are widened first
    // so that a large translation does not cost digits.
    return rotation_ * cloud_.points[i].cast<double>() + translation_;
  }
  Eigen::Vector3f normal(std::size_t i) const {
    if (cloud_.normals.empty()) return Eigen::Vector3f::Zero();
    // Normals are directions, so they are rotated but not translated.
    return rotationF_ * cloud_.normals[i];
  }
  std::array<std::uint8_t, 3> color(std::size_t i) const {
    return cloud_.colors.isEmpty() ? std::array<std::uint8_t, 3>{0, 0, 0}
                                   : cloud_.colors.colorAt(i);
  }

 private:
  const tracker::PointCloud& cloud_;
  Eigen::Matrix3d rotation_;
  Eigen::Matrix3f rotationF_;
  Eigen::Vector3d translation_;
};

// Each write method produces a complete file, header included, so an exporter serves for one of
// them.
class CloudExporter {
 public:
  CloudExporter(const Map& map, std::ostream& stream) : map_(map), out_(stream) {}

  bool writeCsv() {
    const KeyFrame* first = nullptr;
    for (const auto& entry : map_.keyFrames()) {
      if (MovedCloud::takesPart(entry.second)) {
        first = &entry.second;
        break;
      }
    }
    if (first == nullptr) {
      out_.text("x,y,z\n");
      for (const auto& entry : map_.mapPoints()) {
        csvValues(entry.second.position, false);
        out_.character('\n');
      }
      out_.flush();
      return out_.good();
    }
    // These columns hold for the whole file. If the first cloud has only colours, the normals of
    // later clouds are left out, and a later cloud without colours writes 0,0,0.
    const Columns columns = MovedCloud(*first).columns();
    out_.text("x,y,z");
    if (columns.colors) out_.text(",r,g,b");
    if (columns.normals) out_.text(",nx,ny,nz");
    out_.character('\n');
    return writeKeyFramePoints([&](const MovedCloud& cloud, std::size_t i) {
      csvValues(cloud.point(i), false);
      if (columns.colors) {
        for (const std::uint8_t c : cloud.color(i)) {
          out_.character(',');
          out_.integer(c);
        }
      }
      // The leading comma separates the normal from the value before it; the position opens the
      // line and has none.
      if (columns.normals) csvValues(cloud.normal(i).cast<double>(), true);
    });
  }

  bool writePly() {
    // Counted before anything is written because the header needs the total and the optional
    // columns.
    const Totals totals = countPoints(true);
    out_.text("ply\nformat ascii 1.0\nelement vertex ");
    out_.integer(totals.points);
    out_.text("\nproperty float x\nproperty float y\nproperty float z\n");
    if (totals.columns.colors) {
      out_.text("property uint8 red\nproperty uint8 green\nproperty uint8 blue\n");
    }
    if (totals.columns.normals) {
      out_.text("property float nx\nproperty float ny\nproperty float nz\n");
    }
    out_.text("end_header\n");
    if (!totals.fromKeyFrames) return writeMapPoints();
    return writeKeyFramePoints([&](const MovedCloud& cloud, std::size_t i) {
      const Eigen::Vector3d point = cloud.point(i);
      for (int k = 0; k < 3; ++k) {
        out_.fixed4(point[k]);
        // A space follows each value, the last one too, so these lines end in a space before the
        // newline.
        out_.character(' ');
      }
      if (totals.columns.colors) {
        for (const std::uint8_t c : cloud.color(i)) {
          out_.integer(c);
          out_.character(' ');
        }
      }
      if (totals.columns.normals) {
        const Eigen::Vector3f normal = cloud.normal(i);
        for (int k = 0; k < 3; ++k) {
          out_.fixed4(normal[k]);
          out_.character(' ');
        }
      }
    });
  }

  bool writePcd() {
    // Passing false keeps the normals column off, which is why no PCD branch looks at it.
    const Totals totals = countPoints(false);
    out_.text("# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n");
    if (totals.columns.colors) {
      out_.text("FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n");
    } else {
      out_.text("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n");
    }
    out_.text("WIDTH ");
    out_.integer(totals.points);
    out_.text("\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS ");
    out_.integer(totals.points);
    out_.text("\nDATA ascii\n");
    if (!totals.fromKeyFrames) return writeMapPoints();
    return writeKeyFramePoints([&](const MovedCloud& cloud, std::size_t i) {
      const Eigen::Vector3d point = cloud.point(i);
      out_.fixed4(point.x());
      out_.character(' ');
      out_.fixed4(point.y());
      out_.character(' ');
      out_.fixed4(point.z());
      if (totals.columns.colors) {
        out_.character(' ');
        // Packed colours are floats below 2.4e-38, which fixed4 would print as 0.0000; 19
        // significant digits bring back the exact bits when read as a float.
        out_.scientific18(packedColor(cloud.color(i)));
      }
    });
  }

 private:
  struct Totals {
    bool fromKeyFrames = false;
    std::size_t points = 0;
    Columns columns;
  };

  // The points of the key frames that take part and the optional columns any of them has; the
  // map points when none takes part.
  Totals countPoints(bool withNormals) const {
    Totals totals;
    for (const auto& entry : map_.keyFrames()) {
      if (!MovedCloud::takesPart(entry.second)) continue;
      // Constructing the cloud also runs its count checks, so a mismatch is caught before the
      // header is written.
      const MovedCloud cloud(entry.second);
      totals.fromKeyFrames = true;
      totals.points += cloud.size();
      // One cloud with a column is enough: clouds of 100 and 50 points, only the second coloured,
      // give 150 points with colours, the first 100 in black.
      totals.columns.colors |= cloud.columns().colors;
      totals.columns.normals |= withNormals && cloud.columns().normals;
    }
    if (!totals.fromKeyFrames) totals.points = map_.mapPointCount();
    return totals;
  }

  // One line per point of every key frame that takes part, in ascending key-frame id; `writeLine`
  // writes a line without its end. False when the stream fails.
  template <typename WriteLine>
  bool writeKeyFramePoints(const WriteLine& writeLine) {
    for (const auto& entry : map_.keyFrames()) {
      // Has to skip the same key frames as countPoints, or the header's total would not match the
      // lines.
      if (!MovedCloud::takesPart(entry.second)) continue;
      const MovedCloud cloud(entry.second);
      for (std::size_t i = 0; i < cloud.size(); ++i) {
        writeLine(cloud, i);
        out_.character('\n');
      }
      if (!out_.good()) return false;
    }
    out_.flush();
    return out_.good();
  }

  void csvValues(const Eigen::Vector3d& values, bool leadingComma) {
    for (int k = 0; k < 3; ++k) {
      // Gives "1,2,3" without the leading comma and ",1,2,3" with it.
      if (leadingComma || k > 0) out_.character(',');
      out_.general(values[k]);
    }
  }

  // The fallback of PLY and PCD: "x y z" per map point.
  bool writeMapPoints() {
    for (const auto& entry : map_.mapPoints()) {
      const Eigen::Vector3d& position = entry.second.position;
      // Uses six significant digits where key-frame points get four decimals: 1234.5678 is written
      // as 1234.57 here.
      out_.general(position.x());
      out_.character(' ');
      out_.general(position.y());
      out_.character(' ');
      out_.general(position.z());
      out_.character('\n');
    }
    out_.flush();
    return out_.good();
  }

  // PCD's rgb field: the bits 0x00RRGGBB read as a float.
  static double packedColor(const std::array<std::uint8_t, 3>& rgb) {
    // For (255, 128, 0) the bits are 0x00FF8000. memcpy carries them over unchanged, where a
    // conversion would turn the integer into a float of the same value.
    const std::uint32_t bits =
        (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

  const Map& map_;
  TextWriter out_;
};

bool writeBinaryFile(const Map& map, const std::string& path, bool includePointClouds) {
  // Binary mode keeps the stream from translating bytes that happen to equal a newline on
  // platforms that do so.
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream.is_open()) {
    reportOpenFailure(path);
    return false;
  }
  const bool written = writeBinaryMap(map, stream, includePointClouds);
  // Closed before the test because the file stream has a buffer of its own, and an error in
  // writing its rest shows only on closing.
  stream.close();
  if (!written || stream.fail()) {
    reportWriteFailure(path);
    return false;
  }
  return true;
}

}  // namespace

bool exportPointCloud(const Map& map, const std::string& path, PointCloudFormat format) {
  std::ofstream stream(path);
  if (!stream.is_open()) {
    reportOpenFailure(path);
    return false;
  }
  CloudExporter exporter(map, stream);
  // Stays false for a format value outside the enum, which is then reported as a failed write.
  bool written = false;
  switch (format) {
    case PointCloudFormat::CSV:
      written = exporter.writeCsv();
      break;
    case PointCloudFormat::PLY:
      written = exporter.writePly();
      break;
    case PointCloudFormat::PCD:
      written = exporter.writePcd();
      break;
  }
  stream.close();
  if (!written || stream.fail()) {
    reportWriteFailure(path);
    return false;
  }
  return true;
}

bool saveMap(const Map& map, const std::string& path) {
  QUILLMERE_CHECK(!path.empty());
  if (endsWith(path, ".csv")) return exportPointCloud(map, path, PointCloudFormat::CSV);
  if (endsWith(path, ".ply")) return exportPointCloud(map, path, PointCloudFormat::PLY);
  if (endsWith(path, ".pcd")) return exportPointCloud(map, path, PointCloudFormat::PCD);
  if (endsWith(path, "._")) {
    // "run/map._" gives the base "run/map", hence run/map.pcd and run/map.bin.
    const std::string base = path.substr(0, path.size() - 2);
    // Both results are stored before they are combined; calling the two inside the && would skip
    // the binary map after a failed export.
    const bool cloud = exportPointCloud(map, base + ".pcd", PointCloudFormat::PCD);
    const bool binary = writeBinaryFile(map, base + ".bin", false);
    return cloud && binary;
  }
  return writeBinaryFile(map, path, true);
}

}  // namespace slam
