/*
 * Saves small SLAM maps to a temporary directory and compares what lands on disk with expected
 * text. saveMap picks the format from the file name, while exportPointCloud is told it, so the
 * text tests go through the latter and compare whole files. Maps are built by hand with simple
 * numbers, so each expected line can be worked out on paper; the sample map serves where only file
 * kind or failure matters. The shared header strings are joined in the order the exporter must
 * write them.
 */
#include "slam/serialization/map_export.hpp"

#include "slam/map.hpp"
#include "slam/serialization/binary_map.hpp"
#include "tracker/point_cloud.hpp"

#include "sample_map.hpp"
#include "support/temporary_directory.hpp"
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using slam::PointCloudFormat;

class MapExport : public testsupport::TemporaryDirectoryTest {
 protected:
  // Returns a sorted set, because directory iteration has no defined order. Comparing whole sets
  // also catches a file that should not have been written.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The name has no ending, so the format comes from the argument alone. Repeated calls in one
  // test reuse the same path, so an export must replace the earlier contents rather than append to
  // them.
  std::string exported(const slam::Map& map, PointCloudFormat format) {
    const std::string file = path("cloud");
    EXPECT_TRUE(slam::exportPointCloud(map, file, format));
    return readFile(file);
  }
};

// A key frame `id` at `position` (turned half a turn about z when `turned`) with its cloud.
tracker::PointCloud& addKeyFrame(slam::Map& map,
                                 std::int32_t id,
                                 const Eigen::Vector3d& position,
                                 bool turned = false) {
  slam::KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.pose.position = position;
  // Eigen's constructor takes w first, so this is w = 0, z = 1: x and y change sign and z stays.
  if (turned) keyFrame.pose.orientation = Eigen::Quaterniond(0, 0, 0, 1);
  auto cloud = std::make_shared<tracker::PointCloud>();
  // The key frame's shared pointer keeps the cloud alive after the local one goes, so the returned
  // reference is usable only while the key frame holds this cloud.
  keyFrame.pointCloud = cloud;
  return *cloud;
}

// Stops just before the vertex count, so callers append the number and a newline.
const char* const kPlyStart = "ply\nformat ascii 1.0\nelement vertex ";
const char* const kPlyXyz = "property float x\nproperty float y\nproperty float z\n";
const char* const kPlyColors = "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
const char* const kPlyNormals = "property float nx\nproperty float ny\nproperty float nz\n";
const char* const kPcdStart = "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n";
const char* const kPcdXyz = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
// Colour is a single four-byte float field here, unlike the three separate uint8 properties in
// PLY.
const char* const kPcdRgb = "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n";

// WIDTH and POINTS must agree because HEIGHT is 1. Each entry in `lines` brings its own newline,
// and an empty `lines` gives a header with no data.
std::string pcd(const char* fields, int points, const std::string& lines) {
  const std::string n = std::to_string(points);
  return std::string(kPcdStart) + fields + "WIDTH " + n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n" +
         "POINTS " + n + "\nDATA ascii\n" + lines;
}

TEST_F(MapExport, FileEndingChoosesWhatIsWritten) {
  enum Kind { CSV, PLY, PCD, BINARY, BINARY_WITHOUT_CLOUDS };
  struct Written {
    const char* file;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Written> written;
  };
  // Only the last ending counts, and its case matters: "a.csv.bak" and "map.CSV" fall through to
  // binary, as does a name with no ending. "._" is replaced rather than kept, giving a binary file
  // and a PCD file side by side.
  const Case cases[] = {
      {"map.csv", {{"map.csv", CSV}}},
      {"map.ply", {{"map.ply", PLY}}},
      {"map.pcd", {{"map.pcd", PCD}}},
      {"map._", {{"map.bin", BINARY_WITHOUT_CLOUDS}, {"map.pcd", PCD}}},
      {"map.bin", {{"map.bin", BINARY}}},
      {"map", {{"map", BINARY}}},
      {"map.CSV", {{"map.CSV", BINARY}}},
      {"a.csv.bak", {{"a.csv.bak", BINARY}}},
      {"a.csv.csv", {{"a.csv.csv", CSV}}},
  };
  const std::unique_ptr<slam::Map> map = maptest::makeSampleMap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case with an empty directory, or files from the previous case would show up in
    // files().
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
    ASSERT_TRUE(slam::saveMap(*map, path(c.name)));
    std::set<std::string> expectedFiles;
    for (const Written& w : c.written) expectedFiles.insert(w.file);
    EXPECT_EQ(files(), expectedFiles);
    for (const Written& w : c.written) {
      SCOPED_TRACE(w.file);
      const std::string contents = readFile(path(w.file));
      switch (w.kind) {
        case CSV:
          // rfind with position 0 can match only at the start, so this is a prefix test and the
          // data lines stay unchecked.
          EXPECT_EQ(contents.rfind("x,y,z,r,g,b,nx,ny,nz\n", 0), 0u);
          break;
        case PLY:
          EXPECT_EQ(contents.rfind(kPlyStart, 0), 0u);
          break;
        case PCD:
          EXPECT_EQ(contents.rfind(kPcdStart, 0), 0u);
          break;
        case BINARY:
        case BINARY_WITHOUT_CLOUDS: {
          std::unique_ptr<slam::Map> loaded = slam::Map::create();
          slam::readBinaryMap(*loaded, path(w.file));
          EXPECT_EQ(loaded->keyFrameCount(), 3u);
          // Checks both directions: the cloud must be absent when the points went to the separate
          // PCD file, and present in a plain binary save.
          EXPECT_EQ(loaded->keyFrame(1, false).pointCloud == nullptr,
                    w.kind == BINARY_WITHOUT_CLOUDS);
          break;
        }
      }
    }
  }
}

