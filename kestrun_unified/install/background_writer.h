// Writing and hashing beside reading: a helper thread writes each block handed to it into a
// file and feeds it to a SHA-256 computation, while the caller fills the next block. Used by
// the download (receiving beside writing) and by the extraction of large entries (inflating
// beside writing).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "kestrun_unified/install/digest.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/sha256.h"

namespace kestrun_unified::install {

// Writes blocks into the file and feeds them to a SHA-256 computation on a thread of its
// own, so that the next block is received and decrypted meanwhile. One block at a time:
// start(), then wait() before the block's memory is used again. Destruction waits for a block
// in progress. `ops` writes the blocks; `digests` is the digest engine's seam.
class BackgroundWriter {
 public:
  BackgroundWriter(const platform::FileOps& ops, platform::File& file, platform::DigestSeam digests)
      : ops_(ops), file_(file), digest_(digests), thread_([this] { run(); }) {}
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;
  ~BackgroundWriter() {
    {
      const std::lock_guard guard(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(const char* data, std::size_t size) {
    {
      const std::lock_guard guard(mutex_);
      data_ = data;
      size_ = size;
      pending_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the block in progress; rethrows a failure to write it or to hash it. After a
  // failure, nothing more is written.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

  // Waits for the block in progress; the digest of every block written since the start.
  Digest digest() {
    wait();
    return digest_.digest();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return pending_ || quit_; });
      if (!pending_) {
        return;
      }
      const char* data = data_;
      const std::size_t size = size_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        ops_.write(file_, std::string_view(data, size));
        digest_.update(data, size);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      pending_ = false;
      changed_.notify_all();
    }
  }

  const platform::FileOps& ops_;
  platform::File& file_;
  platform::Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
  bool quit_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kestrun_unified::install
