// The public error text: what the window shows for a failure, with secrets masked.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace unified_launcher {

// Shown in place of any error whose own text must not reach the user.
inline constexpr std::string_view GENERIC_ERROR =
    "Não foi possível concluir a operação. Tente novamente.";

// What replaces each masked span.
inline constexpr std::string_view MASK = "[oculto]";

// Texts that betray an internal failure; a message containing one becomes GENERIC_ERROR.
inline constexpr std::string_view FORBIDDEN_WORDS[] = {"Traceback", "KESTRUN_ACCESS_TOKEN"};

// Longest public error text, in code points.
inline constexpr std::size_t PUBLIC_ERROR_LIMIT = 420;

// Replaces every occurrence of every non-empty secret in `message` with MASK. Occurrences
// are all found in the original message, overlapping ones (of the same secret or of
// different ones) merge into one span, and each span becomes one MASK; spans that only
// touch stay separate. A MASK is never searched again, so no secret can garble it, and no
// part of a secret survives when another secret lies inside it.
std::string mask_secrets(std::string_view message, std::initializer_list<std::string_view> secrets);

// The text the window shows for `error`:
// 1. the error's text, trimmed, when it is a LauncherError (or derived) or exactly a
//    std::runtime_error; empty for any other kind (other runtime_error subclasses such as
//    std::system_error, std::filesystem::filesystem_error or std::range_error, library
//    errors, non-standard exceptions);
// 2. an empty message becomes GENERIC_ERROR, which is shown as it is;
// 3. secrets are masked (mask_secrets);
// 4. a message holding one of FORBIDDEN_WORDS becomes GENERIC_ERROR;
// 5. the first PUBLIC_ERROR_LIMIT code points, never cutting a UTF-8 sequence.
// Any thread; never throws anything but std::bad_alloc.
std::string _public_error(const std::exception_ptr& error,
                          std::initializer_list<std::string_view> secrets = {});

}  // namespace unified_launcher
