#include "util/process.hpp"

#include "util/file_system.hpp"

#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class ProcessTest : public testsupport::TemporaryDirectoryTest {
 protected:
  ProcessTest() : TemporaryDirectoryTest(/*enter=*/true) {}
};

}  // namespace

TEST_F(ProcessTest, RunProgramReturnsTheExitStatus) {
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

TEST_F(ProcessTest, IsProgramAvailableRunsProgramWithVersionQuietly) {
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
TEST_F(ProcessTest, IsProgramAvailableRunsNoShellCommand) {
  EXPECT_FALSE(util::isProgramAvailable("true; echo x > injected;"));
  EXPECT_FALSE(util::isProgramAvailable("true #"));
  EXPECT_FALSE(util::fileExists("injected"));
}

// Arguments with blanks, quotes and shell syntax arrive one by one, unchanged.
TEST_F(ProcessTest, PassesEachArgumentUnchangedThroughTheInputPipe) {
  const std::vector<std::string> arguments = {"sh",
                                              "-c",
                                              "cat > \"$1\"; printf '%s\\n' \"$@\" > args",
                                              "sh",
                                              "out file",
                                              "$(touch injected)",
                                              "a;b"};
  auto process = util::Process::start(arguments, util::Process::Pipe::TO_INPUT);
  ASSERT_NE(process, nullptr);
  const std::string first = "first piece ";
  const std::string second(100000, 'x');  // more than one pipe buffer
  const util::ByteRange ranges[] = {{first.data(), first.size()}, {second.data(), second.size()}};
  EXPECT_TRUE(process->write(ranges, 2));
  EXPECT_TRUE(process->write("end", 3));
  EXPECT_EQ(process->wait(), 0);
  EXPECT_EQ(util::readFile("out file"), first + second + "end");
  EXPECT_EQ(util::readFile("args"), "out file\n$(touch injected)\na;b\n");
  EXPECT_FALSE(util::fileExists("injected"));
}

TEST_F(ProcessTest, ReadsTheChildsOutputToItsEnd) {
  auto process = util::Process::start({"sh", "-c", "printf 'abcdef'; echo noise >&2"},
                                      util::Process::Pipe::FROM_OUTPUT);
  ASSERT_NE(process, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(process->read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(process->read(buffer, 8), 2u);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(process->wait(), 0);
  EXPECT_EQ(process->wait(), 0);
}

// Writing to a child that has gone must fail, not end this process by SIGPIPE, and leave no
// SIGPIPE pending for a later unblock to deliver.
TEST_F(ProcessTest, WriteAfterTheChildEndedFailsWithoutSigpipe) {
  auto process = util::Process::start({"true"}, util::Process::Pipe::TO_INPUT);
  ASSERT_NE(process, nullptr);
  const std::vector<char> frame(1 << 20, 'x');
  bool written = true;
  // The child may not have ended at the first write; a megabyte cannot fit its pipe buffer.
  for (int i = 0; i < 10 && written; ++i) written = process->write(frame.data(), frame.size());
  EXPECT_FALSE(written);
  EXPECT_FALSE(process->write(frame.data(), 1));
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(process->wait(), 0);
}

TEST_F(ProcessTest, StartOfAMissingProgramGivesNull) {
  EXPECT_EQ(util::Process::start({"quillmere-no-such-program"}, util::Process::Pipe::TO_INPUT),
            nullptr);
  EXPECT_EQ(util::Process::start({"./missing"}, util::Process::Pipe::FROM_OUTPUT), nullptr);
}
