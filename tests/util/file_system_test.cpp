#include "util/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs each test inside a fresh temporary directory, so relative paths and the working-directory
// fallback of findFileUpwards see only what the test made.
class FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "quillmere_file_system_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
  }

  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  static void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary);
    ASSERT_TRUE(file.is_open()) << path;
    file << contents;
  }

  std::string directory_;
  std::filesystem::path previous_;
};

}  // namespace

TEST(JoinPath, AddsExactlyOneSeparator) {
  EXPECT_EQ(util::joinPath("dir/", "x.yaml"), "dir/x.yaml");
  EXPECT_EQ(util::joinPath("dir", "x.yaml"), "dir/x.yaml");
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
  EXPECT_EQ(util::findFileUpwards("run1/calibration.json", 1), "calibration.json");
  EXPECT_EQ(util::findFileUpwards("calibration.json", 0), "calibration.json");
}

TEST_F(FileSystemTest, RunProgramReturnsTheExitStatus) {
  struct Case {
    std::vector<std::string> arguments;
    int expected;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -KILL $$"}, -1},
      {{"quillmere-no-such-program"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(util::runProgram(c.arguments), c.expected);
  }
}

TEST_F(FileSystemTest, IsProgramAvailableRunsProgramWithVersionQuietly) {
  // Succeeds only when handed exactly "-version", and talks on both streams.
  writeFile("probe",
            "#!/bin/sh\necho out\necho err >&2\n[ \"$#\" = 1 ] && [ \"$1\" = -version ]\n");
  ASSERT_EQ(chmod("probe", 0755), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool available = util::isProgramAvailable("./probe");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(available);
  EXPECT_FALSE(util::isProgramAvailable("false"));
  EXPECT_FALSE(util::isProgramAvailable("quillmere-no-such-program"));
}

// A program name is never read by a shell: a name with shell syntax is just a missing program.
TEST_F(FileSystemTest, IsProgramAvailableRunsNoShellCommand) {
  EXPECT_FALSE(util::isProgramAvailable("true; echo x > injected;"));
  EXPECT_FALSE(util::isProgramAvailable("true #"));
  EXPECT_FALSE(util::fileExists("injected"));
}
