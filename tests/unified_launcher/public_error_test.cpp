/*
 * Checks _public_error, which turns a captured exception into the one line the launcher window may
 * show. The tests expect it to keep the text of LauncherError and its subclasses, and of an object
 * whose type is exactly std::runtime_error, then trim it. Every other case falls back to
 * GENERIC_ERROR, and so does a blank text or a text holding a forbidden word. Given secrets are
 * replaced by "[oculto]" before the result is cut at 420 code points. Each test builds errors
 * through error_of and compares the returned string; the table tests use SCOPED_TRACE so that a
 * failing row names itself.
 */
#include "unified_launcher/public_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/zip_reader.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/sha256.h"
#include "unified_launcher/core_contract.h"

namespace unified_launcher {
namespace {

namespace text = kestrun_unified::text;

// Copied into a std::string so that it can fill the rows' std::string fields and be compared with
// EXPECT_EQ.
const std::string GENERIC(GENERIC_ERROR);

// A core error with an HTTP status, as the service client raises them.
class StatusError : public LauncherError {
 public:
  using LauncherError::LauncherError;
};

// Builds the exception_ptr that _public_error takes, holding an error of the exact type E, as a
// catch site would capture it.
template <typename E>
std::exception_ptr error_of(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Only LauncherError and its subclasses, and an object whose type is exactly std::runtime_error,
// keep their text. Subclasses of runtime_error such as system_error, range_error and
// filesystem_error turn generic, and so do other std::exception kinds, a thrown int and a null
// exception_ptr.
TEST(PublicErrorTest, KeepsTheTextOnlyOfLauncherErrorsAndPlainRuntimeErrors) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    std::string shown;
  };
  // The last rows use kinds that keep their text, so only the text rules act. Surrounding white
  // space is trimmed, and a text that trims to nothing (including U+3000 and U+2029) turns
  // generic. "Traceback" or "KESTRUN_ACCESS_TOKEN" anywhere makes it generic, while lower-case
  // "traceback" passes.
  const Row rows[] = {
      {"LauncherError, trimmed", error_of(LauncherError("  Conta bloqueada.\n")),
       "Conta bloqueada."},
      {"derived from LauncherError", error_of(StatusError("Servidor indisponível.")),
       "Servidor indisponível."},
      {"exactly std::runtime_error", error_of(std::runtime_error("Falha do núcleo inerte.")),
       "Falha do núcleo inerte."},
      {"std::system_error",
       error_of(std::system_error(std::make_error_code(std::errc::permission_denied), "open")),
       GENERIC},
      {"std::filesystem::filesystem_error",
       error_of(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::no_space_on_device))),
       GENERIC},
      {"std::range_error", error_of(std::range_error("fora do intervalo")), GENERIC},
      {"std::regex_error", error_of(std::regex_error(std::regex_constants::error_paren)), GENERIC},
      {"std::logic_error", error_of(std::logic_error("erro lógico")), GENERIC},
      {"library error (JSON)", error_of(kestrun_unified::json::ParseError("unexpected '}'")),
       GENERIC},
      // Every error kind of the core that carries a text of its own (in English, for
      // developers) is no runtime error: the window never shows that text.
      {"the SHA-256 facility's error",
       error_of(kestrun_unified::platform::DigestError("EVP_DigestUpdate failed")), GENERIC},
      {"the transport's error",
       error_of(kestrun_unified::platform::TransportError("Couldn't connect to server")), GENERIC},
      {"a malformed answer",
       error_of(kestrun_unified::platform::MalformedResponse("Weird server reply")), GENERIC},
      {"the ZIP reader's error",
       error_of(kestrun_unified::install::ZipError("end of central directory not found")), GENERIC},
      {"the JSON writer's error", error_of(kestrun_unified::json::WriteError("too deep")), GENERIC},
      {"the process facility's error", error_of(kestrun_unified::platform::SpawnError(2)), GENERIC},
      {"cancellation", error_of(Cancelled()), GENERIC},
      {"not a std::exception", std::make_exception_ptr(42), GENERIC},
      {"no error at all", std::exception_ptr(), GENERIC},
      {"blank text", error_of(LauncherError(" \t\n ")), GENERIC},
      {"empty text", error_of(std::runtime_error("")), GENERIC},
      {"white space of the text rules (U+3000, U+2029)", error_of(LauncherError("\u3000\u2029")),
       GENERIC},
      {"Traceback", error_of(std::runtime_error("Traceback (most recent call last):")), GENERIC},
      {"KESTRUN_ACCESS_TOKEN", error_of(LauncherError("KESTRUN_ACCESS_TOKEN ausente.")), GENERIC},
      {"the forbidden words are case-sensitive", error_of(LauncherError("traceback longo")),
       "traceback longo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Called without secrets, so only the kind, trim and word rules decide the result here.
    EXPECT_EQ(_public_error(row.error), row.shown);
  }
}

