/*
 * Release functions behind the view's Owner types, each a thin wrapper over the matching Win32
 * call.
 */
#include <windows.h>

#include <oleacc.h>

#include "unified_launcher/win/win32_handles.h"

namespace unified_launcher::windows {

void release_window(HWND__* window) {
  // The window may already have been destroyed elsewhere, so only a live handle is destroyed.
  if (IsWindow(window)) {
    DestroyWindow(window);
  }
}

void release_gdi_object(void* object) {
  DeleteObject(static_cast<HGDIOBJ>(object));
}

void release_icon(HICON__* icon) {
  DestroyIcon(icon);
}

void release_annotations(IAccPropServices* services) {
  services->Release();
}

void release_window_dc(const WindowDc& context) {
  // GetDC or GetWindowDC may have returned null, in which case there is nothing to give back.
  if (context.dc != nullptr) {
    ReleaseDC(context.window, context.dc);
  }
}

OwnedWindowDc client_dc(HWND__* window) {
  return OwnedWindowDc(WindowDc{window, GetDC(window)});
}

OwnedWindowDc whole_window_dc(HWND__* window) {
  return OwnedWindowDc(WindowDc{window, GetWindowDC(window)});
}

void end_paint(const Paint& painting) {
  EndPaint(painting.window, painting.paint);
}

}  // namespace unified_launcher::windows
