// What the Windows implementations of the platform facilities (the *_win.cpp files) share:
// UTF-8 to UTF-16 conversion at the API edge, the one function that turns a path into the
// form handed to the file system, owned handles, and the mapping of Windows error codes.
// Windows only, and deliberately free of <windows.h>.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrun_unified::platform::win32 {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// `path` made absolute (against the current folder where it is relative), "." and ".."
// resolved lexically, every "/" turned into "\", and prefixed with "\\?\" ("\\?\UNC\" for a
// share). Win32 then hands the name to the file system unchanged: no length limit of 260
// characters, and no reading of "con .txt" or "aux  .log" as devices or trimming of trailing
// spaces and dots. A path already in that form is returned as it is. Every file-system call
// of the facilities goes through this; records and messages keep the plain form.
std::wstring extended_path(const std::filesystem::path& path);

// The form of an extended path that every Win32 call takes again where it is short enough:
// "\\?\C:\..." without its prefix, "\\?\UNC\server\..." as "\\server\...". Any other text,
// another extended form included ("\\?\GLOBALROOT\...", "\\?\Volume{...}\..."), is
// returned as it is.
std::wstring plain_path(std::wstring_view path);

// GetFinalPathNameByHandleW's shape (handle, buffer, its size in characters, flags): how the
// files facility asks for a file's final name, and what a test replaces to stand in for a
// volume that the mount manager does not know.
using FinalPathQuery = std::function<unsigned long(void* handle, wchar_t* buffer,
                                                   unsigned long size, unsigned long flags)>;

// platform::resolve, asking `query` for final names. On a volume without a DOS name it gives
// the NT form below "\\?\GLOBALROOT" (files_win.cpp).
std::filesystem::path resolve_with(const std::filesystem::path& path, const FinalPathQuery& query);

// GetLastError() of the calling thread.
unsigned long last_error_code();

// The error code that the facilities throw for the Windows error `code`: the portable
// condition where one fits (a file that exists, a missing file, access denied, a folder that
// is not empty, a full disk...), so that callers compare with std::errc on every platform;
// otherwise the code itself in the system category.
std::error_code error_code(unsigned long code);

// What a facility failed to do, with the Windows error code kept in the text for whoever
// reads a crash report; never shown to the user.
std::string describe(const char* what, unsigned long code);

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, unsigned long code);
[[noreturn]] void fail(const char* what, const std::filesystem::path& path,
                       const std::filesystem::path& other, unsigned long code);
[[noreturn]] void fail_system(const char* what, unsigned long code);

// True for the errors that a virus scanner or the search indexer causes while it holds a new
// file open for a moment: a sharing violation, a lock violation or access denied.
bool is_transient_sharing_error(unsigned long code);

// Runs `attempt` (returning a Windows error code, 0 for success) and tries it again while it
// fails with a transient sharing error and `budget` still holds time for a pause: the pauses
// grow from FIRST_RETRY_PAUSE, doubling up to MAX_RETRY_PAUSE (files.h), and each is taken
// from `budget`, which a caller may share between several calls. Returns the last code.
template <typename Attempt>
unsigned long retry_while_shared(Attempt&& attempt, std::chrono::milliseconds& budget);

// Whether `resource` holds something to release: any value but the empty one (null).
template <typename Resource>
bool is_held(const Resource& resource) {
  return resource != Resource{};
}

// The one owner of every kind of resource that Windows hands out: a handle, a pointer to
// memory the system allocated, or a small struct of a handle and what its release needs.
// `Release(resource)` is called exactly once for a held resource (`Held`, by default: not
// null), when the owner goes, is reset, or is assigned another; an empty one is never
// released. Move-only; a moved-from owner is empty.
template <typename Resource, auto Release, auto Held = &is_held<Resource>>
class Owner {
 public:
  Owner() = default;
  explicit Owner(Resource resource) : resource_(resource) {}
  Owner(Owner&& other) noexcept : resource_(std::exchange(other.resource_, Resource{})) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.resource_, Resource{}));
    }
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { reset(); }

  bool valid() const { return Held(resource_); }
  explicit operator bool() const { return valid(); }
  const Resource& get() const { return resource_; }
  // Gives the resource up without releasing it.
  Resource release() { return std::exchange(resource_, Resource{}); }
  // Releases what is held and holds `resource` instead.
  void reset(Resource resource = Resource{}) {
    const Resource old = std::exchange(resource_, resource);
    if (Held(old)) {
      Release(old);
    }
  }

 private:
  Resource resource_{};
};

// The release functions of the kernel's kinds (HANDLE, HLOCAL and HGLOBAL as void*).
void close_handle(void* handle);
void free_local(void* memory);
void free_global(void* memory);
// A kernel HANDLE is held unless null or INVALID_HANDLE_VALUE.
bool is_open_handle(void* const& handle);

// A HANDLE closed with CloseHandle.
using UniqueHandle = Owner<void*, close_handle, is_open_handle>;
// Memory that a system call allocated for its caller and LocalFree frees (the Data
// Protection API's output).
using LocalMemory = Owner<void*, free_local>;
// A string that a system call allocated for its caller and GlobalFree frees (WinHTTP's
// proxy settings and proxy lookups).
using GlobalText = Owner<wchar_t*, free_global>;

// Sleeps before try number `retry` + 2 of retry_while_shared, as long as its pause or what
// is left of `budget`, and takes the pause from `budget`; false, without sleeping, once
// `budget` is spent.
bool wait_before_retry(int retry, std::chrono::milliseconds& budget);

template <typename Attempt>
unsigned long retry_while_shared(Attempt&& attempt, std::chrono::milliseconds& budget) {
  for (int retry = 0;; ++retry) {
    const unsigned long code = attempt();
    if (code == 0 || !is_transient_sharing_error(code) || !wait_before_retry(retry, budget)) {
      return code;
    }
  }
}

}  // namespace kestrun_unified::platform::win32
