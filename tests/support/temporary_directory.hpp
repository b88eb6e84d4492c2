/*
 * Gives each test a directory of its own, which exists from SetUp to TearDown. A derived fixture
 * that overrides either one has to call the base version, because path() builds on the directory_
 * that SetUp fills in.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// A fresh temporary directory per test, removed afterwards. With `enter` the test runs inside it,
// so relative paths see only what the test made.
class TemporaryDirectoryTest : public testing::Test {
 protected:
  explicit TemporaryDirectoryTest(bool enter = false) : enter_(enter) {}

  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name afterwards.
    std::string pattern = testing::TempDir() + "quillmere_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    if (enter_) {
      previous_ = std::filesystem::current_path();
      std::filesystem::current_path(directory_);
    }
  }

  void TearDown() override {
    // Leaving comes before deleting, so that the process does not stay in a directory that is
    // gone.
    if (enter_) std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  std::string path(const std::string& name) const { return directory_ + "/" + name; }

  static void writeFile(const std::string& file, const std::string& contents) {
    std::ofstream stream(file, std::ios::binary);
    ASSERT_TRUE(stream.is_open()) << file;
    stream << contents;
  }

  static std::string readFile(const std::string& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
  }

  std::string directory_;

 private:
  bool enter_;
  std::filesystem::path previous_;
};

}  // namespace testsupport
