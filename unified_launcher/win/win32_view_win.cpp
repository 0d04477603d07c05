/*
 * Builds the launcher's window on Win32: a top-level window and a column of child controls whose
 * fonts, sizes and icons follow the window's DPI, placed by place_column and painted in the
 * theme's colours through colour messages, owner drawing, custom drawing and painted frames. The
 * window procedure and a subclass procedure hand every message to on_message or
 * on_control_message, which send user actions to the bound LauncherInput. The constructor creates
 * the window, fonts and icons; build must run next to create the controls, and until then the
 * setters do nothing. Shared state includes the widget handles, a brush cache keyed by colour, the
 * per-control inks, one-shot timers with callbacks, and the hot and last focused controls. destroy
 * or WM_NCDESTROY clears the handles, after which exists reports false.
 */
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <oleacc.h>
#include <shellapi.h>
#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/look.h"
#include "unified_launcher/win/win32_drawing.h"
#include "unified_launcher/win/win32_view.h"

namespace unified_launcher::windows {

namespace {

using kestrun_unified::platform::win32::to_utf8;
using kestrun_unified::platform::win32::to_wide;

// Asks the window to lay its column out again once the messages of the moment are handled.
constexpr UINT WM_APP_LAYOUT = WM_APP + 1;
constexpr UINT_PTR SUBCLASS_ID = 1;
// Messages handled in one call of process_pending_events at most, so that a flood of timers
// cannot keep it from returning.
constexpr int MAX_MESSAGES_PER_PASS = 1000;

// The buffer holds one more character for the terminating null that GetWindowTextW writes;
// resizing to the count copied drops it. A zero or negative length returns an empty string without
// reading.
std::wstring window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) {
    return {};
  }
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

// CB_GETLBTEXTLEN counts characters without the null, so one is added for it; an index with no
// entry gets CB_ERR and yields an empty string.
std::wstring selector_entry_text(HWND selector, int index) {
  const LRESULT length = SendMessageW(selector, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == CB_ERR || length <= 0) {
    return {};
  }
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(selector, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                      reinterpret_cast<LPARAM>(text.data()));
  text.resize(copied == CB_ERR ? 0 : static_cast<std::size_t>(copied));
  return text;
}

// WM_GETFONT answers null when the control draws with the system font.
HFONT font_of_window(HWND window) {
  return reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
}

// A device context of the screen for measuring, released on every path.
class MeasuringDc {
 public:
  explicit MeasuringDc(HWND window) : dc_(client_dc(window)) {}

  // The height of one line of `font`.
  int line_height(HFONT font) const {
    // The font is selected only while the metrics are read and the earlier object is put back, so
    // the shared context is left as it was found.
    const HDC dc = dc_.get().dc;
    const HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    return metrics.tmHeight;
  }

  // The size of `text` on one line, or wrapped at `width` when `width` is positive; at
  // least one line high.
  Size text_size(HFONT font, const std::wstring& text, int width = 0) const {
    const HDC dc = dc_.get().dc;
    const HGDIOBJ old = SelectObject(dc, font);
    // The width is at least one pixel so DT_WORDBREAK never wraps into zero width. DT_CALCRECT
    // only measures and grows the rectangle. Empty text skips DrawTextW: with width 0 the result
    // is {1, one line height}, as the height is raised to at least one line.
    RECT rect{0, 0, std::max(width, 1), 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_LEFT | DT_EXPANDTABS;
    format |= width > 0 ? DT_WORDBREAK : DT_SINGLELINE;
    if (!text.empty()) {
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
    }
    SelectObject(dc, old);
    return {static_cast<int>(rect.right - rect.left),
            std::max(static_cast<int>(rect.bottom - rect.top), line_height(font))};
  }

 private:
  OwnedWindowDc dc_;
};

// BeginPaint and EndPaint on every path.
class Painting {
 public:
  // The members are initialised in declaration order: paint_ is zeroed first, BeginPaint then
  // fills it and yields dc_, and painting_ is built last from the filled structure.
  explicit Painting(HWND window)
      : dc_(BeginPaint(window, &paint_)), painting_(Paint{window, &paint_}) {}
  Painting(const Painting&) = delete;
  Painting& operator=(const Painting&) = delete;
  HDC get() const { return dc_; }

