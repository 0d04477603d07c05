// Owned Win32 handles of the Win32 view: a window, fonts, brushes, pens, icons, the
// accessibility annotations' COM object and device contexts, each released on every path
// when its owner goes. The owner is the platform's one (win32::Owner); this header names the
// view's kinds and their release functions. Windows only; free of <windows.h>.
#pragma once

#include "kestrun_unified/platform/win32_util.h"

struct HWND__;
struct HDC__;
struct HFONT__;
struct HBRUSH__;
struct HPEN__;
struct HICON__;
struct IAccPropServices;
struct tagPAINTSTRUCT;

namespace unified_launcher::windows {

namespace win32 = kestrun_unified::platform::win32;

// DestroyWindow (of a window that still exists), DeleteObject, DestroyIcon and
// IUnknown::Release.
void release_window(HWND__* window);
void release_gdi_object(void* object);
void release_icon(HICON__* icon);
void release_annotations(IAccPropServices* services);

template <typename T>
void release_gdi(T* object) {
  release_gdi_object(object);
}

using OwnedWindow = win32::Owner<HWND__*, release_window>;
using OwnedFont = win32::Owner<HFONT__*, release_gdi<HFONT__>>;
using OwnedBrush = win32::Owner<HBRUSH__*, release_gdi<HBRUSH__>>;
using OwnedPen = win32::Owner<HPEN__*, release_gdi<HPEN__>>;
using OwnedIcon = win32::Owner<HICON__*, release_icon>;
// The accessibility annotations' service (oleacc's dynamic annotation).
using OwnedAnnotations = win32::Owner<IAccPropServices*, release_annotations>;

// A device context of `window` from GetDC or GetWindowDC, given back with ReleaseDC.
struct WindowDc {
  HWND__* window = nullptr;
  HDC__* dc = nullptr;
  friend bool operator==(const WindowDc&, const WindowDc&) = default;
};
void release_window_dc(const WindowDc& context);
using OwnedWindowDc = win32::Owner<WindowDc, release_window_dc>;
// GetDC (the client area) and GetWindowDC (the whole window, frame included) of `window`.
OwnedWindowDc client_dc(HWND__* window);
OwnedWindowDc whole_window_dc(HWND__* window);

// The painting of `window` that BeginPaint began into `paint`, ended with EndPaint; the
// PAINTSTRUCT is the caller's and outlives the owner.
struct Paint {
  HWND__* window = nullptr;
  tagPAINTSTRUCT* paint = nullptr;
  friend bool operator==(const Paint&, const Paint&) = default;
};
void end_paint(const Paint& painting);
using OwnedPaint = win32::Owner<Paint, end_paint>;

}  // namespace unified_launcher::windows
