#include <windows.h>

#include <oleacc.h>

#include "unified_launcher/win/win32_handles.h"

namespace unified_launcher::windows {

void release_window(HWND__* window) {
  if (window != nullptr && IsWindow(window)) {
    DestroyWindow(window);
  }
}

void release_gdi_object(void* object) {
  if (object != nullptr) {
    DeleteObject(static_cast<HGDIOBJ>(object));
  }
}

void release_icon(HICON__* icon) {
  if (icon != nullptr) {
    DestroyIcon(icon);
  }
}

void release_annotations(IAccPropServices* services) {
  if (services != nullptr) {
    services->Release();
  }
}

}  // namespace unified_launcher::windows
