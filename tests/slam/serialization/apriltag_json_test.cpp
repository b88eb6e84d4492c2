/*
 * Tests reading AprilTag descriptions from JSON. Each test writes tags.json into the fixture's
 * temporary directory and reads it back, through readAprilTagJson for the format itself or through
 * loadAprilTagDescriptions for the session settings that decide whether tags are wanted. The text
 * helpers build one entry or one matrix, so that a test varies just the part it is about. Failures
 * are expected as std::runtime_error, and a failed read must add nothing to the output vector.
 */
#include "slam/serialization/apriltag_json.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using AprilTagJsonTest = testsupport::TemporaryDirectoryTest;

constexpr const char* kIdentity = "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";

// Both arguments are pasted in as raw JSON. A caller can therefore pass 5.9, 3e10 or a quoted
// number as the id, or a matrix with a missing row, and the reader sees it unchanged.
std::string tag(const std::string& id, const std::string& tagToWorld) {
  return "{\"id\": " + id +
         ", \"size\": 0.16, \"family\": \"tag36h11\", \"tagToWorld\": " + tagToWorld + "}";
}

// The identity rotation block scaled by `scale`.
std::string scaledRotation(double scale) {
  // std::to_string writes six decimals, so 1.0001 becomes 1.000100 and the deviations used here
  // survive. A deviation of 0.0000001 would be rounded away.
  const std::string s = std::to_string(scale);
  return "[[" + s + ", 0, 0, 0], [0, " + s + ", 0, 0], [0, 0, " + s + ", 0], [0, 0, 0, 1]]";
}

TEST_F(AprilTagJsonTest, ReadsTagsInFileOrder) {
  const std::string file = path("tags.json");
  writeFile(file,
            "[" + tag("3", kIdentity) + ", " +
                tag("5.9", "[[0, -1, 0, 1.5], [1, 0, 0, -2], [0, 0, 1, 0.25], [0, 0, 0, 1]]") +
                ", {\"id\": false, \"size\": true, \"family\": \"x\", \"extra\": 1, "
                "\"tagToWorld\": " +
                kIdentity + "}]");
  std::vector<slam::AprilTagDescription> tags(1);  // appended to, not replaced
  slam::readAprilTagJson(tags, file);
  // One default entry was there before and three were read, so the file's tags start at index 1.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1].id, 3);
  EXPECT_EQ(tags[1].size, 0.16f);
  EXPECT_EQ(tags[1].family, "tag36h11");
  EXPECT_EQ(tags[1].tagToWorld, util::RigidPose::identity());
  // The id 5.9 is cut to 5, not rounded to 6.
  EXPECT_EQ(tags[2].id, 5);
  // Rows are the inner arrays: tag x maps to world y.
  const Eigen::Vector3d moved =
      tags[2].tagToWorld.orientation * Eigen::Vector3d::UnitX() + tags[2].tagToWorld.position;
  EXPECT_TRUE(moved.isApprox(Eigen::Vector3d(1.5, -1.0, 0.25), 1e-12)) << moved.transpose();
  // JSON false and true are taken as the numbers 0 and 1, and the unknown key in this entry does
  // no harm.
  EXPECT_EQ(tags[3].id, 0);
  EXPECT_EQ(tags[3].size, 1.0f);
}

// The reader itself accepts a file without tags; it is loadAprilTagDescriptions that refuses one.
TEST_F(AprilTagJsonTest, EmptyArrayYieldsNoTags) {
  const std::string file = path("tags.json");
  writeFile(file, "[]");
  std::vector<slam::AprilTagDescription> tags;
  slam::readAprilTagJson(tags, file);
  EXPECT_TRUE(tags.empty());
}

TEST_F(AprilTagJsonTest, AcceptsRotationsWithinTheTolerance) {
  const std::string file = path("tags.json");
  // A scale of 1.0001 passes here while 1.001 is refused in the next test, so the tolerance lies
  // between the two.
  writeFile(file, "[" + tag("1", scaledRotation(1.0001)) + "]");
  std::vector<slam::AprilTagDescription> tags;
  slam::readAprilTagJson(tags, file);
  ASSERT_EQ(tags.size(), 1u);
  // The matrix was off by 1e-4, yet the quaternion must have unit length to 1e-12: the error that
  // the tolerance lets in must not reach the pose.
  EXPECT_NEAR(tags[0].tagToWorld.orientation.norm(), 1.0, 1e-12);
}

