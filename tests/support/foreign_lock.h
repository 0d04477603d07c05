// The lock of a file held by another process, as a second launcher would hold it: an
// advisory lock on the whole file on POSIX (flock, in a forked child), a lock on byte 0 on
// Windows (LockFileEx, in the small program kestrun-test-lock-holder beside the test). On
// Windows also a handle such as a virus scanner keeps on a new file, in the same program.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrun_testing {

class ForeignLock {
 public:
  // Starts the other process, which opens the file (creating it when missing) and tries to
  // lock it without waiting; returns once it has tried. Throws std::runtime_error when the
  // process cannot be started or does not report.
  explicit ForeignLock(const std::filesystem::path& file);
  // Releases the lock and waits for the other process to end.
  ~ForeignLock();

  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  // Whether the other process got the lock.
  bool held() const { return held_; }
  // The other process releases the lock and ends; waits for it. Idempotent.
  void release();

 private:
  bool held_ = false;
  // The child's identifier (POSIX) or process handle (Windows), and the end of the pipe
  // whose close tells the child to let go.
  std::intptr_t child_ = -1;
  std::intptr_t release_pipe_ = -1;
};

// Windows only: the file or folder at `path` held open by another process (the program
// kestrun-test-lock-holder) the way an on-access virus scanner holds a new file: for
// reading, with deletion, and so renaming and removal, not shared.
class ForeignOpenHandle {
 public:
  // Starts the other process and returns once it has opened `path` or failed to. Throws
  // std::runtime_error when the process cannot be started or does not report.
  explicit ForeignOpenHandle(const std::filesystem::path& path);
  // Closes the handle and waits for the other process to end.
  ~ForeignOpenHandle();

  ForeignOpenHandle(const ForeignOpenHandle&) = delete;
  ForeignOpenHandle& operator=(const ForeignOpenHandle&) = delete;

  // Whether the other process opened the path.
  bool held() const { return held_; }
  // The other process closes the handle and ends; waits for it. Idempotent; from one thread
  // at a time.
  void release();

 private:
  bool held_ = false;
  std::intptr_t child_ = -1;
  std::intptr_t release_pipe_ = -1;
};

}  // namespace kestrun_testing
