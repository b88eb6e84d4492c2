/*
 * Exercises path handling in two ways. The pure text helpers are called on strings and need no
 * files, while the helpers that ask the operating system run in a fixture built on a temporary
 * directory. Tests there create folders and files step by step, so later expectations depend on
 * what earlier lines made.
 */
#include "util/file_system.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// `directory_` holds the absolute path of the place that relative names resolve to, so a test can
// use either form.
class FileSystemTest : public testsupport::TemporaryDirectoryTest {
 protected:
  FileSystemTest() : TemporaryDirectoryTest(/*enter=*/true) {}
};

}  // namespace

TEST(JoinPath, AddsExactlyOneSeparator) {
  EXPECT_EQ(util::joinPath("dir/", "x.yaml"), "dir/x.yaml");
  EXPECT_EQ(util::joinPath("dir", "x.yaml"), "dir/x.yaml");
  // An empty directory also gets the separator, so the result names something at the root, not a
  // relative path.
  EXPECT_EQ(util::joinPath("", "x"), "/x");
}

TEST(PathText, SplitsAtTheLastSlash) {
  EXPECT_EQ(util::removeTrailingSlash("a/b/"), "a/b");
  EXPECT_EQ(util::removeTrailingSlash("a/b"), "a/b");
  EXPECT_EQ(util::removeTrailingSlash(""), "");
  EXPECT_EQ(util::parentDirectory("a/b/c.txt"), "a/b");
  EXPECT_EQ(util::parentDirectory("c.txt"), "c.txt");
}

TEST(StripExtension, RemovesOnlyShortExtensionsOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // The cut must stay inside the last component: `run.v/data` has its last dot in the directory
  // name and would otherwise shrink to `run`. `jsonl` with five letters still counts as an
  // extension, `backup1` with seven characters does not.
  const Case cases[] = {
      {"data.mkv", "data"},
      {"set/run.1/data.jsonl", "set/run.1/data"},
      {"notes.backup1", "notes.backup1"},
      {"run.v2/data", "run.v2/data"},
      {"run.v/data", "run.v/data"},
      {"data", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::stripExtension(c.name), c.expected);
  }
}

TEST_F(FileSystemTest, TellsFilesFromDirectories) {
  writeFile("file.txt", "x");
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_TRUE(util::fileExists("file.txt"));
  EXPECT_FALSE(util::directoryExists("file.txt"));
  EXPECT_TRUE(util::directoryExists("folder"));
  EXPECT_FALSE(util::fileExists("missing.txt"));
  EXPECT_FALSE(util::directoryExists("missing"));
}

TEST_F(FileSystemTest, CreateDirectoriesMakesMissingParents) {
  // A trailing slash names the same directory and must not turn success into failure.
  for (const char* path : {"out/a/b", "out/a/b", "other/c/", "out/a/b/"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(util::createDirectories(path));
    EXPECT_TRUE(util::directoryExists(path));
  }
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat status;
  ASSERT_EQ(stat("out/a", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755 & ~mask);
}

TEST_F(FileSystemTest, CreateDirectoriesFailsOnPlainFiles) {
  writeFile("plain", "");
  EXPECT_FALSE(util::createDirectories("plain"));
  EXPECT_FALSE(util::createDirectories("plain/sub"));
  EXPECT_FALSE(util::createDirectories(""));
}

TEST_F(FileSystemTest, ReadFileReturnsEveryByteOrNothing) {
  // Without the length of 13 the constructor would stop at the zero byte and keep only the first
  // 5.
  const std::string contents("line\n\0binary\xff", 13);
  writeFile("data.bin", contents);
  EXPECT_EQ(util::readFile("data.bin"), contents);
  testing::internal::CaptureStderr();
  EXPECT_EQ(util::readFile("missing.bin"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FileSystemTest, FindFileUpwardsPrefersTheNearestDirectory) {
  ASSERT_TRUE(util::createDirectories("set/run1"));
  const std::string inRun = "set/run1/vio_config.yaml";
  EXPECT_EQ(util::findFileUpwards(inRun, 1), "");
  writeFile("set/vio_config.yaml", "");
  EXPECT_EQ(util::findFileUpwards(inRun, 1), "set/vio_config.yaml");
  EXPECT_EQ(util::findFileUpwards(inRun, 0), "");
  writeFile(inRun, "");
  EXPECT_EQ(util::findFileUpwards(inRun, 1), inRun);
  EXPECT_EQ(util::findFileUpwards(inRun, 0), inRun);
}

TEST_F(FileSystemTest, FindFileUpwardsStopsAfterItsLevels) {
  ASSERT_TRUE(util::createDirectories("a/b/c"));
  writeFile("a/calibration.json", "");
  EXPECT_EQ(util::findFileUpwards("a/b/c/calibration.json", 1), "");
  EXPECT_EQ(util::findFileUpwards("a/b/c/calibration.json", 2), "a/calibration.json");
  EXPECT_EQ(util::findFileUpwards(directory_ + "/a/b/c/calibration.json", 5),
            directory_ + "/a/calibration.json");
}

TEST_F(FileSystemTest, FindFileUpwardsFallsBackToTheWorkingDirectory) {
  ASSERT_TRUE(util::createDirectories("run1"));
  EXPECT_EQ(util::findFileUpwards("run1/calibration.json", 1), "");
  writeFile("calibration.json", "");
  // Here the search ends on the bare name; joining it to an empty directory with joinPath would
  // give `/calibration.json` instead.
  EXPECT_EQ(util::findFileUpwards("run1/calibration.json", 1), "calibration.json");
  EXPECT_EQ(util::findFileUpwards("calibration.json", 0), "calibration.json");
}
