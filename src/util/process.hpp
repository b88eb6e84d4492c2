#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Child processes started from an argument vector. No shell reads the arguments, so a file name or
// an option text reaches the program as it is and can never become a command of its own.

namespace util {

// One run of bytes for Process::write.
struct ByteRange {
  const void* data;
  size_t size;
};

// A started child process with at most one pipe to it. The child's standard streams that are not
// piped are connected to /dev/null (its standard error too, unless given a file); it starts with no
// signal blocked and SIGPIPE at its default action, whatever the starting thread had. Not thread
// safe: one thread at a time uses an object.
class Process {
 public:
  // The pipe the parent keeps: to the child's standard input or from its standard output.
  enum class Pipe { NONE, TO_INPUT, FROM_OUTPUT };

  // Waits for the child as wait() does.
  virtual ~Process() = default;

  // TO_INPUT only. Sends the ranges back to back, blocking while the child is behind. False when
  // the pipe broke, e.g. because the child ended; the write never raises SIGPIPE in this process.
  // After a false result the pipe is closed and every later write returns false at once.
  virtual bool write(const ByteRange* ranges, size_t count) = 0;
  bool write(const void* data, size_t size) {
    const ByteRange range{data, size};
    return write(&range, 1);
  }

  // FROM_OUTPUT only. Reads until `size` bytes arrived or the output ended; returns the number
  // read, less than `size` only at the end of the output or on a read error.
  virtual size_t read(void* data, size_t size) = 0;

  // Closes the pipe, so that the child sees the end of its input, and waits for the child to end.
  // Returns its exit status, -1 when a signal ended it. Later calls return the same value.
  virtual int wait() = 0;

  // Starts arguments[0], looked up in PATH unless it holds a '/', with the rest as its arguments.
  // The child's standard error goes to the open file `errorFd` unless it is -1. Null when it
  // cannot be started (no such program, or out of pipes or processes). `arguments` must not be
  // empty.
  static std::unique_ptr<Process> start(const std::vector<std::string>& arguments,
                                        Pipe pipe,
                                        int errorFd = -1);
};

// Runs a program without pipes (see Process::start) and waits for it. Returns its exit status, or
// -1 when it could not be started or was ended by a signal.
int runProgram(const std::vector<std::string>& arguments);

// True when `program -version` runs and exits with status 0 (used for ffmpeg and ffprobe).
// `program` is one program name or path, never a command line.
bool isProgramAvailable(const std::string& program);

}  // namespace util