// The three secrets are the password, the offered token and the current token. Every occurrence of
// each becomes "[oculto]", and overlapping spans merge into one mask. For "aaa!" with "aa", the
// matches at 0 and 1 overlap and merge into 0–3, giving "[oculto]!". Spans that only touch each
// get their own mask, and letters of an inserted mask are never matched again.
TEST(PublicErrorTest, MasksEverySecretAndMergesOverlappingOccurrences) {
  struct Row {
    const char* name;
    std::string message;
    std::string password;
    std::string offered_token;
    std::string token;
    std::string shown;
  };
  const Row rows[] = {
      {"the typed password", "Senha hunter2 recusada.", "hunter2", "", "",
       "Senha [oculto] recusada."},
      {"a one-letter password masks every occurrence of the letter", "banana", "a", "", "",
       "b[oculto]n[oculto]n[oculto]"},
      {"a one-letter password inside the token", "token abc123 inválido", "1", "abc123", "",
       "token [oculto] inválido"},
      {"password xa, token abc: xabc is one span", "xabc", "xa", "abc", "", "[oculto]"},
      {"spans that only touch stay separate", "abcd", "ab", "cd", "", "[oculto][oculto]"},
      {"overlapping occurrences of one secret", "aaa!", "aa", "", "", "[oculto]!"},
      {"an inserted mask is never searched again", "o token", "o", "", "", "[oculto] t[oculto]ken"},
      {"both tokens", "velho T1 novo T2", "", "T1", "T2", "velho [oculto] novo [oculto]"},
      {"the current token holding the offered one", "XYZ-T1-XYZ", "", "T1", "XYZ-T1-XYZ",
       "[oculto]"},
      {"masking is case-sensitive", "ABC abc", "abc", "", "", "ABC [oculto]"},
      {"empty secrets mask nothing", "nada a esconder", "", "", "", "nada a esconder"},
      {"multi-byte secret", "senha ção!", "ção", "", "", "senha [oculto]!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The braced list is in the order password, offered token, current token; an empty string
    // masks nothing.
    EXPECT_EQ(_public_error(error_of(LauncherError(row.message)),
                            {row.password, row.offered_token, row.token}),
              row.shown);
  }
}

// Masking acts only on a kept text: the generic sentence returned for a logic_error or a blank
// text comes back whole even with one-letter secrets.
TEST(PublicErrorTest, TheGenericSentenceIsNeverMasked) {
  // A short password would otherwise garble the sentence and show its own letters.
  EXPECT_EQ(_public_error(error_of(std::logic_error("x")), {"o", "a"}), GENERIC);
  EXPECT_EQ(_public_error(error_of(LauncherError("   ")), {"N"}), GENERIC);
}

// Masking the secret leaves the forbidden name in place, so the result is still generic.
TEST(PublicErrorTest, AMaskedTextThatStillHoldsAForbiddenWordBecomesGeneric) {
  EXPECT_EQ(_public_error(error_of(LauncherError("KESTRUN_ACCESS_TOKEN=segredo")), {"segredo"}),
            GENERIC);
}

// 1000 letters cut to the first 420, while exactly 420 stay whole, so a text of 420 code points is
// within the limit.
TEST(PublicErrorTest, CutsAt420CodePoints) {
  const std::string long_text(1000, 'x');
  EXPECT_EQ(_public_error(error_of(LauncherError(long_text))), std::string(420, 'x'));

  const std::string exact(420, 'y');
  EXPECT_EQ(_public_error(error_of(LauncherError(exact))), exact);
}

// Masking comes before the cut. The 11-byte secret starts at 415, so the masked text has
// "[oculto]" at 415–422. Cutting at 420 keeps 415 x plus "[ocul", and no byte of the secret
// remains.
TEST(PublicErrorTest, ASecretStraddlingTheCutIsMaskedBeforeIt) {
  const std::string secret = "SEGREDO-123";
  const std::string message = std::string(415, 'x') + secret + std::string(100, 'z');
  const std::string shown = _public_error(error_of(LauncherError(message)), {secret});
  EXPECT_EQ(shown, std::string(415, 'x') + "[ocul");
  EXPECT_EQ(shown.find("SEG"), std::string::npos);
}

// Each unit is one code point of 2, 3 or 4 bytes. 500 units cut to 420 code points, so the byte
// size is 420 times the unit's size and the result stays valid UTF-8.
TEST(PublicErrorTest, TheCutCountsCodePointsAndNeverSplitsASequence) {
  // Two-byte, three-byte and four-byte characters at and around the cut.
  struct Row {
    const char* name;
    std::string unit;
  };
  const Row rows[] = {{"é", "é"}, {"€", "€"}, {"𝄞", "𝄞"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message;
    for (int i = 0; i < 500; ++i) {
      message += row.unit;
    }
    const std::string shown = _public_error(error_of(LauncherError(message)));
    EXPECT_EQ(text::length(shown), 420u);
    EXPECT_EQ(shown.size(), 420 * row.unit.size());
    EXPECT_TRUE(text::is_valid_utf8(shown));
  }
  // 419 letters plus "ç" and "ã" make 421 code points; the cut keeps "ç" whole and drops all of
  // "ã".
  const std::string mixed = std::string(419, 'a') + "çã";
  EXPECT_EQ(_public_error(error_of(LauncherError(mixed))), std::string(419, 'a') + "ç");
}

}  // namespace
}  // namespace unified_launcher
