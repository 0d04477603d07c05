// Standard Base64 (the standard alphabet, with padding, without line breaks), with a strict
// decoder. The launcher carries its own small codec because the same rules must hold on every
// platform, and the libraries at hand either skip white space or accept what follows the
// padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun_unified::settings {

// The Base64 text of `bytes`, padded to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// The bytes of `text`, or nullopt unless `text` is exactly what base64_encode produces for
// some bytes: only characters of the standard alphabet, a length that is a multiple of four,
// one or two "=" only at the very end, and no stray bits in the last character before the
// padding. White space, line breaks and characters outside ASCII are refused.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace kestrun_unified::settings