 private:
  PAINTSTRUCT paint_{};
  HDC dc_;
  OwnedPaint painting_;
};

// The widget's numeric value is the index into COLUMN_LAYOUT, so the enumeration's order and the
// table's order must agree.
const ColumnEntry& entry_of(ColumnWidget widget) {
  return COLUMN_LAYOUT[static_cast<std::size_t>(widget)];
}

// LiveSetting_Property_GUID of UI Automation, which mingw-w64's headers lack, and its value
// Polite: a screen reader announces the control's new text when it has finished speaking.
constexpr GUID LIVE_SETTING_PROPERTY = {
    0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG LIVE_SETTING_POLITE = 1;

// Shell extensions that open a link and the accessibility annotations use COM; the UI
// thread joins a single-threaded apartment once and stays in it.
void join_apartment() {
  // The lambda runs once per thread. RPC_E_CHANGED_MODE means the thread is already in another
  // apartment and is accepted as ready. No CoUninitialize is paired with it, so the thread stays
  // joined for its lifetime.
  static thread_local const bool com_ready = [] {
    const HRESULT result =
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    return SUCCEEDED(result) || result == RPC_E_CHANGED_MODE;
  }();
  static_cast<void>(com_ready);
}

// The apartment is joined first because ShellExecuteW may load COM shell extensions. Its result is
// not checked, so a failure to open leaves no trace here.
void default_open_browser(const std::string& url) {
  join_apartment();
  ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// What a colour message answers: the brush that paints the control's background.
LRESULT brush_result(HBRUSH brush) {
  return reinterpret_cast<LRESULT>(brush);
}

// GetLastError is read when the exception is built, so this must be called right after the failing
// call, before any other API call can overwrite the error.
[[noreturn]] void fail_window(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

// The window procedure and the controls' subclass procedure: they only find the view and
// hand the message over.
struct Win32Messages {
  static LRESULT CALLBACK window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE is the first message that carries lpCreateParams, the view passed to
    // CreateWindowExW. Storing it in GWLP_USERDATA and setting widgets_.window here lets the
    // handlers see the window while CreateWindowExW has not yet returned.
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      auto* view = static_cast<Win32LauncherView*>(create->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
      view->widgets_.window = hwnd;
    }
    auto* view = reinterpret_cast<Win32LauncherView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages sent before WM_NCCREATE, and any after on_destroyed has cleared the user data, find
    // no view and get default handling.
    if (view == nullptr) {
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return view->on_message({hwnd, message, wparam, lparam});
  }

  static LRESULT CALLBACK control(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                  UINT_PTR id, DWORD_PTR data) {
    // The subclass is removed on the control's last message, before default handling, so no later
    // message reaches a view that may be gone.
    if (message == WM_NCDESTROY) {
      RemoveWindowSubclass(hwnd, &Win32Messages::control, id);
      return DefSubclassProc(hwnd, message, wparam, lparam);
    }
    // data is the view pointer that build gave to SetWindowSubclass.
    auto* view = reinterpret_cast<Win32LauncherView*>(data);
    return view->on_control_message({hwnd, message, wparam, lparam});
  }

  static void register_class() {
    // The class is registered once per process. If the lambda throws, the static is not
    // initialised and the next call tries again. A class that already exists counts as success.
    static const bool registered = [] {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = &Win32Messages::window;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(APP_ICON_RESOURCE));
      window_class.lpszClassName = WINDOW_CLASS_NAME;
      if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        fail_window("RegisterClassExW");
      }
      // The progress bar's class; the standard classes come with comctl32 version 6.
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
      InitCommonControlsEx(&controls);
      return true;
    }();
    static_cast<void>(registered);
  }
};

Win32LauncherView::Win32LauncherView(ThemeSource theme_source)
    : theme_source_(std::move(theme_source)), colours_(colours_for(theme_source_())) {
  Win32Messages::register_class();
  constexpr DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // this is passed as the creation parameter so that WM_NCCREATE wires the window to the view. The
  // window is first created at WINDOW_WIDTH by WINDOW_HEIGHT and resized below once its DPI is
  // known.
  HWND window =
      CreateWindowExW(0, WINDOW_CLASS_NAME, L"", style, CW_USEDEFAULT, CW_USEDEFAULT, WINDOW_WIDTH,
                      WINDOW_HEIGHT, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) {
    fail_window("CreateWindowExW");
  }
  window_.reset(window);
  dpi_ = static_cast<int>(GetDpiForWindow(window));
  // A DPI of zero from GetDpiForWindow falls back on BASE_DPI, so scaling never divides by or
  // multiplies with zero.
  if (dpi_ <= 0) {
    dpi_ = BASE_DPI;
  }
  // WINDOW_WIDTH and WINDOW_HEIGHT are client sizes at BASE_DPI; they are scaled to the window's
  // DPI and then grown by AdjustWindowRectExForDpi to the outer frame that SetWindowPos needs.
  RECT frame{0, 0, scale_to_dpi(WINDOW_WIDTH, dpi_), scale_to_dpi(WINDOW_HEIGHT, dpi_)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, static_cast<UINT>(dpi_));
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Fonts and icons come after dpi_ is set because both are sized from it. The controls are not
  // created until build.
  create_fonts();
  load_icons();
}

Win32LauncherView::~Win32LauncherView() {
  destroy();  // the window goes before the fonts and brushes that it uses
}

void Win32LauncherView::bind(LauncherInput& input) {
  // The input is not owned; on_command, on_key and on_close use it only while it is bound, and
  // treat a null input as no listener.
  input_ = &input;
}

void Win32LauncherView::set_title(const std::string& title) {
  if (widgets_.window != nullptr) {
    SetWindowTextW(widgets_.window, to_wide(title).c_str());
  }
}

// One font is made per distinct pair of point size and boldness, starting with the default style
// and then each column entry, so duplicates share a font. The new set is built aside and swapped
// in, and the old fonts are freed when the local vector goes out of scope, so apply_fonts must
// follow to move the controls off the freed fonts.
void Win32LauncherView::create_fonts() {
  std::vector<std::pair<FontStyle, OwnedFont>> fonts;
  const auto add = [this, &fonts](FontStyle style) {
    for (const auto& [known, font] : fonts) {
      if (known.points == style.points && known.bold == style.bold) {
        return;
      }
    }
    HFONT font = nullptr;
    if (style.points == 0) {
      // The toolkit's default font: the system's message font at the window's DPI.
      NONCLIENTMETRICSW metrics{};
      metrics.cbSize = sizeof metrics;
      if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                     static_cast<UINT>(dpi_))) {
        font = CreateFontIndirectW(&metrics.lfMessageFont);
      }
    } else {
      const std::wstring family = to_wide(FONT_FAMILY);
      font =
          CreateFontW(-font_pixels(style.points, dpi_), 0, 0, 0, style.bold ? FW_BOLD : FW_NORMAL,
                      FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                      CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, family.c_str());
    }
    // Without a font of its own (never expected) the style falls back on the stock GUI font.
    fonts.emplace_back(style, OwnedFont(font));
  };
  add(FontStyle{});
  for (const ColumnEntry& entry : COLUMN_LAYOUT) {
    add(entry.font);
  }
  fonts_.swap(fonts);
}

// A style with no entry, or whose font could not be created, gets the stock GUI font instead of
// null, so WM_SETFONT always receives a usable font.
HFONT Win32LauncherView::font_of(const FontStyle& style) const {
  for (const auto& [known, font] : fonts_) {
    if (known.points == style.points && known.bold == style.bold && font) {
      return font.get();
    }
  }
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void Win32LauncherView::load_icons() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // The icon resource is loaded at the large and small icon sizes for the window's DPI, so a DPI
  // change reloads crisp icons.
  const auto load = [&](int metric_x, int metric_y) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(APP_ICON_RESOURCE), IMAGE_ICON,
                                         GetSystemMetricsForDpi(metric_x, static_cast<UINT>(dpi_)),
                                         GetSystemMetricsForDpi(metric_y, static_cast<UINT>(dpi_)),
                                         LR_DEFAULTCOLOR));
  };
  OwnedIcon big(load(SM_CXICON, SM_CYICON));
  OwnedIcon small(load(SM_CXSMICON, SM_CYSMICON));
  if (widgets_.window != nullptr) {
    // The window switches to the new icons before the old ones are freed by the assignments below,
    // so it never refers to a destroyed icon.
    SendMessageW(widgets_.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
    SendMessageW(widgets_.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
  }
  big_icon_ = std::move(big);
  small_icon_ = std::move(small);
}

void Win32LauncherView::build() {
  // Without a window nothing is created, and every setter that checks its control keeps doing
  // nothing.
  HWND window = widgets_.window;
  if (window == nullptr) {
    return;
  }
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto make = [&](const wchar_t* window_class, std::string_view text, DWORD style,
                        ControlId id) {
    // Controls start at zero size; relayout gives them their places. The ControlId travels as the
    // child's menu identifier and comes back in the low word of WM_COMMAND's wparam.
    HWND control = CreateWindowExW(
        0, window_class, to_wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (control == nullptr) {
      fail_window("CreateWindowExW");
    }
    return control;
  };
  constexpr DWORD label = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
  constexpr DWORD line = SS_LEFT | SS_NOPREFIX;
  constexpr DWORD flat_button = BS_OWNERDRAW | WS_TABSTOP;

  // Created in the column's order, which is also the order of the keyboard's Tab.
  Win32Widgets& w = widgets_;
  w.title = make(LABEL_CLASS_NAME, TITLE_TEXT, label, ControlId::title);
  w.tagline = make(LABEL_CLASS_NAME, TAGLINE_TEXT, label, ControlId::tagline);
  w.server_label = make(LABEL_CLASS_NAME, SERVER_LABEL_TEXT, label, ControlId::server_label);
  // The owner-drawn selector keeps its strings so CB_GETLBTEXT can read them when drawing, and
  // starts disabled until it is enabled through set_enabled.
  w.selector = make(SELECTOR_CLASS_NAME, "",
                    CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL |
                        WS_TABSTOP | WS_DISABLED,
                    ControlId::selector);
  w.refresh_button = make(BUTTON_CLASS_NAME, REFRESH_TEXT, flat_button, ControlId::refresh_button);
  w.description = make(LABEL_CLASS_NAME, INITIAL_DESCRIPTION, line, ControlId::description);
  w.email_label = make(LABEL_CLASS_NAME, EMAIL_LABEL_TEXT, label, ControlId::email_label);
  w.email = make(ENTRY_CLASS_NAME, "", ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, ControlId::email);
  w.password_label = make(LABEL_CLASS_NAME, PASSWORD_LABEL_TEXT, label, ControlId::password_label);
  w.password = make(ENTRY_CLASS_NAME, "", ES_LEFT | ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP,
                    ControlId::password);
  w.remember_check = make(BUTTON_CLASS_NAME, REMEMBER_TEXT, BS_AUTOCHECKBOX | WS_TABSTOP,
                          ControlId::remember_check);
  w.open_button =
      make(BUTTON_CLASS_NAME, INITIAL_OPEN_CAPTION, flat_button, ControlId::open_button);
  w.progress = make(PROGRESS_CLASS_NAME, "", PBS_SMOOTH, ControlId::progress);
  w.status = make(LABEL_CLASS_NAME, INITIAL_STATUS, line, ControlId::status);
  w.session_label = make(LABEL_CLASS_NAME, INITIAL_SESSION, line, ControlId::session_label);
  w.clear_button = make(BUTTON_CLASS_NAME, CLEAR_TEXT, flat_button, ControlId::clear_button);
  w.account_button = make(BUTTON_CLASS_NAME, ACCOUNT_TEXT, flat_button, ControlId::account_button);

  // Only the controls whose frame, painting, focus or hover the view changes are subclassed;
  // labels and the progress bar are handled through their parent.
  for (HWND subclassed : {w.selector, w.refresh_button, w.email, w.password, w.remember_check,
                          w.open_button, w.clear_button, w.account_button}) {
    SetWindowSubclass(subclassed, &Win32Messages::control, SUBCLASS_ID,
                      reinterpret_cast<DWORD_PTR>(this));
  }

  // Set explicitly: comctl32's default mask differs between versions (Wine shows "*").
  SendMessageW(w.password, EM_SETPASSWORDCHAR, static_cast<WPARAM>(PASSWORD_MASK_CHARACTER), 0);

  // Themed progress bars ignore the colour messages; without the theme they apply. The
  // control gives itself a static edge when created; the trough is its border.
  SetWindowTheme(w.progress, L" ", L" ");
  SetWindowLongPtrW(w.progress, GWL_EXSTYLE,
                    GetWindowLongPtrW(w.progress, GWL_EXSTYLE) & ~LONG_PTR{WS_EX_STATICEDGE});
  SetWindowPos(w.progress, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // A range of 0 to 100 matches the percentage that set_progress clamps to.
  SendMessageW(w.progress, PBM_SETRANGE32, 0, 100);
  SendMessageW(w.progress, PBM_SETPOS, 0, 0);
  apply_progress_colours();

  // These inks are read by on_static_colour; any static control not listed is drawn with
  // Ink::text.
  const std::pair<HWND, Ink> inks[] = {
      {w.title, Ink::heading},        {w.tagline, Ink::text},     {w.server_label, Ink::heading},
      {w.description, Ink::muted},    {w.email_label, Ink::text}, {w.password_label, Ink::text},
      {w.remember_check, Ink::muted}, {w.status, Ink::muted},     {w.session_label, Ink::muted},
  };
  for (const auto& [control, ink] : inks) {
    inks_[control] = ink;
  }
  // The accessible names start from the controls' initial text and are kept in step by set_line
  // and set_open_caption.
  for (HWND named : {w.open_button, w.description, w.status, w.session_label}) {
    name_for_assistive_technology(named, window_text(named));
  }
  for (HWND live : {w.status, w.session_label}) {
    make_live_region(live);
  }
  // Fonts go in before the layout because the layout measures text in each control's font.
  apply_fonts();
  relayout();
}

void Win32LauncherView::apply_fonts() {
  const Win32Widgets& w = widgets_;
  // Before build the controls do not exist; title stands for all of them.
  if (w.title == nullptr) {
    return;
  }
  const std::pair<HWND, FontStyle> fonted[] = {
      {w.title, entry_of(ColumnWidget::title).font},
      {w.tagline, entry_of(ColumnWidget::tagline).font},
      {w.server_label, entry_of(ColumnWidget::server_label).font},
      {w.selector, entry_of(ColumnWidget::server_row).font},
      {w.refresh_button, FontStyle{}},
      {w.description, entry_of(ColumnWidget::description).font},
      {w.email_label, entry_of(ColumnWidget::email_label).font},
      {w.email, entry_of(ColumnWidget::email).font},
      {w.password_label, entry_of(ColumnWidget::password_label).font},
      {w.password, entry_of(ColumnWidget::password).font},
      {w.remember_check, entry_of(ColumnWidget::remember_check).font},
      {w.open_button, entry_of(ColumnWidget::open_button).font},
      {w.status, entry_of(ColumnWidget::status).font},
      {w.session_label, entry_of(ColumnWidget::session_label).font},
      {w.clear_button, entry_of(ColumnWidget::clear_button).font},
      {w.account_button, entry_of(ColumnWidget::account_button).font},
  };
  for (const auto& [control, style] : fonted) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_of(style)), FALSE);
  }

  // The drop-down's closed field: its text and the inner spacing. The control adds its own
  // frame to the item height, so the item height is what remains of the wanted field.
  const MeasuringDc dc(w.window);
  const HFONT selector_font = font_of(entry_of(ColumnWidget::server_row).font);
  const int line = dc.line_height(selector_font);
  const int wanted_field = line + 2 * scale_to_dpi(SELECTOR_PAD, dpi_);
  const auto field_height = [&w] {
    RECT rect{};
    GetWindowRect(w.selector, &rect);
    return static_cast<int>(rect.bottom - rect.top);
  };
  // An item index of -1 addresses the closed field. Each pass moves the item height by the gap
  // between wanted and measured field heights, and a second pass corrects for a frame that did not
  // change as predicted. Example: wanted 30, field 28, item 20 gives item 22; the height never
  // drops below 1.
  int item = static_cast<int>(SendMessageW(w.selector, CB_GETITEMHEIGHT, WPARAM(-1), 0));
  for (int attempt = 0; attempt < 2 && field_height() != wanted_field; ++attempt) {
    item = std::max(1, item + wanted_field - field_height());
    SendMessageW(w.selector, CB_SETITEMHEIGHT, WPARAM(-1), item);
  }
  // For a fixed owner-drawn list, index 0 sets the height of every list item, with the same
  // formula that on_measure_item answers.
  SendMessageW(w.selector, CB_SETITEMHEIGHT, 0, line + 2 * scale_to_dpi(LIST_ITEM_PAD_Y, dpi_));

  // The entries' inner spacing is their non-client frame: recompute it.
  for (HWND field : {w.email, w.password}) {
    // The edit's own margins are zeroed because its padding is the non-client frame from
    // on_entry_frame_size; SWP_FRAMECHANGED makes it send WM_NCCALCSIZE again, now at the current
    // DPI.
    SendMessageW(field, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));
    SetWindowPos(field, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  InvalidateRect(w.window, nullptr, TRUE);
}

// Every size is in physical pixels at dpi_. Fixed-height controls report a height of one font line
// plus scaled padding and a width of 0; labels are measured from their current text, and wrapped
// lines again at the width that place_column asks for. The lambdas hold references to locals such
// as dc, so they are only valid during the place_column call.
ColumnPlacement Win32LauncherView::compute_placement() const {
  const Win32Widgets& w = widgets_;
  RECT client{};
  GetClientRect(w.window, &client);
  const MeasuringDc dc(w.window);
  const auto s = [this](int pixels) { return scale_to_dpi(pixels, dpi_); };
  const auto line_of = [&](ColumnWidget widget) {
    return dc.line_height(font_of(entry_of(widget).font));
  };
  // Only labels have text to measure; other widgets map to null.
  const auto label_window = [&w](ColumnWidget widget) -> HWND {
    switch (widget) {
      case ColumnWidget::title:
        return w.title;
      case ColumnWidget::tagline:
        return w.tagline;
      case ColumnWidget::server_label:
        return w.server_label;
      case ColumnWidget::description:
        return w.description;
      case ColumnWidget::email_label:
        return w.email_label;
      case ColumnWidget::password_label:
        return w.password_label;
      case ColumnWidget::status:
        return w.status;
      case ColumnWidget::session_label:
        return w.session_label;
      default:
        return nullptr;
    }
  };

  ColumnMeasures measures;
  measures.natural = [&](ColumnWidget widget) -> Size {
    switch (widget) {
      case ColumnWidget::server_row:
        return {0, line_of(widget) + 2 * s(SELECTOR_PAD)};
      case ColumnWidget::email:
      case ColumnWidget::password:
        return {0, line_of(widget) + 2 * s(ENTRY_PAD_Y)};
      case ColumnWidget::remember_check:
        // The check row is as tall as the larger of the text line and the box, plus its padding
        // above and below.
        return {0, std::max(line_of(widget), s(CHECK_BOX_SIZE)) + 2 * s(CHECK_PAD_Y)};
      case ColumnWidget::open_button:
        return {0, line_of(widget) + 2 * s(OPEN_PAD_Y)};
      case ColumnWidget::progress:
        return {0, s(PROGRESS_HEIGHT)};
      case ColumnWidget::clear_button:
        return {0, line_of(widget) + 2 * s(CLEAR_PAD_Y)};
      case ColumnWidget::account_button:
        return {0, line_of(widget) + 2 * s(ACCOUNT_PAD_Y)};
      default: {
        const HWND label = label_window(widget);
        return dc.text_size(font_of(entry_of(widget).font), window_text(label));
      }
    }
  };
  measures.wrapped_height = [&](ColumnWidget widget, int width) {
    const HWND line = label_window(widget);
    return dc.text_size(font_of(entry_of(widget).font), window_text(line), width).height;
  };
  const HFONT default_font = font_of(FontStyle{});
  const Size caption = dc.text_size(default_font, window_text(w.refresh_button));
  // The refresh button is the only control sized in both directions here: its caption's width and
  // height plus horizontal and vertical padding.
  measures.refresh_button = {caption.width + 2 * s(REFRESH_PAD_X),
                             caption.height + 2 * s(REFRESH_PAD_Y)};
  return place_column(static_cast<int>(client.right - client.left), dpi_, measures);
}

void Win32LauncherView::request_layout() {
  // The pending flag lets at most one WM_APP_LAYOUT be in the queue; many set_line calls in one
  // pass cause one layout. If relayout runs first through WM_SIZE or process_idle_work, the queued
  // message finds the flag cleared and does nothing.
  if (!layout_pending_ && widgets_.window != nullptr) {
    layout_pending_ = true;
    PostMessageW(widgets_.window, WM_APP_LAYOUT, 0, 0);
  }
}

void Win32LauncherView::relayout() {
  // The flag is cleared before measuring, so a request made during this layout posts a fresh
  // message.
  layout_pending_ = false;
  const Win32Widgets& w = widgets_;
  if (w.window == nullptr || w.title == nullptr) {
    return;
  }
  placement_ = compute_placement();
  const ColumnPlacement& p = placement_;
  Box dropped = p.selector;
  // A combo box's window height includes its dropped list, so the list's height is added to the
  // field's box.
  dropped.height += scale_to_dpi(DROPPED_LIST_HEIGHT, dpi_);
  const std::pair<HWND, Box> moves[] = {
      {w.title, p[ColumnWidget::title]},
      {w.tagline, p[ColumnWidget::tagline]},
      {w.server_label, p[ColumnWidget::server_label]},
      {w.selector, dropped},
      {w.refresh_button, p.refresh_button},
      {w.description, p[ColumnWidget::description]},
      {w.email_label, p[ColumnWidget::email_label]},
      {w.email, p[ColumnWidget::email]},
      {w.password_label, p[ColumnWidget::password_label]},
      {w.password, p[ColumnWidget::password]},
      {w.remember_check, p[ColumnWidget::remember_check]},
      {w.open_button, p[ColumnWidget::open_button]},
      {w.progress, p[ColumnWidget::progress]},
      {w.status, p[ColumnWidget::status]},
      {w.session_label, p[ColumnWidget::session_label]},
      {w.clear_button, p[ColumnWidget::clear_button]},
      {w.account_button, p[ColumnWidget::account_button]},
  };
  // Nothing of a control's old pixels is copied along: every control and the background
  // around them are drawn anew where they now are.
  for (const auto& [control, box] : moves) {
    SetWindowPos(control, nullptr, box.x, box.y, box.width, box.height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  }
  // With SWP_NOCOPYBITS the moved controls keep no old pixels, so the whole window and every child
  // is invalidated and erased.
  RedrawWindow(w.window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

void Win32LauncherView::show_window() {
  if (widgets_.window != nullptr) {
    ShowWindow(widgets_.window, SW_SHOWNORMAL);
    // UpdateWindow paints at once rather than when the queue next runs dry.
    UpdateWindow(widgets_.window);
  }
}

// Timers are killed and annotations cleared while the window and controls still exist, since both
// calls name live handles. A second call finds no window and returns.
void Win32LauncherView::destroy() {
  HWND window = widgets_.window;
  if (window == nullptr) {
    return;
  }
  for (const auto& [id, callback] : timers_) {
    KillTimer(window, static_cast<UINT_PTR>(id));
  }
  timers_.clear();
  if (annotations_) {
    const MSAAPROPID given[] = {PROPID_ACC_NAME, LIVE_SETTING_PROPERTY};
    for (HWND control : annotated_) {
      annotations_.get()->ClearHwndProps(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                         given, static_cast<int>(std::size(given)));
    }
  }
  annotated_.clear();
  window_.reset();  // WM_NCDESTROY forgets the widgets
  widgets_ = Win32Widgets{};
}

bool Win32LauncherView::exists() const {
  return widgets_.window != nullptr;
}

LauncherView::TimerId Win32LauncherView::schedule(std::chrono::milliseconds delay,
                                                  std::function<void()> callback) {
  if (widgets_.window == nullptr) {
    return 0;
  }
  const TimerId id = next_timer_++;
  const auto milliseconds =
      static_cast<UINT>(std::clamp<long long>(delay.count(), USER_TIMER_MINIMUM, 0x7fffffff));
  if (SetTimer(widgets_.window, static_cast<UINT_PTR>(id), milliseconds, nullptr) == 0) {
    return 0;
  }
  timers_.emplace(id, std::move(callback));
  return id;
}

// An unknown id, or one whose timer already fired and was erased by on_timer, is ignored.
void Win32LauncherView::cancel(TimerId timer) {
  const auto found = timers_.find(timer);
  if (found == timers_.end()) {
    return;
  }
  if (widgets_.window != nullptr) {
    KillTimer(widgets_.window, static_cast<UINT_PTR>(timer));
  }
  timers_.erase(found);
}

void Win32LauncherView::open_in_browser(const std::string& url) {
  // An installed open_browser_ hook takes precedence over the shell.
  if (open_browser_) {
    open_browser_(url);
  } else {
    default_open_browser(url);
  }
}

// Used while work runs outside run_message_loop: it drains the queue without waiting, stopping
// after MAX_MESSAGES_PER_PASS messages or when the queue is empty.
void Win32LauncherView::process_pending_events() {
  MSG message{};
  for (int handled = 0;
       handled < MAX_MESSAGES_PER_PASS && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
       ++handled) {
    if (message.message == WM_QUIT) {
      // PeekMessageW removed the quit message, so it is posted again for the outer loop to end on,
      // with the same exit code.
      PostQuitMessage(static_cast<int>(message.wParam));  // for the loop that waits for it
      return;
    }
    // Keys go through on_key before TranslateMessage, so a handled Tab or Enter produces no
    // WM_CHAR and thus no beep or stray input.
    if (message.message == WM_KEYDOWN && on_key(message.hwnd, message.wParam)) {
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int Win32LauncherView::run_message_loop() {
  MSG message{};
  for (;;) {
    // GetMessageW returns 0 for WM_QUIT, whose wParam is the exit code, and -1 on failure,
    // reported as exit code 1.
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      return static_cast<int>(message.wParam);
    }
    if (got == -1) {
      return 1;
    }
    if (message.message == WM_KEYDOWN && on_key(message.hwnd, message.wParam)) {
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32LauncherView::process_idle_work() {
  // Any pending layout runs now instead of waiting for its posted message, and RDW_UPDATENOW
  // paints every invalid area before returning.
  if (layout_pending_) {
    relayout();
  }
  if (widgets_.window != nullptr) {
    RedrawWindow(widgets_.window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  }
}

int Win32LauncherView::natural_height() const {
  if (widgets_.window == nullptr || widgets_.title == nullptr) {
    return 0;
  }
  // The placement is measured in physical pixels and turned back into BASE_DPI units.
  return unscale_from_dpi(compute_placement().natural_height, dpi_);
}

bool Win32LauncherView::on_key(WindowHandle target, std::uintptr_t key) {
  HWND window = widgets_.window;
  // Only keys aimed at this window or one of its descendants are handled; everything else goes to
  // normal dispatch.
  if (window == nullptr || target == nullptr || (target != window && !IsChild(window, target))) {
    return false;
  }
  if (key == VK_TAB) {
    // Ctrl+Tab and Alt+Tab are left to the system.
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) {
      return false;
    }
    HWND from = GetFocus();
    // A focus outside this window counts as none, so GetNextDlgTabItem starts from the first tab
    // stop. It skips disabled controls and those without WS_TABSTOP: Shift+Tab from the email
    // entry lands on the refresh button, since the labels between them are no tab stops.
    if (from != nullptr && !IsChild(window, from)) {
      from = nullptr;
    }
    HWND next = GetNextDlgTabItem(window, from, GetKeyState(VK_SHIFT) < 0);
    if (next != nullptr) {
      SetFocus(next);
      if (next == widgets_.email || next == widgets_.password) {
        // The entry's whole text is selected, as dialogs do on Tab.
        SendMessageW(next, EM_SETSEL, 0, -1);
      }
    }
    // Tab is consumed even when no next control exists, so it never reaches a control.
    return true;
  }
  if (key == VK_RETURN) {
    if (target == widgets_.password) {
      if (input_ != nullptr) {
        input_->open_selected();
      }
      return true;
    }
    return target == widgets_.email;  // swallowed: no beep, no action
  }
  return false;
}

std::intptr_t Win32LauncherView::on_message(const Message& m) {
  // The wparam is a device context only for the erase and colour messages that use it.
  const auto dc = reinterpret_cast<HDC>(m.wparam);
  switch (m.id) {
    case WM_GETMINMAXINFO:
      on_min_max_info(*reinterpret_cast<MINMAXINFO*>(m.lparam));
      return 0;
    case WM_SIZE:
      if (m.wparam != SIZE_MINIMIZED) {
        relayout();
      }
      return 0;
    case WM_DPICHANGED:
      on_dpi_changed(LOWORD(m.wparam), *reinterpret_cast<const RECT*>(m.lparam));
      return 0;
    case WM_APP_LAYOUT:
      if (layout_pending_) {
        relayout();
      }
      return 0;
    case WM_ERASEBKGND:
      on_erase_background(dc);
      return 1;
    case WM_CTLCOLORSTATIC:
      return brush_result(on_static_colour(dc, reinterpret_cast<HWND>(m.lparam)));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return brush_result(on_field_colour(dc));
    case WM_CTLCOLORBTN:
      return brush_result(on_button_colour(dc));
    case WM_MEASUREITEM:
      if (on_measure_item(*reinterpret_cast<MEASUREITEMSTRUCT*>(m.lparam))) {
        return TRUE;
      }
      break;
    case WM_DRAWITEM:
      if (on_draw_item(*reinterpret_cast<const DRAWITEMSTRUCT*>(m.lparam))) {
        return TRUE;
      }
      break;
    case WM_NOTIFY:
      if (const auto result = on_notify(*reinterpret_cast<const NMHDR*>(m.lparam))) {
        return *result;
      }
      break;
    case WM_COMMAND:
      // A WM_COMMAND with no control handle comes from a menu or accelerator and is left to
      // default handling.
      if (m.lparam != 0 && on_command(static_cast<ControlId>(LOWORD(m.wparam)), HIWORD(m.wparam))) {
        return 0;
      }
      break;
    case WM_SETCURSOR:
      if (on_set_cursor(reinterpret_cast<HWND>(m.wparam), LOWORD(m.lparam))) {
        return TRUE;
      }
      break;
    case WM_TIMER:
      on_timer(m.wparam);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(m.wparam) == WA_INACTIVE) {
        on_deactivate();
      }
      break;
    case WM_SETFOCUS:
      on_set_focus();
      return 0;
    case WM_CLOSE:
      on_close();
      return 0;
    case WM_SETTINGCHANGE:
    case WM_THEMECHANGED:
    case WM_SYSCOLORCHANGE:
      on_theme_changed();
      // The theme messages also go on to default handling after the colours are refreshed.
      break;
    case WM_NCDESTROY:
      on_destroyed();
      break;
    default:
      break;
  }
  return DefWindowProcW(m.window, m.id, m.wparam, m.lparam);
}

void Win32LauncherView::on_min_max_info(MINMAXINFO& limits) const {
  // The minimum client size at BASE_DPI is scaled and grown to the outer frame, since
  // ptMinTrackSize limits the whole window.
  RECT minimum{0, 0, scale_to_dpi(MIN_WINDOW_WIDTH, dpi_), scale_to_dpi(MIN_WINDOW_HEIGHT, dpi_)};
  AdjustWindowRectExForDpi(&minimum,
                           static_cast<DWORD>(GetWindowLongPtrW(widgets_.window, GWL_STYLE)), FALSE,
                           0, static_cast<UINT>(dpi_));
  limits.ptMinTrackSize = {minimum.right - minimum.left, minimum.bottom - minimum.top};
}

// dpi_ is set first because fonts, icons and scaling all read it, and create_fonts must precede
// apply_fonts. The suggested rectangle is the system's new frame; moving there usually sends
// WM_SIZE and a layout too, and the explicit relayout covers a size that stayed the same. The
// caller passes the low word of wparam, the horizontal DPI.
void Win32LauncherView::on_dpi_changed(int dpi, const RECT& suggested) {
  dpi_ = dpi;
  create_fonts();
  apply_fonts();
  load_icons();
  SetWindowPos(widgets_.window, nullptr, suggested.left, suggested.top,
               suggested.right - suggested.left, suggested.bottom - suggested.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  relayout();
}

void Win32LauncherView::on_erase_background(HDC dc) const {
  RECT client{};
  GetClientRect(widgets_.window, &client);
  // The whole client area is filled with the window colour; the caller answers 1 to say the
  // background is erased.
  FillRect(dc, &client, brush(colours_.window));
}

HBRUSH Win32LauncherView::on_static_colour(HDC dc, WindowHandle control) {
  // Disabled or read-only edits send WM_CTLCOLORSTATIC instead of WM_CTLCOLOREDIT, so the two
  // entries are picked out here and drawn with the disabled field colours.
  if (control == widgets_.email || control == widgets_.password) {  // disabled entries
    return text_colours(dc, {colours_.field_disabled_text, colours_.field.back});
  }
  const auto ink = inks_.find(control);
  return text_colours(dc, colours_.ink(ink != inks_.end() ? ink->second : Ink::text));
}

HBRUSH Win32LauncherView::on_field_colour(HDC dc) {
  return text_colours(dc, colours_.field);
}

HBRUSH Win32LauncherView::on_button_colour(HDC dc) {
  // Only the background is set; the owner-drawn buttons and the custom-drawn check box paint their
  // own text.
  SetBkColor(dc, colours_.window);
  return brush(colours_.window);
}

HBRUSH Win32LauncherView::text_colours(HDC dc, const TextColours& colours) {
  SetTextColor(dc, colours.fore);
  SetBkColor(dc, colours.back);
  return brush(colours.back);
}

// Brushes are made on first use and cached by colour, so repeated colour messages reuse one
// handle. The cache is cleared on a theme change, which then redraws everything so no control
// keeps a freed brush. A failed CreateSolidBrush is cached as null.
HBRUSH Win32LauncherView::brush(std::uint32_t colour) const {
  auto found = brushes_.find(colour);
  if (found == brushes_.end()) {
    found = brushes_.emplace(colour, OwnedBrush(CreateSolidBrush(colour))).first;
  }
  return found->second.get();
}

void Win32LauncherView::on_theme_changed() {
  // The brushes are dropped after the colours change because they were keyed by the old colours.
  colours_ = colours_for(theme_source_());
  brushes_.clear();
  HWND window = widgets_.window;
  // The common controls hear of changed system colours only from their parent.
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    SendMessageW(child, WM_SYSCOLORCHANGE, 0, 0);
  }
  apply_progress_colours();
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

void Win32LauncherView::apply_progress_colours() {
  HWND bar = widgets_.progress;
  if (bar == nullptr) {
    return;
  }
  // These colour messages take effect because build removed the bar's visual theme.
  SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colours_.progress_bar));
  SendMessageW(bar, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(colours_.progress_trough));
  const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
  const LONG_PTR edged =
      colours_.edged_progress ? style | LONG_PTR{WS_BORDER} : style & ~LONG_PTR{WS_BORDER};
  // The style is written only when the border actually changes; SWP_FRAMECHANGED then recomputes
  // the bar's non-client area so the border appears or goes.
  if (edged != style) {
    SetWindowLongPtrW(bar, GWL_STYLE, edged);
    SetWindowPos(bar, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// For the fixed owner-drawn selector this is asked during build, before apply_fonts; fonts already
// exist from the constructor, and the height uses the server row's font, the one apply_fonts later
// gives the selector.
bool Win32LauncherView::on_measure_item(MEASUREITEMSTRUCT& item) const {
  if (item.CtlType != ODT_COMBOBOX) {
    return false;
  }
  const MeasuringDc dc(widgets_.window);
  const int line = dc.line_height(font_of(entry_of(ColumnWidget::server_row).font));
  item.itemHeight = static_cast<UINT>(line + 2 * scale_to_dpi(LIST_ITEM_PAD_Y, dpi_));
  return true;
}

bool Win32LauncherView::on_draw_item(const DRAWITEMSTRUCT& item) const {
  switch (item.CtlType) {
    case ODT_COMBOBOX:
      draw_selector_item(item);
      return true;
    case ODT_BUTTON:
      draw_button_item(item);
      return true;
    default:
      return false;
  }
}

void Win32LauncherView::draw_selector_item(const DRAWITEMSTRUCT& item) const {
  const bool in_field = (item.itemState & ODS_COMBOBOXEDIT) != 0;
  // itemID is -1 when the list is empty or has no selection, which draws an empty entry. The
  // selection highlight is drawn only in the dropped list, never in the closed field.
  const std::wstring text = item.itemID == static_cast<UINT>(-1)
                                ? std::wstring()
                                : selector_entry_text(item.hwndItem, static_cast<int>(item.itemID));
  draw_selector_entry(item.hDC, item.rcItem, text, font_of_window(item.hwndItem),
                      (item.itemState & ODS_SELECTED) != 0 && !in_field,
                      (item.itemState & ODS_DISABLED) == 0, dpi_, colours_);
}

void Win32LauncherView::draw_button_item(const DRAWITEMSTRUCT& item) const {
  const HWND button = item.hwndItem;
  // The open and account buttons have their own looks; refresh and clear are drawn as panels.
  const FlatButton kind = button == widgets_.open_button      ? FlatButton::open
                          : button == widgets_.account_button ? FlatButton::link
                                                              : FlatButton::panel;
  const ButtonState state{.disabled = (item.itemState & ODS_DISABLED) != 0,
                          .active = (item.itemState & ODS_SELECTED) != 0 || hot_button_ == button,
                          .focused = (item.itemState & ODS_FOCUS) != 0};
  draw_flat_button(item.hDC, item.rcItem, window_text(button), font_of_window(button), kind, state,
                   colours_);
}

std::optional<std::intptr_t> Win32LauncherView::on_notify(const NMHDR& header) const {
  if (header.code != NM_CUSTOMDRAW || header.hwndFrom != widgets_.remember_check) {
    return std::nullopt;
  }
  // comctl32 version 6 lets the parent draw a check box; its themed drawing ignores the
  // colour messages.
  const auto& draw = reinterpret_cast<const NMCUSTOMDRAW&>(header);
  // Everything is drawn at the prepaint stage; later stages get default handling.
  if (draw.dwDrawStage != CDDS_PREPAINT) {
    return CDRF_DODEFAULT;
  }
  const HWND box = widgets_.remember_check;
  const RememberState state{.checked = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED,
                            .enabled = IsWindowEnabled(box) != FALSE,
                            .focused = GetFocus() == box,
                            .hot = hot_button_ == box};
  draw_remember_box(draw.hdc, draw.rc, window_text(box), font_of_window(box), state, dpi_,
                    colours_);
  // CDRF_SKIPDEFAULT keeps the control from drawing over the box that was just painted.
  return CDRF_SKIPDEFAULT;
}

bool Win32LauncherView::on_command(ControlId id, unsigned code) {
  // With no input bound, commands fall through to default handling.
  if (input_ == nullptr) {
    return false;
  }
  if (id == ControlId::selector) {
    // CBN_SELCHANGE follows the user's moves through the list. The list's closing is
    // followed too: a cancelled list (Escape) puts the earlier entry back without a
    // selection change, and the window must describe the entry it shows.
    if (code == CBN_SELCHANGE || code == CBN_CLOSEUP) {
      input_->_on_selected();
    }
    // Every selector notification counts as handled, whether or not it is passed on.
    return true;
  }
  // The check box toggles itself and reaches no case below, so its clicks get default handling.
  if (code != BN_CLICKED) {
    return false;
  }
  switch (id) {
    case ControlId::refresh_button:
      input_->reload_catalog();
      return true;
    case ControlId::open_button:
      input_->open_selected();
      return true;
    case ControlId::clear_button:
      input_->clear_local_session();
      return true;
    case ControlId::account_button:
      input_->open_account();
      return true;
    default:
      return false;
  }
}

bool Win32LauncherView::on_set_cursor(WindowHandle target, unsigned hit) const {
  // Only the account button's client area gets the hand; everything else keeps the default cursor
  // logic.
  if (target != widgets_.account_button || hit != HTCLIENT) {
    return false;
  }
  SetCursor(LoadCursorW(nullptr, IDC_HAND));
  return true;
}

void Win32LauncherView::on_timer(std::uintptr_t id) {
  // The timer is killed before anything else, making every timer one-shot.
  KillTimer(widgets_.window, id);
  const auto found = timers_.find(static_cast<TimerId>(id));
  if (found == timers_.end()) {
    return;
  }
  // The callback is moved out and its entry erased before it runs, so it may call schedule or
  // cancel without touching the entry that is running; a late WM_TIMER for a cancelled id finds
  // nothing.
  const std::function<void()> callback = std::move(found->second);
  timers_.erase(found);
  callback();
}

void Win32LauncherView::on_deactivate() {
  HWND focus = GetFocus();
  if (focus != nullptr && IsChild(widgets_.window, focus)) {
    // The focused child is remembered on deactivation so on_set_focus can hand it back on the next
    // activation.
    last_focus_ = focus;
  }
}

void Win32LauncherView::on_set_focus() {
  HWND window = widgets_.window;
  HWND target = last_focus_;
  // A remembered control that has gone or is disabled is replaced by the first tab stop.
  if (target == nullptr || !IsChild(window, target) || !IsWindowEnabled(target)) {
    target = GetNextDlgTabItem(window, nullptr, FALSE);
  }
  if (target != nullptr) {
    SetFocus(target);
  }
}

// Returning 0 from WM_CLOSE keeps default handling from destroying the window; it is destroyed by
// close_launcher or by destroy.
void Win32LauncherView::on_close() {
  // The launcher closes and destroys the window itself.
  if (input_ != nullptr) {
    input_->close_launcher();
  } else {
    destroy();
  }
}

void Win32LauncherView::on_destroyed() {
  // Clearing the user data sends any later message straight to default handling.
  SetWindowLongPtrW(widgets_.window, GWLP_USERDATA, 0);
  // The window is already being destroyed, so its owner lets go of the handle instead of
  // destroying it again.
  window_.release();
  widgets_ = Win32Widgets{};
  inks_.clear();
  last_focus_ = nullptr;
  hot_button_ = nullptr;
  timers_.clear();
  annotated_.clear();  // the controls and their annotations went with them
  // A WM_QUIT then ends run_message_loop with exit code 0.
  if (quit_when_destroyed_) {
    PostQuitMessage(0);
  }
}

std::intptr_t Win32LauncherView::on_control_message(const Message& m) {
  if (m.window == widgets_.email || m.window == widgets_.password) {
    return on_entry_message(m);
  }
  if (m.window == widgets_.selector) {
    return on_selector_message(m);
  }
  // Every other subclassed control is a button, including the remember check box.
  return on_button_message(m);
}

std::intptr_t Win32LauncherView::on_entry_message(const Message& m) {
  switch (m.id) {
    case WM_NCCALCSIZE:
      // With wparam nonzero, rgrc[0] holds the proposed window rectangle and becomes the client
      // area; otherwise lparam is a plain RECT. Returning 0 without default handling replaces the
      // edit's own border with the padding.
      on_entry_frame_size(m.wparam != 0 ? reinterpret_cast<NCCALCSIZE_PARAMS*>(m.lparam)->rgrc[0]
                                        : *reinterpret_cast<RECT*>(m.lparam));
      return 0;
    case WM_NCPAINT:
      paint_entry_frame(m.window);
      return 0;
    case WM_NCHITTEST: {
      RECT outer{};
      GetWindowRect(m.window, &outer);
      const POINT point{GET_X_LPARAM(m.lparam), GET_Y_LPARAM(m.lparam)};
      // Any point inside the window rectangle counts as client, so a click in the padding places
      // the caret in the text.
      if (PtInRect(&outer, point)) {
        return HTCLIENT;  // a click on the spacing goes to the text
      }
      break;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: {
      // The frame is drawn according to focus, so focus and enable changes repaint it after
      // default handling.
      const LRESULT result = default_control(m);
      RedrawWindow(m.window, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
      return result;
    }
    default:
      break;
  }
  return default_control(m);
}

// Example: with padding 8 and a rectangle from x 100 to 300, the client runs from 108 to 292. The
// max calls keep right at or beyond left when the entry is narrower than its padding, so the
// rectangle never inverts.
void Win32LauncherView::on_entry_frame_size(RECT& rect) const {
  // The inner spacing around the text, as a frame that the view paints.
  const auto s = [this](int pixels) { return scale_to_dpi(pixels, dpi_); };
  rect.left += s(ENTRY_PAD_X);
  rect.right = std::max(rect.left, rect.right - s(ENTRY_PAD_X));
  rect.top += s(ENTRY_PAD_Y);
  rect.bottom = std::max(rect.top, rect.bottom - s(ENTRY_PAD_Y));
}

void Win32LauncherView::paint_entry_frame(WindowHandle entry) const {
  RECT outer{};
  GetWindowRect(entry, &outer);
  RECT inner{};
  GetClientRect(entry, &inner);
  // The client rectangle is mapped to screen coordinates and shifted by the window's origin,
  // becoming window-relative like the whole-window context. Example: a window at screen (50,60)
  // with its client at (58,66) gives an inner rectangle starting at (8,6).
  MapWindowPoints(entry, nullptr, reinterpret_cast<POINT*>(&inner), 2);
  OffsetRect(&inner, -outer.left, -outer.top);
  OffsetRect(&outer, -outer.left, -outer.top);
  const OwnedWindowDc whole = whole_window_dc(entry);
  const HDC dc = whole.get().dc;
  // The client area is clipped out so the frame never paints over the text.
  ExcludeClipRect(dc, inner.left, inner.top, inner.right, inner.bottom);
  draw_entry_frame(dc, outer, GetFocus() == entry, colours_);
}

std::intptr_t Win32LauncherView::on_selector_message(const Message& m) {
  switch (m.id) {
    case WM_PAINT: {
      // Themed, the closed field ignores the colour messages and draws its own arrow: the
      // view paints all of it.
      const Painting painting(m.window);
      paint_selector_field(painting.get());
      return 0;
    }
    // WM_PRINTCLIENT asks for the same painting into a supplied context.
    case WM_PRINTCLIENT:
      paint_selector_field(reinterpret_cast<HDC>(m.wparam));
      return 0;
    case WM_ERASEBKGND:
      // The field is painted in full, so erasing first would only flicker.
      return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case CB_SETCURSEL:
    // Each of these changes what the field shows, so default handling runs first and then the
    // field is repainted without erasing.
    case CB_RESETCONTENT: {
      const LRESULT result = default_control(m);
      InvalidateRect(m.window, nullptr, FALSE);
      return result;
    }
    default:
      break;
  }
  return default_control(m);
}

void Win32LauncherView::paint_selector_field(HDC dc) const {
  const HWND selector = widgets_.selector;
  RECT field{};
  GetClientRect(selector, &field);
  // CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected, and the field then shows
  // no text.
  const int index = static_cast<int>(SendMessageW(selector, CB_GETCURSEL, 0, 0));
  draw_selector_field(dc, field, index >= 0 ? selector_entry_text(selector, index) : std::wstring(),
                      font_of_window(selector), IsWindowEnabled(selector) != FALSE,
                      GetFocus() == selector, dpi_, colours_);
}

std::intptr_t Win32LauncherView::on_button_message(const Message& m) {
  // The buttons and the remember box: the pointer's presence draws the active colours.
  const bool flat = m.window != widgets_.remember_check;
  switch (m.id) {
    // Mouse moves and leaves update the hover state and still go to default handling.
    case WM_MOUSEMOVE:
      on_pointer_entered(m.window);
      break;
    case WM_MOUSELEAVE:
      on_pointer_left(m.window);
      break;
    case WM_LBUTTONDBLCLK:
      // An owner-drawn button reports a quick second click as a double click, not a click.
      if (flat) {
        return DefSubclassProc(m.window, WM_LBUTTONDOWN, m.wparam, m.lparam);
      }
      break;
    case WM_ERASEBKGND:
      if (flat) {
        return 1;  // WM_DRAWITEM paints every pixel
      }
      break;
    default:
      break;
  }
  return default_control(m);
}

// Runs on every mouse move but only acts when the pointer comes to a new control: the previous hot
// control is repainted in its normal colours, and TME_LEAVE requests the WM_MOUSELEAVE that clears
// the state.
void Win32LauncherView::on_pointer_entered(WindowHandle button) {
  if (hot_button_ == button) {
    return;
  }
  if (hot_button_ != nullptr) {
    InvalidateRect(hot_button_, nullptr, FALSE);
  }
  hot_button_ = button;
  TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
  TrackMouseEvent(&track);
  InvalidateRect(button, nullptr, FALSE);
}

void Win32LauncherView::on_pointer_left(WindowHandle button) {
  // A leave from a control that is no longer hot changes nothing.
  if (hot_button_ == button) {
    hot_button_ = nullptr;
    InvalidateRect(button, nullptr, FALSE);
  }
}

std::intptr_t Win32LauncherView::default_control(const Message& m) {
  return DefSubclassProc(m.window, m.id, m.wparam, m.lparam);
}

// The account button has no Control value and is not reachable here. Before build or after destroy
// every handle is null.
WindowHandle Win32LauncherView::control(Control which) const {
  switch (which) {
    case Control::selector:
      return widgets_.selector;
    case Control::refresh_button:
      return widgets_.refresh_button;
    case Control::email:
      return widgets_.email;
    case Control::password:
      return widgets_.password;
    case Control::remember_check:
      return widgets_.remember_check;
    case Control::open_button:
      return widgets_.open_button;
    case Control::clear_button:
      return widgets_.clear_button;
  }
  return nullptr;
}

WindowHandle Win32LauncherView::entry(Field which) const {
  // Any value other than email means the password entry.
  return which == Field::email ? widgets_.email : widgets_.password;
}

void Win32LauncherView::set_enabled(Control which, bool enabled) {
  if (HWND window = control(which)) {
    EnableWindow(window, enabled ? TRUE : FALSE);
  }
}

bool Win32LauncherView::is_enabled(Control which) const {
  HWND window = control(which);
  return window != nullptr && IsWindowEnabled(window) != FALSE;
}

void Win32LauncherView::set_open_caption(const std::string& caption) {
  if (widgets_.open_button != nullptr) {
    const std::wstring text = to_wide(caption);
    SetWindowTextW(widgets_.open_button, text.c_str());
    // The accessible name is set explicitly alongside the text, so it must be updated with every
    // new caption.
    name_for_assistive_technology(widgets_.open_button, text);
  }
}

// Creating the accessibility service is tried only once; if it fails, later calls return null
// without trying again.
IAccPropServices* Win32LauncherView::annotations() {
  if (!annotations_tried_) {
    annotations_tried_ = true;
    join_apartment();
    IAccPropServices* services = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IAccPropServices, reinterpret_cast<void**>(&services)))) {
      annotations_.reset(services);
    }
  }
  return annotations_.get();
}

void Win32LauncherView::annotated(WindowHandle control) {
  // Each annotated control is recorded once, so destroy clears its properties once.
  if (std::find(annotated_.begin(), annotated_.end(), control) == annotated_.end()) {
    annotated_.push_back(control);
  }
}

void Win32LauncherView::name_for_assistive_technology(WindowHandle control,
                                                      const std::wstring& text) {
  IAccPropServices* services = annotations();
  if (services == nullptr) {
    return;  // the system's own name, with any "&" dropped
  }
  if (SUCCEEDED(services->SetHwndPropStr(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                         PROPID_ACC_NAME, text.c_str()))) {
    annotated(control);
  }
}

void Win32LauncherView::make_live_region(WindowHandle line) {
  IAccPropServices* services = annotations();
  if (services == nullptr) {
    return;
  }
  // The live setting is a 32-bit integer variant holding the polite value.
  VARIANT polite{};
  polite.vt = VT_I4;
  polite.lVal = LIVE_SETTING_POLITE;
  if (SUCCEEDED(services->SetHwndProp(line, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                      LIVE_SETTING_PROPERTY, polite))) {
    annotated(line);
  }
}

void Win32LauncherView::set_selector_entries(const std::vector<std::string>& names) {
  HWND selector = widgets_.selector;
  if (selector == nullptr) {
    return;
  }
  // Entries are appended in the given order, so entry i of the selector is names[i]. The selection
  // is cleared afterwards, so a fill always starts with nothing chosen; these messages pass
  // through the subclass, which repaints the field.
  SendMessageW(selector, CB_RESETCONTENT, 0, 0);
  for (const std::string& name : names) {
    const std::wstring wide = to_wide(name);
    SendMessageW(selector, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  }
  SendMessageW(selector, CB_SETCURSEL, WPARAM(-1), 0);
}

void Win32LauncherView::select_entry(int index) {
  if (widgets_.selector != nullptr) {
    // An index of -1 clears the selection.
    SendMessageW(widgets_.selector, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }
}

int Win32LauncherView::selected_entry() const {
  if (widgets_.selector == nullptr) {
    return -1;
  }
  const LRESULT index = SendMessageW(widgets_.selector, CB_GETCURSEL, 0, 0);
  // CB_ERR is turned into -1, the same value that means no selection.
  return index == CB_ERR ? -1 : static_cast<int>(index);
}

// Returns whether the text differs from what the line showed; the text, accessible name and ink
// are set either way. A null line returns false and changes nothing.
bool Win32LauncherView::set_line(WindowHandle line, const std::string& text, Tone tone) {
  if (line == nullptr) {
    return false;
  }
  const std::wstring wide = to_wide(text);
  const bool changed = wide != window_text(line);
  SetWindowTextW(line, wide.c_str());
  name_for_assistive_technology(line, wide);
  set_ink(line, ink_of(tone));
  request_layout();  // a wrapped line may change its height
  return changed;
}

void Win32LauncherView::set_live_line(WindowHandle line, const std::string& text, Tone tone) {
  // Raised once the line shows its new text and carries it as its name, which is what a
  // screen reader then reads.
  if (set_line(line, text, tone)) {
    NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, line, OBJID_CLIENT, CHILDID_SELF);
  }
}

void Win32LauncherView::set_ink(WindowHandle control, Ink ink) {
  inks_[control] = ink;
  // Erasing repaints the control, which sends WM_CTLCOLORSTATIC again and picks up the new ink.
  InvalidateRect(control, nullptr, TRUE);
}

void Win32LauncherView::set_description(const std::string& text) {
  set_line(widgets_.description, text, Tone::muted);
}

void Win32LauncherView::set_status(const std::string& text, Tone tone) {
  set_live_line(widgets_.status, text, tone);
}

void Win32LauncherView::set_session(const std::string& text, Tone tone) {
  set_live_line(widgets_.session_label, text, tone);
}

std::string Win32LauncherView::field_text(Field which) const {
  HWND field = entry(which);
  // The wide text is converted to UTF-8; a missing entry gives an empty string.
  return field != nullptr ? to_utf8(window_text(field)) : std::string();
}

void Win32LauncherView::set_field_text(Field which, const std::string& text) {
  if (HWND field = entry(which)) {
    SetWindowTextW(field, to_wide(text).c_str());
  }
}

bool Win32LauncherView::remember() const {
  return widgets_.remember_check != nullptr &&
         SendMessageW(widgets_.remember_check, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Win32LauncherView::set_remember(bool ticked) {
  if (widgets_.remember_check != nullptr) {
    SendMessageW(widgets_.remember_check, BM_SETCHECK, ticked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

void Win32LauncherView::focus_field(Field which) {
  HWND field = entry(which);
  if (field == nullptr) {
    return;
  }
  // The window's activation (WM_SETFOCUS) gives the focus back to this control; only the
  // active window takes it at once, so that a hidden or inactive one is never activated.
  last_focus_ = field;
  if (GetActiveWindow() == widgets_.window) {
    SetFocus(field);
  }
}

// The marquee style must be on the bar before PBM_SETMARQUEE starts it. animating_ keeps a second
// start from changing anything.
void Win32LauncherView::start_progress_animation() {
  HWND bar = widgets_.progress;
  if (bar == nullptr || animating_) {
    return;
  }
  animating_ = true;
  SetWindowLongPtrW(bar, GWL_STYLE, GetWindowLongPtrW(bar, GWL_STYLE) | PBS_MARQUEE);
  SendMessageW(bar, PBM_SETMARQUEE, TRUE, PROGRESS_STEP_MS);
}

void Win32LauncherView::stop_progress_animation() {
  HWND bar = widgets_.progress;
  if (bar == nullptr) {
    return;
  }
  // Stopping removes the marquee style again so the bar shows a position; the bar is shown at the
  // stored percentage even when no animation ran. Example: percent_ 42.6 is rounded to position
  // 43.
  if (animating_) {
    animating_ = false;
    SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(bar, GWL_STYLE, GetWindowLongPtrW(bar, GWL_STYLE) & ~LONG_PTR{PBS_MARQUEE});
  }
  SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(std::lround(percent_)), 0);
  InvalidateRect(bar, nullptr, TRUE);
}

void Win32LauncherView::set_progress(double percent) {
  // Out-of-range values are clamped: 150 becomes 100 and -5 becomes 0. Any marquee stops, so the
  // bar shows this value.
  percent_ = std::clamp(percent, 0.0, 100.0);
  stop_progress_animation();
}

}  // namespace unified_launcher::windows