TEST_F(MapExport, PointMovesByTheKeyFramePose) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  addKeyFrame(*map, 1, {1, 2, 3}).points = {{0.5f, 0.0f, 0.0f}};
  addKeyFrame(*map, 2, {0, 0, 1}, true).points = {{1.0f, 2.0f, 0.25f}};
  // The second point (1, 2, 0.25) turns to (-1, -2, 0.25), then moves by (0, 0, 1) to (-1, -2,
  // 1.25). Moving before turning would give z 1.25 too, but the first key frame's offset shows
  // that translation reaches x and y.
  EXPECT_EQ(exported(*map, PointCloudFormat::CSV), "x,y,z\n1.5,2,3\n-1,-2,1.25\n");
  EXPECT_EQ(exported(*map, PointCloudFormat::PLY),
            std::string(kPlyStart) + "2\n" + kPlyXyz +
                "end_header\n1.5000 2.0000 3.0000 \n-1.0000 -2.0000 1.2500 \n");
  EXPECT_EQ(exported(*map, PointCloudFormat::PCD),
            pcd(kPcdXyz, 2, "1.5000 2.0000 3.0000\n-1.0000 -2.0000 1.2500\n"));
}

// Columns: CSV by the first key frame with points (normals, no colours), PLY by any (both), PCD by
// any (colours). A point whose cloud lacks a column writes zeros; grey writes its value thrice;
// key frames without points take no part.
TEST_F(MapExport, ColumnsComeFromTheFirstOrFromAnyKeyFrame) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  // Turned but not moved, so its normal (0.5, 0.25, 1) must come out as (-0.5, -0.25, 1).
  tracker::PointCloud& first = addKeyFrame(*map, 1, {0, 0, 0}, true);
  first.points = {{1.0f, 2.0f, 3.0f}};
  first.normals = {{0.5f, 0.25f, 1.0f}};
  // An empty cloud here and no cloud at all on key frame 3: both must be skipped when columns are
  // chosen and points counted.
  addKeyFrame(*map, 2, {5, 5, 5});
  map->addKeyFrame(3);
  tracker::PointCloud& fourth = addKeyFrame(*map, 4, {10, 0, 0});
  fourth.points = {{0.5f, 0.25f, -1.0f}, {0.0f, 0.0f, 0.0f}};
  fourth.colors.addGray(128);
  fourth.colors.addGray(0);

  EXPECT_EQ(exported(*map, PointCloudFormat::CSV),
            "x,y,z,nx,ny,nz\n-1,-2,3,-0.5,-0.25,1\n10.5,0.25,-1,0,0,0\n10,0,0,0,0,0\n");
  EXPECT_EQ(exported(*map, PointCloudFormat::PLY),
            std::string(kPlyStart) + "3\n" + kPlyXyz + kPlyColors + kPlyNormals +
                "end_header\n"
                "-1.0000 -2.0000 3.0000 0 0 0 -0.5000 -0.2500 1.0000 \n"
                "10.5000 0.2500 -1.0000 128 128 128 0.0000 0.0000 0.0000 \n"
                "10.0000 0.0000 0.0000 0 0 0 0.0000 0.0000 0.0000 \n");
  // Grey 128 packs to 0x808080 = 8421504, which read as float bits is about 1.18e-38.
  EXPECT_EQ(exported(*map, PointCloudFormat::PCD),
            pcd(kPcdRgb,
                3,
                "-1.0000 -2.0000 3.0000 0.000000000000000000e+00\n"
                "10.5000 0.2500 -1.0000 1.180104062250530426e-38\n"
                "10.0000 0.0000 0.0000 0.000000000000000000e+00\n"));
}

