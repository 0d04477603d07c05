// Owned Win32 handles of the Win32 view: a window, fonts, brushes, pens, icons and the
// accessibility annotations' COM object, each
// released on every path when its owner goes. Windows only; free of <windows.h>.
#pragma once

#include <utility>

struct HWND__;
struct HFONT__;
struct HBRUSH__;
struct HPEN__;
struct HICON__;
struct IAccPropServices;

namespace unified_launcher::windows {

// DestroyWindow, DeleteObject, DestroyIcon and IUnknown::Release; null is never released.
void release_window(HWND__* window);
void release_gdi_object(void* object);
void release_icon(HICON__* icon);
// Releases the COM object.
void release_annotations(IAccPropServices* services);

template <typename Handle, void (*Release)(Handle*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle* handle) : handle_(handle) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Handle* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Gives the handle up without releasing it (a window that Windows destroyed itself).
  Handle* release() { return std::exchange(handle_, nullptr); }
  void reset(Handle* handle = nullptr) {
    if (Handle* old = std::exchange(handle_, handle)) {
      Release(old);
    }
  }

 private:
  Handle* handle_ = nullptr;
};

template <typename T>
void release_gdi(T* object) {
  release_gdi_object(object);
}

using OwnedWindow = Owned<HWND__, release_window>;
using OwnedFont = Owned<HFONT__, release_gdi<HFONT__>>;
using OwnedBrush = Owned<HBRUSH__, release_gdi<HBRUSH__>>;
using OwnedPen = Owned<HPEN__, release_gdi<HPEN__>>;
using OwnedIcon = Owned<HICON__, release_icon>;
// The accessibility annotations' service (oleacc's dynamic annotation).
using OwnedAnnotations = Owned<IAccPropServices, release_annotations>;

}  // namespace unified_launcher::windows
