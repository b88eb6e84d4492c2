#include "util/process.hpp"

#include "util/diagnostics.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace util {

namespace {

constexpr const char* kNullDevice = "/dev/null";

// Keeps SIGPIPE from the calling thread while it writes to a pipe whose reader may be gone: the
// signal stays pending instead of ending the process, and is taken off again before the old mask
// returns. A SIGPIPE that was already pending before is left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previousMask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }

  ~SigpipeBlock() {
    if (raised_ && !wasPending_) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }

  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // A write failed with EPIPE, so the kernel raised SIGPIPE for this thread.
  void noteRaised() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previousMask_;
  bool wasPending_ = false;
  bool raised_ = false;
};

class ProcessImpl final : public Process {
 public:
  ProcessImpl(pid_t pid, int pipeFd) : pid_(pid), pipeFd_(pipeFd) {}

  ~ProcessImpl() override { wait(); }

  bool write(const ByteRange* ranges, size_t count) override {
    if (pipeFd_ < 0) return false;
    SigpipeBlock block;
    std::vector<iovec> pending;
    pending.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (ranges[i].size > 0) {
        pending.push_back({const_cast<void*>(ranges[i].data), ranges[i].size});
      }
    }
    size_t first = 0;
    while (first < pending.size()) {
      const int batch = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
      const ssize_t written = ::writev(pipeFd_, pending.data() + first, batch);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) block.noteRaised();
        closePipe();
        return false;
      }
      // Step over what went out; a partial range keeps its rest for the next call.
      size_t left = static_cast<size_t>(written);
      while (first < pending.size() && left >= pending[first].iov_len) {
        left -= pending[first].iov_len;
        ++first;
      }
      if (left > 0) {
        pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
        pending[first].iov_len -= left;
      }
    }
    return true;
  }

  size_t read(void* data, size_t size) override {
    size_t done = 0;
    while (pipeFd_ >= 0 && done < size) {
      const ssize_t got = ::read(pipeFd_, static_cast<char*>(data) + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  int wait() override {
    closePipe();
    if (pid_ > 0) {
      int status = 0;
      pid_t result;
      while ((result = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      exitStatus_ = result == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exitStatus_;
  }

 private:
  void closePipe() {
    if (pipeFd_ >= 0) {
      ::close(pipeFd_);
      pipeFd_ = -1;
    }
  }

  pid_t pid_;
  int pipeFd_;  // -1 when there is none, or no longer
  int exitStatus_ = -1;
};

// Sets up the child's standard streams: the piped one on `childEnd`, standard error on `errorFd`
// when it is not -1, the others on /dev/null.
int addStreamActions(posix_spawn_file_actions_t& actions,
                     Process::Pipe pipe,
                     int childEnd,
                     int errorFd) {
  int error = 0;
  if (pipe == Process::Pipe::TO_INPUT) {
    error = posix_spawn_file_actions_adddup2(&actions, childEnd, STDIN_FILENO);
  } else {
    error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  }
  if (error != 0) return error;
  if (pipe == Process::Pipe::FROM_OUTPUT) {
    error = posix_spawn_file_actions_adddup2(&actions, childEnd, STDOUT_FILENO);
  } else {
    error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  if (error != 0) return error;
  if (errorFd >= 0) return posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
  return posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
}

// The child gets an empty signal mask and SIGPIPE at its default action: a decoder whose reader
// went away should end, whatever this process does with the signal.
int setSignalAttributes(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  int error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &sigpipe);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return error;
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& arguments,
                                        Pipe pipe,
                                        int errorFd) {
  QUILLMERE_CHECK(!arguments.empty());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Both ends close on exec, so no other child started meanwhile holds this pipe open; dup2 onto
  // the child's standard stream clears the flag for that one copy.
  int ends[2] = {-1, -1};
  if (pipe != Pipe::NONE && pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const int childEnd = pipe == Pipe::TO_INPUT ? ends[0] : ends[1];
  const int parentEnd = pipe == Pipe::TO_INPUT ? ends[1] : ends[0];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error == 0) {
    error = posix_spawnattr_init(&attributes);
    if (error != 0) posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid = -1;
  if (error == 0) {
    error = addStreamActions(actions, pipe, childEnd, errorFd);
    if (error == 0) error = setSignalAttributes(attributes);
    if (error == 0) {
      error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  if (pipe != Pipe::NONE) ::close(childEnd);
  if (error != 0) {
    if (pipe != Pipe::NONE) ::close(parentEnd);
    return nullptr;
  }
  return std::make_unique<ProcessImpl>(pid, pipe == Pipe::NONE ? -1 : parentEnd);
}

int runProgram(const std::vector<std::string>& arguments) {
  const std::unique_ptr<Process> process = Process::start(arguments, Process::Pipe::NONE);
  return process ? process->wait() : -1;
}

bool isProgramAvailable(const std::string& program) {
  return runProgram({program, "-version"}) == 0;
}

}  // namespace util