// The integer is red << 16 | green << 8 | blue with a zero top byte. Pure red is 0xFF0000 =
// 16711680, and times 2^-149 that is about 2.34e-38. Such values would vanish with the four
// decimals used for coordinates, hence the long exponent form.
TEST_F(MapExport, PcdColourIsTheBitPatternOfRedGreenBlueAsAFloat) {
  struct Case {
    std::array<std::uint8_t, 3> rgb;
    const char* written;
  };
  const Case cases[] = {{{255, 0, 0}, "2.341805152028775895e-38"},
                        {{0, 255, 0}, "9.147676375112405839e-41"},
                        {{0, 0, 255}, "3.573311084028283531e-43"},
                        {{0, 0, 0}, "0.000000000000000000e+00"}};
  for (const Case& c : cases) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    tracker::PointCloud& cloud = addKeyFrame(*map, 1, {0, 0, 0});
    cloud.points = {{1.0f, 0.0f, 0.0f}};
    cloud.colors.addRgb(c.rgb);
    EXPECT_EQ(exported(*map, PointCloudFormat::PCD),
              pcd(kPcdRgb, 1, std::string("1.0000 0.0000 0.0000 ") + c.written + "\n"));
  }
}

// Neither a missing cloud nor an empty one prevents the fallback to map points. They are written
// in id order, 1, 2, 3, although added as 3, 1, 2, and key frame 2's pose does not shift them.
TEST_F(MapExport, WithoutKeyFramePointsTheMapPointsAreWritten) {
  std::unique_ptr<slam::Map> map = slam::Map::create();
  map->addKeyFrame(1);
  addKeyFrame(*map, 2, {1, 1, 1});
  map->addMapPoint(3).position = {1.5, -2.0, 0.1};
  map->addMapPoint(1).position = {0.0, 1e-7, 123456789.0};
  map->addMapPoint(2).position = {-0.25, 0.0, 4.0};
  // Six significant digits without padding, so 123456789 becomes 1.23457e+08. Unlike cloud points,
  // these PLY lines have no trailing space.
  const std::string lines = "0 1e-07 1.23457e+08\n-0.25 0 4\n1.5 -2 0.1\n";
  EXPECT_EQ(exported(*map, PointCloudFormat::CSV),
            "x,y,z\n0,1e-07,1.23457e+08\n-0.25,0,4\n1.5,-2,0.1\n");
  EXPECT_EQ(exported(*map, PointCloudFormat::PLY),
            std::string(kPlyStart) + "3\n" + kPlyXyz + "end_header\n" + lines);
  EXPECT_EQ(exported(*map, PointCloudFormat::PCD), pcd(kPcdXyz, 3, lines));

  // A map with nothing in it still exports successfully, as a header with a count of zero.
  const std::unique_ptr<slam::Map> empty = slam::Map::create();
  EXPECT_EQ(exported(*empty, PointCloudFormat::CSV), "x,y,z\n");
  EXPECT_EQ(exported(*empty, PointCloudFormat::PLY),
            std::string(kPlyStart) + "0\n" + kPlyXyz + "end_header\n");
  EXPECT_EQ(exported(*empty, PointCloudFormat::PCD), pcd(kPcdXyz, 0, ""));
}

// The map is saved while the session shuts down: a failed write is one error line naming the
// file, never a success and never the end of the process.
TEST_F(MapExport, WriteFailuresAreOneErrorLineNamingTheFile) {
  const std::unique_ptr<slam::Map> map = maptest::makeSampleMap();
  // The directory "missing" is never created, so opening any file below it fails.
  const std::string missing = path("missing/map");
  const auto writeFailed = [](const std::string& file) {
    return "Quillmere ERROR: failed to write map: " + file + "\n";
  };
  const auto openFailed = [](const std::string& file) {
    return "Quillmere ERROR: failed to write map: failed to open " + file + " for writing\n";
  };
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas below capture nothing, letting them
    // share a table with saveMap.
    bool (*save)(const slam::Map&, const std::string&);
    std::string message;
  };
  const auto csv = [](const slam::Map& m, const std::string& f) {
    return slam::exportPointCloud(m, f, PointCloudFormat::CSV);
  };
  const auto ply = [](const slam::Map& m, const std::string& f) {
    return slam::exportPointCloud(m, f, PointCloudFormat::PLY);
  };
  const auto pcdExport = [](const slam::Map& m, const std::string& f) {
    return slam::exportPointCloud(m, f, PointCloudFormat::PCD);
  };
  // On Linux, /dev/full opens normally but rejects writes for lack of space. Small output may sit
  // in a buffer until flushed, so success can be reported only after that. For "._" both files are
  // attempted, PCD first, and each failure gets its own line.
  const Case cases[] = {
      {"/dev/full", slam::saveMap, writeFailed("/dev/full")},
      {"/dev/full", csv, writeFailed("/dev/full")},
      {"/dev/full", ply, writeFailed("/dev/full")},
      {"/dev/full", pcdExport, writeFailed("/dev/full")},
      {missing + ".bin", slam::saveMap, openFailed(missing + ".bin")},
      {missing + ".csv", slam::saveMap, openFailed(missing + ".csv")},
      {missing + "._", slam::saveMap, openFailed(missing + ".pcd") + openFailed(missing + ".bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // A non-fatal check, so the capture started above is always ended before the next case begins
    // one.
    EXPECT_FALSE(c.save(*map, c.name));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
