/*
 * Unpacks an archive's files on a second thread: the caller's thread records folder, file-start,
 * data and file-end operations, together with the file bytes, into one pooled chunk at a time and
 * hands each full chunk to the writing thread through `ready_`. The writing thread applies each
 * chunk's operations in order, writing the bytes and hashing them into each file's digest, then
 * returns the emptied chunk to `free_`. `handed_over_` and `carried_out_` let settle() wait until
 * everything queued is done. The first failure is stored and every later chunk is skipped but
 * still recycled and counted, so neither thread waits forever.
 */
#include "kestrun_unified/install/unpack_writer.h"

#include <string_view>
#include <utility>

namespace kestrun_unified::install {

namespace fs = std::filesystem;

namespace {

// The platform's default for new files, plus the owner's execute bit for the bot's programs.
constexpr fs::perms FILE_PERMS = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write;
constexpr fs::perms EXECUTABLE_PERMS = FILE_PERMS | fs::perms::owner_exec;

// "a/b/c.txt" gives "a/b"; a top-level "c.txt" gives an empty view, which make_folders ignores.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

// Every chunk buffer is allocated once, uninitialised, since bytes are written before being read;
// `chunks_` never resizes, so the pointers kept in `free_` and `ready_` stay valid.
UnpackWriter::UnpackWriter(fs::path destination)
    : destination_(std::move(destination)), chunks_(POOL_SIZE) {
  for (Chunk& chunk : chunks_) {
    chunk.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    free_.push_back(&chunk);
  }
  thread_ = std::thread([this] { run(); });
}

// `discard_` makes run() recycle any chunk still queued without writing it, and `stopping_` lets
// run() return once the queue is empty, so the join never hangs.
UnpackWriter::~UnpackWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    discard_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void UnpackWriter::folder(std::string_view path) {
  current().operations.push_back({Kind::folder, 0, path, nullptr, false});
}

void UnpackWriter::begin_file(std::string_view path, bool executable, Digest& digest) {
  current().operations.push_back({Kind::begin_file, 0, path, &digest, executable});
}

// With MIN_BLOCK 65536, a chunk with 40,000 bytes free asked for 100,000 is handed over and the
// fresh chunk offers min(100,000, CHUNK_SIZE); asked for 1,000, the same chunk simply offers
// 1,000.
std::span<std::uint8_t> UnpackWriter::room(std::size_t wanted) {
  wanted = std::min(wanted, CHUNK_SIZE);
  if (filling_ != nullptr && CHUNK_SIZE - filling_->used < std::min(wanted, MIN_BLOCK)) {
    hand_over();
  }
  Chunk& chunk = current();
  const std::size_t size = std::min(wanted, CHUNK_SIZE - chunk.used);
  return std::span<std::uint8_t>(chunk.bytes.get() + chunk.used, size);
}

// A data operation records only its length; apply() finds its bytes by summing earlier lengths, so
// commits must follow the room() they fill.
void UnpackWriter::commit(std::size_t count) {
  Chunk& chunk = current();
  chunk.operations.push_back({Kind::data, count, {}, nullptr, false});
  chunk.used += count;
}

void UnpackWriter::end_file() {
  current().operations.push_back({Kind::end_file, 0, {}, nullptr, false});
}

// Blocks while both chunks are with the writer; `failed_` in the predicate wakes the caller so the
// failure is rethrown instead of waiting.
UnpackWriter::Chunk& UnpackWriter::current() {
  if (filling_ == nullptr) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_) {
      lock.unlock();
      rethrow_failure();
    }
    filling_ = free_.back();
    free_.pop_back();
  }
  return *filling_;
}

// The count is raised under the lock so settle() compares it with `carried_out_` consistently.
void UnpackWriter::hand_over() {
  if (filling_ == nullptr) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(filling_);
    ++handed_over_;
  }
  filling_ = nullptr;
  changed_.notify_all();
}

// The pointer is copied under the lock and rethrown outside it; with no failure this returns.
void UnpackWriter::rethrow_failure() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// A partly filled chunk is handed over first, otherwise its operations would never run and the
// counts would never match.
void UnpackWriter::settle() {
  hand_over();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return carried_out_ == handed_over_; });
  }
  rethrow_failure();
}

// Returns only when stopping and nothing is queued, so queued chunks are always drained first.
void UnpackWriter::run() {
  while (true) {
    Chunk* chunk = nullptr;
    bool skip = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !ready_.empty() || stopping_; });
      if (ready_.empty()) {
        return;
      }
      chunk = ready_.front();
      // Taking the front keeps hand-over order; the queue never holds more than POOL_SIZE chunks.
      ready_.erase(ready_.begin());
      skip = failed_ || discard_;
    }
    if (!skip) {
      try {
        apply(*chunk);
      } catch (...) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        failure_ = std::current_exception();
      }
    }
    // Reset whether applied or skipped, so a recycled chunk starts empty.
    chunk->used = 0;
    chunk->operations.clear();
    {
      std::lock_guard lock(mutex_);
      free_.push_back(chunk);
      ++carried_out_;
    }
    changed_.notify_all();
  }
}

// `file_`, `file_digest_` and `sha_` live outside the chunk because one file's operations may span
// several chunks.
void UnpackWriter::apply(Chunk& chunk) {
  std::size_t offset = 0;
  for (const Operation& operation : chunk.operations) {
    switch (operation.kind) {
      case Kind::folder:
        make_folders(operation.path);
        break;
      case Kind::begin_file:
        make_folders(parent_of(operation.path));
        // Exclusive creation refuses a path that already exists instead of overwriting it.
        file_ = platform::create_exclusive(target(operation.path),
                                           operation.executable ? EXECUTABLE_PERMS : FILE_PERMS);
        file_digest_ = operation.digest;
        break;
      case Kind::data: {
        const auto* bytes = reinterpret_cast<const char*>(chunk.bytes.get() + offset);
        file_.write_all(std::string_view(bytes, operation.size));
        sha_.update(bytes, operation.size);
        offset += operation.size;
        break;
      }
      case Kind::end_file:
        file_.close();
        *file_digest_ = sha_.digest();
        break;
    }
  }
}

// Only the most recent folder is remembered, so a folder revisited later is created again, which
// create_folders is given to do.
void UnpackWriter::make_folders(std::string_view path) {
  // Entries usually come grouped by folder, so remembering the last one saves nearly every
  // look-up without a table that grows with the package.
  if (path.empty() || (folder_known_ && path == last_folder_)) {
    return;
  }
  platform::create_folders(target(path));
  last_folder_.assign(path);
  folder_known_ = true;
}

fs::path UnpackWriter::target(std::string_view path) const {
  // Package paths are UTF-8 on every platform; "/" separates components everywhere.
  return destination_ / fs::path(std::u8string(path.begin(), path.end()));
}

}  // namespace kestrun_unified::install
