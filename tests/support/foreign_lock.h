// The lock of a file held by another process, as a second launcher would hold it: an
// advisory lock on the whole file on POSIX (flock, in a forked child), a lock on byte 0 on
// Windows (LockFileEx, in the small program kestrun-test-lock-holder beside the test). On
// Windows also a handle such as a virus scanner keeps on a new file, in the same program.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrun_testing {

// What another process holds for a test until the test lets it go.
class ForeignHold {
 public:
  // Lets the other process go and waits for it to end.
  ~ForeignHold();

  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;

  // Whether the other process got what it was asked to hold.
  bool held() const { return held_; }
  // The other process lets go and ends; waits for it. Idempotent; from one thread at a time.
  void release();

 protected:
  ForeignHold() = default;

  bool held_ = false;
  // The child's identifier (POSIX) or process handle (Windows), and the end of the pipe
  // whose close tells the child to let go.
  std::intptr_t child_ = -1;
  std::intptr_t release_pipe_ = -1;
};

// The lock of `file`, held by the other process.
class ForeignLock : public ForeignHold {
 public:
  // Starts the other process, which opens the file (creating it when missing) and tries to
  // lock it without waiting; returns once it has tried. Throws std::runtime_error when the
  // process cannot be started or does not report.
  explicit ForeignLock(const std::filesystem::path& file);
};

// Windows only: the file or folder at `path` held open by another process (the program
// kestrun-test-lock-holder) the way an on-access virus scanner holds a new file: for
// reading, with deletion, and so renaming and removal, not shared.
class ForeignOpenHandle : public ForeignHold {
 public:
  // Starts the other process and returns once it has opened `path` or failed to. Throws
  // std::runtime_error when the process cannot be started or does not report.
  explicit ForeignOpenHandle(const std::filesystem::path& path);
};

}  // namespace kestrun_testing
