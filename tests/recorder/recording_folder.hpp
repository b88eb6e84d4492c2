#pragma once

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace recorder_test {

// A fresh temporary folder per test, removed afterwards.
class RecordingFolderTest : public testsupport::TemporaryDirectoryTest {
 protected:
  void TearDown() override {
    if (!previousPath_.empty()) setenv("PATH", previousPath_.c_str(), 1);
    unsetenv("QUILLMERE_FAKE_FFMPEG_EXIT");
    TemporaryDirectoryTest::TearDown();
  }

  // Puts a stand-in `ffmpeg` first on PATH: it answers -version, writes its arguments one per
  // line to "<output>.args" and its standard input to the output path (its last argument). With
  // `exitAtOnce` it ends with status 1 before reading anything, as a failing encoder does.
  void installFakeFfmpeg(bool exitAtOnce = false) {
    const std::string bin = path("bin");
    std::filesystem::create_directories(bin);
    writeFile(bin + "/ffmpeg",
              "#!/bin/sh\n"
              "[ \"$1\" = -version ] && exit 0\n"
              "[ -n \"$QUILLMERE_FAKE_FFMPEG_EXIT\" ] && exit 1\n"
              "for last; do :; done\n"
              "printf '%s\\n' \"$@\" > \"$last.args\"\n"
              "cat > \"$last\"\n");
    ASSERT_EQ(chmod((bin + "/ffmpeg").c_str(), 0755), 0);
    if (previousPath_.empty()) previousPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + previousPath_).c_str(), 1);
    if (exitAtOnce) setenv("QUILLMERE_FAKE_FFMPEG_EXIT", "1", 1);
  }

  // The file's lines without their line breaks; a last line without one counts too.
  static std::vector<std::string> readLines(const std::string& file) {
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  std::string previousPath_;
};

}  // namespace recorder_test
