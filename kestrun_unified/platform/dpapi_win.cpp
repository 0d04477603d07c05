/*
 * Implements the sealing seam with crypt32's CryptProtectData and CryptUnprotectData, bound to the
 * current user because no machine flag is passed. Each call copies its inputs into owned strings,
 * points DATA_BLOBs at them, and copies the system-allocated output into a std::string before
 * freeing it. Every failure, including an input whose length does not fit a DWORD, throws
 * LauncherError with PROTECTION_REFUSED.
 */
#include "kestrun_unified/platform/dpapi.h"

#include <windows.h>
#include <wincrypt.h>

#include <limits>
#include <string>

#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/core_contract.h"

#if defined(_MSC_VER)
#pragma comment(lib, "crypt32.lib")
#endif

namespace kestrun_unified::platform {
namespace {

[[noreturn]] void refused() {
  throw unified_launcher::LauncherError(std::string(PROTECTION_REFUSED));
}

// A DATA_BLOB over bytes the launcher owns for the length of one call.
DATA_BLOB blob_over(std::string& bytes) {
  // DATA_BLOB lengths are DWORD, so a longer string is refused here rather than cut short by the
  // cast below.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    refused();
  }
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(bytes.data());
  return blob;
}

// The output's bytes copied into the launcher's own memory; the system's copy is freed with
// LocalFree whether or not the copy succeeds.
std::string take_output(const DATA_BLOB& output) {
  // The guard is made before anything else so the system's buffer is freed on every return, the
  // throw of the copy included.
  const win32::LocalMemory guard(output.pbData);
  if (output.pbData == nullptr || output.cbData == 0) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

class WindowsDataProtection final : public DataProtection {
 public:
  std::string protect(std::string_view data, std::string_view entropy,
                      std::string_view description) const override {
    // blob_over needs a writable std::string, so the views are copied into strings that live until
    // the call returns.
    std::string input(data);
    std::string entropy_bytes(entropy);
    const std::wstring wide_description = win32::to_wide(description);
    DATA_BLOB input_blob = blob_over(input);
    DATA_BLOB entropy_blob = blob_over(entropy_bytes);
    DATA_BLOB output{};
    if (!::CryptProtectData(&input_blob, wide_description.c_str(), &entropy_blob, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &output)) {
      refused();
    }
    return take_output(output);
  }

  std::string unprotect(std::string_view data, std::string_view entropy) const override {
    std::string input(data);
    std::string entropy_bytes(entropy);
    DATA_BLOB input_blob = blob_over(input);
    DATA_BLOB entropy_blob = blob_over(entropy_bytes);
    DATA_BLOB output{};
    // The second argument would receive the stored description; nullptr skips it.
    if (!::CryptUnprotectData(&input_blob, nullptr, &entropy_blob, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &output)) {
      refused();
    }
    return take_output(output);
  }
};

}  // namespace

const DataProtection& system_data_protection() {
  // A function-local static is built once, even when first reached from several threads.
  static const WindowsDataProtection protection;
  return protection;
}

}  // namespace kestrun_unified::platform