TEST_F(AprilTagJsonTest, RejectsBadFilesWithTheirMessage) {
  const std::string file = path("tags.json");
  const std::string invalid =
      "AprilTag with id=4 has invalid invalid tagToWorld transformation "
      "matrix!";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // 4294967296 is 2^32, which a plain cast to 32 bits would turn into 0, and -2147483649 is one
  // below the smallest std::int32_t. The mirror has orthonormal rows but determinant -1, so it is
  // no rotation. The second tag 7 also has a matrix scaled by 2, yet the duplicate is what must be
  // reported, so ids are checked before matrices. The text cut short after its comma has 10 bytes,
  // and byte 11 is the position just past its end.
  const Case cases[] = {
      {"last row 1.0000001",
       "[" + tag("4", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0000001]]") + "]",
       invalid},
      {"rotation scaled by 1.001", "[" + tag("4", scaledRotation(1.001)) + "]", invalid},
      {"mirror",
       "[" + tag("4", "[[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
       invalid},
      {"number beyond double's range",
       "[" + tag("4", "[[1, 0, 0, 1e999], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
       "AprilTag file " + file + " is not valid JSON: "},
      {"duplicate id before its invalid matrix",
       "[" + tag("7", kIdentity) + ", " + tag("7", scaledRotation(2.0)) + "]",
       "AprilTag with id=7 is defined multiple times in " + file},
      {"id beyond 32 bits",
       "[" + tag("4294967296", kIdentity) + "]",
       "AprilTag id 4294967296 out of range in " + file},
      {"negative id beyond 32 bits",
       "[" + tag("-2147483649", kIdentity) + "]",
       "AprilTag id -2147483649 out of range in " + file},
      {"fractional id beyond 32 bits",
       "[" + tag("3e10", kIdentity) + "]",
       "AprilTag id 30000000000.0 out of range in " + file},
      {"no tagToWorld",
       "[{\"id\": 1, \"size\": 0.1, \"family\": \"tag36h11\"}]",
       "Json has no key: tagToWorld"},
      {"three rows",
       "[" + tag("1", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]") + "]",
       "AprilTag file " + file + ": tag 0 needs \"tagToWorld\" as 4 rows of 4 numbers"},
      {"row of three",
       "[" + tag("1", "[[1, 0, 0, 0], [0, 1, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
       "AprilTag file " + file + ": tag 0 needs \"tagToWorld\" as 4 rows of 4 numbers"},
      {"text entry",
       "[" + tag("1", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, \"0\"], [0, 0, 0, 1]]") + "]",
       "AprilTag file " + file + ": tag 0 needs \"tagToWorld\" as 4 rows of 4 numbers"},
      {"not JSON", "[{\"id\": 1,", "AprilTag file " + file + " is not valid JSON (at byte 11)"},
      // The message must stay text: the library's own quotes the bytes it read.
      {"bytes that are no text",
       "\xff\xfe\x01[",
       "AprilTag file " + file + " is not valid JSON (at byte 1)"},
      {"size 0",
       "[{\"id\": 4, \"size\": 0, \"family\": \"a\", \"tagToWorld\": " + std::string(kIdentity) +
           "}]",
       "AprilTag with id=4 has \"size\" 0 in " + file + "; it must be above 0"},
      {"negative size",
       "[{\"id\": 4, \"size\": -0.2, \"family\": \"a\", \"tagToWorld\": " + std::string(kIdentity) +
           "}]",
       "AprilTag with id=4 has \"size\" -0.2 in " + file + "; it must be above 0"},
      {"not an array", "{}", "AprilTag file " + file + " must hold an array of tags"},
      {"element not an object",
       "[" + tag("1", kIdentity) + ", 3]",
       "AprilTag file " + file + ": tag 1 is not an object"},
      {"id missing",
       "[{\"size\": 0.1, \"family\": \"a\", \"tagToWorld\": " + std::string(kIdentity) + "}]",
       "AprilTag file " + file + ": tag 0 needs \"id\" as a number"},
      {"id as text",
       "[" + tag("\"1\"", kIdentity) + "]",
       "AprilTag file " + file + ": tag 0 needs \"id\" as a number"},
      {"size missing",
       "[{\"id\": 1, \"family\": \"a\", \"tagToWorld\": " + std::string(kIdentity) + "}]",
       "AprilTag file " + file + ": tag 0 needs \"size\" as a number"},
      {"family not text",
       "[{\"id\": 1, \"size\": 1, \"family\": 2, \"tagToWorld\": " + std::string(kIdentity) + "}]",
       "AprilTag file " + file + ": tag 0 needs \"family\" as a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.text);
    std::vector<slam::AprilTagDescription> tags;
    try {
      slam::readAprilTagJson(tags, file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message) << error.what();
      // An expected message that ends in a space is only a prefix, followed by detail that the
      // test leaves open. The others must match to the last character.
      if (c.message.back() != ' ') {
        EXPECT_EQ(error.what(), c.message);
      }
    }
    // This matters most where a good tag comes before the bad one, as in the duplicate and the
    // non-object cases: the good one must not be left behind in the vector.
    EXPECT_TRUE(tags.empty());
  }
  try {
    std::vector<slam::AprilTagDescription> tags;
    // Kept out of the table because the loop writes its file before each read, and this case needs
    // one that does not exist.
    slam::readAprilTagJson(tags, path("missing.json"));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file: " + path("missing.json"));
  }
}

// Tags come back only while useSlam and aprilTagEnabled are both set; the test switches them one
// at a time.
TEST_F(AprilTagJsonTest, LoadsOnlyWhatTheSessionDetects) {
  const std::string file = path("tags.json");
  writeFile(file, "[" + tag("2", kIdentity) + "]");
  odometry::SlamMapParameters map;
  odometry::SlamLandmarkParameters landmarks;
  landmarks.aprilTagPath = file;
  landmarks.aprilTagEnabled = true;
  EXPECT_TRUE(slam::loadAprilTagDescriptions(map, landmarks).empty()) << "without SLAM";
  map.useSlam = true;
  EXPECT_EQ(slam::loadAprilTagDescriptions(map, landmarks).size(), 1u);
  writeFile(file, "[]");
  // Once detection is on, a file without tags is an error, although readAprilTagJson takes the
  // same text.
  EXPECT_THROW(slam::loadAprilTagDescriptions(map, landmarks), std::runtime_error);
  landmarks.aprilTagEnabled = false;
  // The file is still the empty array that has just thrown, so switching detection off must win
  // over what the file holds.
  EXPECT_TRUE(slam::loadAprilTagDescriptions(map, landmarks).empty());
}

}  // namespace
