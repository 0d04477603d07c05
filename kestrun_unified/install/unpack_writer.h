// The writing half of the extraction: creates folders and files in the destination, writes
// each file's blocks and computes its SHA-256, on a thread of its own, while the caller's thread
// reads and inflates the next blocks. Work travels in a small fixed pool of chunks (CHUNK_SIZE
// bytes each, with the operations that use it), so memory stays flat however large
// the package is, and many small files share one hand-over.
//
// Operations are carried out strictly in the order they were handed over. After the first
// failure of the writing thread nothing more is written; the failure is rethrown to the caller
// by a later room() or settle(). Every method is for the caller's thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrun_unified/install/digest.h"
#include "kestrun_unified/install/zip_reader.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/sha256.h"

namespace kestrun_unified::install {

class UnpackWriter {
 public:
  // Chunks in flight between the two threads: one filled while the other is written. A third
  // measured no faster.
  static constexpr std::size_t POOL_SIZE = 2;
  // Bytes of one chunk: half a read block, which halves the pool's memory; a block larger
  // than a chunk's free room is simply read in two parts.
  static constexpr std::size_t CHUNK_SIZE = BLOCK_SIZE / 2;
  // A chunk with less free room than this is handed over before a large block is read.
  static constexpr std::size_t MIN_BLOCK = 65536;

  explicit UnpackWriter(std::filesystem::path destination);
  // Discards whatever has not been written yet and joins the writing thread.
  ~UnpackWriter();
  UnpackWriter(const UnpackWriter&) = delete;
  UnpackWriter& operator=(const UnpackWriter&) = delete;

  // Creates the folder `path` (relative, "/"-separated) and its missing parents. `path` must
  // stay unchanged until settle() has returned.
  void folder(std::string_view path);
  // Creates the missing parents of `path` and then the file itself, exclusively; with
  // `executable`, with the owner's execute permission (POSIX). When the file ends, its
  // SHA-256 is written into `digest`. Both must stay in place until settle() has returned.
  void begin_file(std::string_view path, bool executable, Digest& digest);
  // Room for the current file's next block: at most `wanted` bytes and never more than
  // CHUNK_SIZE; at least min(wanted, MIN_BLOCK) bytes.
  std::span<std::uint8_t> room(std::size_t wanted);
  // The first `count` bytes of the last room() are the file's next block.
  void commit(std::size_t count);
  // Closes the current file and writes its digest.
  void end_file();

  // Waits until everything handed over has been carried out; rethrows the writing thread's
  // failure, if any.
  void settle();

 private:
  enum class Kind { folder, begin_file, data, end_file };
  struct Operation {
    Kind kind;
    std::size_t size = 0;
    std::string_view path;
    Digest* digest = nullptr;
    bool executable = false;
  };
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t used = 0;
    std::vector<Operation> operations;
  };

  Chunk& current();
  void hand_over();
  void rethrow_failure();
  void run();
  void apply(Chunk& chunk);
  void make_folders(std::string_view path);
  std::filesystem::path target(std::string_view path) const;

  const std::filesystem::path destination_;
  std::vector<Chunk> chunks_;

  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk*> free_;
  std::vector<Chunk*> ready_;  // in hand-over order
  std::size_t handed_over_ = 0;
  std::size_t carried_out_ = 0;
  bool stopping_ = false;
  bool discard_ = false;
  bool failed_ = false;
  std::exception_ptr failure_;

  // The caller's side.
  Chunk* filling_ = nullptr;

  // The writing thread's side.
  platform::File file_;
  Digest* file_digest_ = nullptr;
  platform::Sha256 sha_;
  std::string last_folder_;
  bool folder_known_ = false;

  std::thread thread_;  // last: starts after every member above exists
};

}  // namespace kestrun_unified::install
