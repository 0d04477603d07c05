// Streaming SHA-256 (the platform's implementation) against published test vectors.
#include "kestrun_unified/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrun_unified/install/zip_reader.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace kestrun_unified::platform {
namespace {

namespace testing = kestrun_unified::install::testing;

// Expected lowercase hex digests: EMPTY for no input, ABC for "abc" and MILLION_A for one million
// 'a' bytes, as the tests below feed them.
constexpr char EMPTY[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char ABC[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char MILLION_A[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The digest must not depend on how the input is split into update calls, nor on whether it was
// given in one call.
TEST(Sha256, MatchesTestVectorsWhateverThePieces) {
  EXPECT_EQ(sha256_hex(""), EMPTY);
  EXPECT_EQ(sha256_hex("abc"), ABC);
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  const std::string million(1000000, 'a');
  // Piece sizes: a single byte, 63 (one short of a 64-byte block, so the pieces straddle block
  // edges), 65536, and the whole input in one call.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{63}, std::size_t{65536}, million.size()}) {
    SCOPED_TRACE(piece);
    Sha256 sha;
    for (std::size_t at = 0; at < million.size(); at += piece) {
      // The last piece is clipped to what is left. With a piece size of 63 the loop makes 15873
      // full calls covering 999999 bytes, then one call of 1 byte.
      sha.update(million.data() + at, std::min(piece, million.size() - at));
    }
    EXPECT_EQ(sha.hex_digest(), MILLION_A);
    // The object starts over after a digest.
    sha.update("abc");
    EXPECT_EQ(sha.hex_digest(), ABC);
    // The digest at 38 reset the state, so a digest with no update in between is the digest of no
    // input.
    EXPECT_EQ(sha.hex_digest(), EMPTY);
  }

  Sha256 moved_from;
  moved_from.update("ab");
  // The moved-to object carries the buffered "ab", so one more "c" completes the input "abc".
  Sha256 moved = std::move(moved_from);
  moved.update("c");
  EXPECT_EQ(moved.hex_digest(), ABC);
}

TEST(Sha256, FilesAreHashedInBlocksAndFailuresPassUntranslated) {
  testing::TempFolder folder;
  // Three full read blocks plus 17 bytes, so the file reader has to handle a short final block.
  std::string content(3 * SHA256_READ_BLOCK + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  testing::write_bytes(folder / "big.bin", content);
  testing::write_bytes(folder / "empty.bin", "");
  // Hashing from disk must give the same digest as hashing the same bytes held in memory.
  EXPECT_EQ(sha256_file(folder / "big.bin"), sha256_hex(content));
  EXPECT_EQ(sha256_file(folder / "empty.bin"), EMPTY);

  // A missing file surfaces as the filesystem_error itself, not translated into another error
  // type.
  EXPECT_THROW(sha256_file(folder / "absent.bin"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kestrun_unified::platform
