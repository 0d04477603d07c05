// Raw deflate decompression behind one small interface, so that the ZIP reader runs on zlib
// everywhere and on ISA-L's faster inflater where the build has it (Linux on x86).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrun_unified::install {

// One raw deflate stream at a time (no zlib or gzip wrapper). The inflater keeps a view of
// the input it is given until it has consumed it, so the caller keeps that buffer unchanged
// until needs_input() says so. Not thread-safe; one object per thread.
class Inflater {
 public:
  virtual ~Inflater() = default;

  // Starts a new stream and forgets any input.
  virtual void reset() = 0;
  // Hands over the next piece of compressed input; only when needs_input().
  virtual void set_input(std::span<const std::uint8_t> input) = 0;
  // True when every byte handed over has been consumed and the stream has not finished.
  virtual bool needs_input() const = 0;
  // Writes up to `output.size()` decompressed bytes and returns how many. Returns 0 once the
  // stream has finished or when more input is needed. Throws ZipError (zip_reader.h) when the
  // data is not valid deflate; bytes produced before the fault are returned first and the
  // error is thrown by the next call. Every byte returned belongs to the stream's sound part;
  // an inflater may withhold some of the last ones before a fault (ISA-L withholds what it
  // decoded in the call that found a match reaching before the stream's start or a symbol
  // that no stream may use), never return one from beyond it.
  virtual std::size_t inflate(std::span<std::uint8_t> output) = 0;
  // True once the final block has been decoded and all its output delivered.
  virtual bool finished() const = 0;
  // After finished(): how many bytes of the input handed over lie beyond the stream's end.
  virtual std::size_t unused_input() const = 0;
  // CRC-32 of everything produced since reset().
  virtual std::uint32_t crc32() const = 0;
};

// The fastest inflater this build has.
std::unique_ptr<Inflater> make_inflater();
// zlib's inflater: always present.
std::unique_ptr<Inflater> make_zlib_inflater();
// ISA-L's inflater, or nullptr when the build has no ISA-L.
std::unique_ptr<Inflater> make_isal_inflater();

// CRC-32 (the ZIP and gzip polynomial) of `bytes`, continuing from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace kestrun_unified::install
