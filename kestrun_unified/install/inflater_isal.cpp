// ISA-L's raw inflate, 2 to 3 times faster than zlib on x86, with the CRC-32 of the output
// computed inside the decoder. Built only when the build found libisal (KESTRUN_HAVE_ISAL).
#include "kestrun_unified/install/inflater.h"

#if KESTRUN_HAVE_ISAL

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "kestrun_unified/install/zip_reader.h"

namespace kestrun_unified::install {

namespace {

// ISA-L counts in uint32_t; larger spans are handed over in pieces of this size.
constexpr std::size_t ISAL_MAX_SPAN = std::numeric_limits<std::uint32_t>::max();

class IsalInflater final : public Inflater {
 public:
  // isal_inflate_init sets every field a stream reads before writing it; the buffers of the
  // state (about 70 KiB) are touched only as far as a stream uses them.
  IsalInflater() : state_(std::make_unique_for_overwrite<inflate_state>()) { reset(); }

  void reset() override {
    isal_inflate_init(state_.get());
    // Raw deflate with the gzip CRC-32 of the output kept in state_->crc.
    state_->crc_flag = ISAL_GZIP_NO_HDR;
    pending_ = {};
    failed_ = false;
  }

  void set_input(std::span<const std::uint8_t> input) override {
    pending_ = input;
    take_pending();
  }

  bool needs_input() const override {
    return !finished() && !failed_ && state_->avail_in == 0 && pending_.empty();
  }

  std::size_t inflate(std::span<std::uint8_t> output) override {
    if (failed_) {
      throw ZipError("damaged deflate data");
    }
    std::size_t produced = 0;
    while (!finished() && produced < output.size()) {
      if (state_->avail_in == 0) {
        take_pending();
      }
      const std::size_t room = std::min(output.size() - produced, ISAL_MAX_SPAN);
      state_->next_out = output.data() + produced;
      state_->avail_out = static_cast<std::uint32_t>(room);
      const std::uint32_t before_in = state_->avail_in;
      const int status = isal_inflate(state_.get());
      const std::size_t got = room - state_->avail_out;
      // A match that reaches back before the stream's start, or whose distance symbol no
      // stream may use, is written out (bytes that are not part of the stream) before ISA-L
      // refuses it: nothing of that call is handed on.
      if (status != ISAL_INVALID_LOOKBACK && status != ISAL_INVALID_SYMBOL) {
        produced += got;
      }
      if (status == ISAL_DECOMP_OK) {
        if (got > 0 || state_->avail_in != before_in) {
          continue;
        }
        if (state_->avail_in == 0) {
          break;  // more input needed
        }
      }
      // Invalid block, symbol or distance, or no progress although input and room were there.
      failed_ = true;
      if (produced == 0) {
        throw ZipError("damaged deflate data");
      }
      break;
    }
    return produced;
  }

  bool finished() const override { return state_->block_state == ISAL_BLOCK_FINISH; }

  std::size_t unused_input() const override {
    // The decoder reads ahead into a bit buffer; whole bytes left there were never part of the
    // stream.
    const auto buffered = static_cast<std::size_t>(std::max(state_->read_in_length, 0) / 8);
    return state_->avail_in + buffered + pending_.size();
  }

  std::uint32_t crc32() const override { return state_->crc; }

 private:
  void take_pending() {
    const std::size_t piece = std::min(pending_.size(), ISAL_MAX_SPAN);
    // ISA-L's next_in is not const-qualified; it never writes through it.
    state_->next_in = const_cast<std::uint8_t*>(pending_.data());
    state_->avail_in = static_cast<std::uint32_t>(piece);
    pending_ = pending_.subspan(piece);
  }

  // About 40 KiB: kept on the heap.
  std::unique_ptr<inflate_state> state_;
  std::span<const std::uint8_t> pending_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Inflater> make_isal_inflater() {
  return std::make_unique<IsalInflater>();
}

}  // namespace kestrun_unified::install

#else

namespace kestrun_unified::install {

std::unique_ptr<Inflater> make_isal_inflater() {
  return nullptr;
}

}  // namespace kestrun_unified::install

#endif
