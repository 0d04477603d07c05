// zlib's raw inflate (window bits -15: no wrapper, 32 KiB window).
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "kestrun_unified/install/inflater.h"
#include "kestrun_unified/install/zip_reader.h"

namespace kestrun_unified::install {

namespace {

// zlib counts in uInt; larger spans are handed over in pieces of this size.
constexpr std::size_t ZLIB_MAX_SPAN = std::numeric_limits<uInt>::max();

// Hands zlib at most ZLIB_MAX_SPAN bytes of pending_ at a time and keeps the CRC-32 of its output
// itself, since raw inflate computes none.
class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() {
    // Negative window bits select raw deflate with the 32 KiB window; an init failure is reported
    // as an allocation failure.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~ZlibInflater() override { inflateEnd(&stream_); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  void reset() override {
    // The reset keeps zlib's allocated state; clearing next_in and avail_in makes needs_input()
    // true until the new stream gets input.
    inflateReset(&stream_);
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    pending_ = {};
    finished_ = false;
    failed_ = false;
    crc_ = 0;
  }

  void set_input(std::span<const std::uint8_t> input) override {
    pending_ = input;
    take_pending();
  }

  bool needs_input() const override {
    return !finished_ && !failed_ && stream_.avail_in == 0 && pending_.empty();
  }

  std::size_t inflate(std::span<std::uint8_t> output) override {
    if (failed_) {
      throw ZipError("damaged deflate data");
    }
    std::size_t produced = 0;
    while (!finished_ && produced < output.size()) {
      // A new piece is taken only once zlib has consumed the last one, so a span longer than uInt
      // goes in over several rounds.
      if (stream_.avail_in == 0) {
        take_pending();
      }
      const std::size_t room = std::min(output.size() - produced, ZLIB_MAX_SPAN);
      stream_.next_out = output.data() + produced;
      stream_.avail_out = static_cast<uInt>(room);
      const uInt before_in = stream_.avail_in;
      const int status = ::inflate(&stream_, Z_NO_FLUSH);
      const std::size_t got = room - stream_.avail_out;
      // Only the bytes this call wrote are added, so crc_ covers exactly the output since reset().
      crc_ = static_cast<std::uint32_t>(
          ::crc32(crc_, output.data() + produced, static_cast<uInt>(got)));
      produced += got;
      if (status == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR after some bytes moved only means input or room ran out in that call, so the
      // loop goes on.
      const bool progressed = got > 0 || stream_.avail_in != before_in;
      if ((status == Z_OK || status == Z_BUF_ERROR) && progressed) {
        continue;
      }
      // No progress and no input left: the caller must call set_input() before the next inflate().
      if ((status == Z_OK || status == Z_BUF_ERROR) && stream_.avail_in == 0) {
        break;  // more input needed
      }
      // A data error, or no progress although input and room were there.
      failed_ = true;
      // Bytes decoded before the fault are returned now; failed_ makes the next call throw.
      if (produced == 0) {
        throw ZipError("damaged deflate data");
      }
      break;
    }
    return produced;
  }

  bool finished() const override { return finished_; }
  // What zlib has not consumed plus what was never handed to it.
  std::size_t unused_input() const override { return stream_.avail_in + pending_.size(); }
  std::uint32_t crc32() const override { return crc_; }

 private:
  void take_pending() {
    const std::size_t piece = std::min(pending_.size(), ZLIB_MAX_SPAN);
    // zlib's next_in is not const-qualified in every build; it never writes through it.
    stream_.next_in = const_cast<Bytef*>(pending_.data());
    stream_.avail_in = static_cast<uInt>(piece);
    pending_ = pending_.subspan(piece);
  }

  z_stream stream_{};
  std::span<const std::uint8_t> pending_;
  bool finished_ = false;
  bool failed_ = false;
  std::uint32_t crc_ = 0;
};

}  // namespace

std::unique_ptr<Inflater> make_zlib_inflater() {
  return std::make_unique<ZlibInflater>();
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // For example, a span of 5 GiB is hashed as one piece of 4294967295 bytes and then the remaining
  // bytes.
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), ZLIB_MAX_SPAN);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(piece)));
    bytes = bytes.subspan(piece);
  }
  return crc;
}

}  // namespace kestrun_unified::install
