// The Win32 view as a Windows program (under Wine in CI): the controls' classes, texts, styles
// and order, their placement by the layout table at the window's DPI, colours read back from
// the colour messages and from drawn pixels, masking, the keyboard, the progress bar's modes
// and the smoke check against the real hidden window.
#include <windows.h>

#include <commctrl.h>
#include <oleacc.h>
#include <uiautomationclient.h>
#include <uxtheme.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/column_layout.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/look.h"
#include "unified_launcher/smoke_core.h"
#include "unified_launcher/win/win32_drawing.h"
#include "unified_launcher/win/win32_view.h"

namespace unified_launcher::windows {
namespace {

using kestrun_unified::platform::win32::to_utf8;
using kestrun_unified::platform::win32::to_wide;

// Expects "#rrggbb" and reads the pairs that start at offsets 1, 3 and 5. For example, "#8f6a25"
// gives RGB(0x8f, 0x6a, 0x25). Text that is not hexadecimal makes std::stoi throw.
COLORREF hex(std::string_view colour) {
  const auto part = [&](std::size_t at) {
    return static_cast<BYTE>(std::stoi(std::string(colour.substr(at, 2)), nullptr, 16));
  };
  return RGB(part(1), part(3), part(5));
}

std::string class_of(HWND window) {
  // Room for 63 characters and a terminator. GetClassNameW truncates a longer class name.
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return to_utf8(name);
}

std::string text_of(HWND window) {
  // One extra character for the terminator that GetWindowTextW writes. The resize then keeps only
  // the characters it actually copied.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return to_utf8(text);
}

std::string entry_text(HWND selector, int index) {
  wchar_t text[256] = {};
  // An entry of 255 characters or more would not fit the 256-character buffer with its terminator.
  // It yields an empty string instead of being copied.
  if (SendMessageW(selector, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0) >= 255) {
    return {};
  }
  SendMessageW(selector, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
  return to_utf8(text);
}

LONG_PTR style_of(HWND window) {
  return GetWindowLongPtrW(window, GWL_STYLE);
}

// A control's rectangle in its parent's client coordinates.
Box box_of(HWND control) {
  RECT rect{};
  GetWindowRect(control, &rect);
  // Maps from screen coordinates (nullptr) to the parent's client area, treating the RECT as two
  // POINTs.
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// What a colour message answers: the text colour set on the device context and the brush's.
struct Colours {
  COLORREF text;
  COLORREF background;
};

Colours ask_colours(HWND window, UINT message, HWND control) {
  // A memory DC stands in for the control's DC. Its text colour is first set to the sentinel
  // RGB(1, 2, 3), so a handler that sets no text colour shows as that sentinel.
  HDC dc = CreateCompatibleDC(nullptr);
  SetTextColor(dc, RGB(1, 2, 3));
  const auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
      window, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
  LOGBRUSH logical{};
  GetObjectW(brush, sizeof logical, &logical);
  // Read back before the DC is deleted: the text colour that the handler left on it.
  const Colours colours{GetTextColor(dc), logical.lbColor};
  DeleteDC(dc);
  return colours;
}

LOGFONTW font_of(HWND control) {
  LOGFONTW font{};
  // Reads the font that the control reports through WM_GETFONT. If it reports none, GetObjectW
  // fails and the LOGFONT stays zero-filled.
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

// Pixels drawn into a 32-bit top-down bitmap.
class Pixels {
 public:
  // A negative height makes the bitmap top-down, so row 0 is the top row and at(x, y) indexes y *
  // width + x.
  Pixels(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    // The DIB section exposes its memory through `bits_`, so pixels drawn into `dc_` can be read
    // directly, without GetPixel.
    bitmap_ =
        CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    // The previous bitmap is kept so that the destructor can select it back. A bitmap that is
    // still selected into a DC cannot be deleted.
    old_ = SelectObject(dc_, bitmap_);
  }
  ~Pixels() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  // The object owns GDI handles. A copy would delete them twice.
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  HDC dc() const { return dc_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // There is no bounds check, so callers must keep x below width() and y below height().
  COLORREF at(int x, int y) const {
    const std::uint32_t pixel = bits_[static_cast<std::size_t>(y) * width_ + x];
    // 32-bit BI_RGB stores blue in the low byte, then green, then red. For example, the pixel
    // 0x00112233 reads as RGB(0x11, 0x22, 0x33).
    return RGB((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
  }
  // Counts exact matches only. An anti-aliased edge pixel of another shade is not counted.
  int count(COLORREF colour) const {
    int found = 0;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        found += at(x, y) == colour ? 1 : 0;
      }
    }
    return found;
  }
  // Writes a BMP file, for a person to look at.
  void save(const std::wstring& path) const {
    // The file is the 14-byte file header, the 40-byte info header and the raw rows. The negative
    // height keeps the top-down order in which `bits_` is stored.
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width_;
    header.biHeight = -height_;
    header.biPlanes = 1;
    header.biBitCount = 32;
    const DWORD bytes = static_cast<DWORD>(width_) * height_ * 4;
    // The BMP file signature.
    file.bfType = 0x4d42;
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + bytes;
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(bits_), bytes);
  }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  std::uint32_t* bits_ = nullptr;
};

// The control as it draws itself (WM_PRINTCLIENT), on a background of `fill`.
std::unique_ptr<Pixels> render(HWND control, COLORREF fill = RGB(255, 0, 255)) {
  RECT client{};
  GetClientRect(control, &client);
  // The bitmap has the control's client size. A control with an empty client area gives an empty
  // bitmap, and count() then returns 0.
  auto pixels = std::make_unique<Pixels>(client.right, client.bottom);
  // The fill defaults to magenta, a colour none of the schemes checked here use, so pixels the
  // control did not paint stand out.
  SetDCBrushColor(pixels->dc(), fill);
  FillRect(pixels->dc(), &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  // PRF_ERASEBKGND lets the control paint its own background, and PRF_CLIENT its content, as it
  // would on screen.
  SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(pixels->dc()),
               PRF_CLIENT | PRF_ERASEBKGND);
  return pixels;
}

// Pixels that differ from the control's background colour: the ink of its text.
int ink(const Pixels& pixels, COLORREF background) {
  // Every pixel that is not exactly the background counts as ink, including fill pixels the
  // control left unpainted. For example, 100 x 20 pixels with 1,900 background pixels give 100.
  return pixels.width() * pixels.height() - pixels.count(background);
}

std::wstring artifact_folder() {
  wchar_t module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring folder(module);
  // Cuts the module path after its last separator, so the folder sits beside the test program.
  folder.resize(folder.find_last_of(L"\\/") + 1);
  folder += L"artifacts";
  // The call fails harmlessly when the folder already exists. The result ends in a backslash,
  // ready for a file name.
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder + L"\\";
}

class Win32ViewTest : public ::testing::Test {
 protected:
  void start(bool hidden = true) {
    // The view is created with the fixture's ThemeSource, so `contrast` decides the colours it
    // sees.
    auto owned = std::make_unique<Win32LauncherView>(theme);
    // Ownership moves to the Launcher, so `view` is a raw pointer that stays valid only while the
    // launcher holds the view.
    view = owned.get();
    // URLs are collected in `opened` instead of being opened in a browser.
    view->set_browser_opener([this](const std::string& url) { opened.push_back(url); });
    // Constructing the Launcher starts its first work: the tests that follow see it busy until the
    // catalog has loaded.
    launcher = std::make_shared<Launcher>(core, std::move(owned), "", hidden);
  }
  void TearDown() override {
    if (launcher) {
      // Only a started fixture has a launcher to close. Tests that never call start() skip this.
      launcher->close_launcher();
    }
  }
  void pump_until_idle() {
    // Runs the launcher's loop until no operation is busy.
    _pump_until(*launcher, [this] { return !launcher->busy(); });
  }
  // Posts a key to `target` and lets the window's message loop handle it.
  void press(HWND target, WPARAM key) {
    // The key-up's lParam sets bits 30 and 31 (key was down, key is being released), with a repeat
    // count of 1, as the system would.
    PostMessageW(target, WM_KEYDOWN, key, 1);
    PostMessageW(target, WM_KEYUP, key, (1u << 31) | (1u << 30) | 1);
    // Posted messages wait in the queue until the view's loop dispatches them here. After this
    // call the focus and selection reflect the key.
    view->process_pending_events();
  }
  const Win32Widgets& w() const { return view->widgets(); }
  // Scales a 96-DPI length to the window's DPI. At 144 DPI, s(28) is 42 and s(16) is 24, the
  // title's expected position in the DPI test.
  int s(int pixels) const { return scale_to_dpi(pixels, view->dpi()); }

  // What the window answers and draws with `scheme` in force: the colour messages of the
  // window, its labels, lines and entries, the flat buttons, the drop-down's field and the
  // progress bar. The status line must show an error and the session line a success.
  void expect_painted_with(const ColourScheme& scheme) {
    // The precondition is set by the caller: the status line shows an error tone and the session
    // line a success tone. The table below expects scheme.error and scheme.success.
    const HWND window = w().window;
    struct Answer {
      const char* name;
      UINT message;
      HWND control;
      TextColours expected;
    };
    // An edit control asks with WM_CTLCOLORSTATIC when it is disabled or read-only. So the e-mail
    // entry's answer to that message is checked against the disabled-field colours, while the
    // password entry is asked with WM_CTLCOLOREDIT.
    const Answer answers[] = {
        {"title", WM_CTLCOLORSTATIC, w().title, scheme.heading},
        {"tagline", WM_CTLCOLORSTATIC, w().tagline, scheme.text},
        {"description", WM_CTLCOLORSTATIC, w().description, scheme.muted},
        {"status", WM_CTLCOLORSTATIC, w().status, scheme.error},
        {"session line", WM_CTLCOLORSTATIC, w().session_label, scheme.success},
        {"disabled entry",
         WM_CTLCOLORSTATIC,
         w().email,
         {scheme.field_disabled_text, scheme.field.back}},
        {"entry", WM_CTLCOLOREDIT, w().password, scheme.field},
        {"dropped list", WM_CTLCOLORLISTBOX, w().selector, scheme.field},
    };
    for (const Answer& answer : answers) {
      SCOPED_TRACE(answer.name);
      const Colours colours = ask_colours(window, answer.message, answer.control);
      EXPECT_EQ(colours.text, answer.expected.fore);
      EXPECT_EQ(colours.background, answer.expected.back);
    }
    // The check box is checked only for its background. Its text is drawn through custom draw,
    // which TheRememberBoxDrawsItsIndicator tests.
    EXPECT_EQ(ask_colours(window, WM_CTLCOLORBTN, w().remember_check).background, scheme.window);
    RECT client{};
    GetClientRect(window, &client);
    const Pixels page(client.right, client.bottom);
    // Asks the window to erase into a bitmap of its client size.
    SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(page.dc()), 0);
    // (s(10), s(10)) lies left of and above every control, since the column starts s(28) across
    // and s(16) down, so it shows the page colour alone.
    EXPECT_EQ(page.at(s(10), s(10)), scheme.window);

    struct Drawn {
      const char* name;
      HWND control;
      ButtonColours expected;
    };
    // For the drop-down, the expected back, fore and edge colours come from the field colours and
    // the field's edge colour.
    const Drawn drawn[] = {
        {"open button", w().open_button, scheme.open_button.normal},
        {"refresh button", w().refresh_button, scheme.panel_button.normal},
        {"account button", w().account_button, scheme.link_button.normal},
        {"drop-down", w().selector, {scheme.field.back, scheme.field.fore, scheme.field_edge}},
    };
    for (const Drawn& row : drawn) {
      SCOPED_TRACE(row.name);
      const auto pixels = render(row.control);
      // Pixel (0, 0) is on the one-pixel edge and (2, 2) is inside it. More than 20 pixels in the
      // fore colour show that the caption was drawn.
      EXPECT_EQ(pixels->at(0, 0), row.expected.edge);
      EXPECT_EQ(pixels->at(2, 2), row.expected.back);
      EXPECT_GT(pixels->count(row.expected.fore), 20);  // the caption's glyphs
    }
    const auto selector = render(w().selector);
    // A point s(13) from the right end at mid-height falls on the drop-down's arrow.
    EXPECT_EQ(selector->at(selector->width() - s(13), selector->height() / 2), scheme.arrow);
    const HWND bar = w().progress;
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBARCOLOR, 0, 0)), scheme.progress_bar);
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBKCOLOR, 0, 0)),
              scheme.progress_trough);
    // Only a scheme with `edged_progress` puts a border on the bar.
    EXPECT_EQ((style_of(bar) & WS_BORDER) != 0, scheme.edged_progress);
  }

  std::shared_ptr<SmokeCore> core = std::make_shared<SmokeCore>();
  std::shared_ptr<Launcher> launcher;
  Win32LauncherView* view = nullptr;
  std::vector<std::string> opened;
  // The contrast theme that the window is told of, whatever this machine's own setting:
  // none, so that the window shows the product's colours.
  std::optional<SystemColours> contrast;
  // The lambda reads `contrast` each time the window asks. Setting `contrast` before sending a
  // theme message changes what the window sees next.
  Win32LauncherView::ThemeSource theme = [this] { return contrast; };
};

TEST_F(Win32ViewTest, TheWindowHasItsClassTitleSizesAndIcon) {
  start();
  HWND window = w().window;
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(class_of(window), to_utf8(WINDOW_CLASS_NAME));
  EXPECT_EQ(text_of(window), "Kestrun Launcher 1.7.0");
  EXPECT_FALSE(IsWindowVisible(window));
  RECT client{};
  GetClientRect(window, &client);
  // The client area is 540 x 650 at 96 DPI, scaled by s().
  EXPECT_EQ(client.right, s(540));
  EXPECT_EQ(client.bottom, s(650));
  // The smallest frame the user can drag to holds a 500 x 620 client area.
  MINMAXINFO limits{};
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The minimum client size 500 x 620 is converted into a frame size with the window's own style
  // and DPI, as WM_GETMINMAXINFO must report it.
  RECT minimum{0, 0, s(500), s(620)};
  AdjustWindowRectExForDpi(&minimum, static_cast<DWORD>(style_of(window)), FALSE, 0,
                           static_cast<UINT>(view->dpi()));
  EXPECT_EQ(limits.ptMinTrackSize.x, minimum.right - minimum.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, minimum.bottom - minimum.top);
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
  // The title's background is the page colour.
  EXPECT_EQ(ask_colours(window, WM_CTLCOLORSTATIC, w().title).background, hex(COLORS.bg));
  // The window stays hidden even after the catalog has loaded: nothing in the start-up shows a
  // hidden window.
  pump_until_idle();
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(Win32ViewTest, ThisProgramIsPerMonitorDpiAware) {
  // The manifest that this test program shares with kestrun-launcher.exe.
  const DPI_AWARENESS awareness =
      GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
  // Depends on the manifest linked into this test program. Without it, the thread's awareness
  // would differ and this fails.
  EXPECT_EQ(awareness, DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST_F(Win32ViewTest, TheControlsFollowTheColumnWithTheirClassesAndTexts) {
  start();
  pump_until_idle();
  struct Row {
    HWND control;
    const wchar_t* window_class;
    std::string text;
    ControlId id;
  };
  // The rows are in the expected z-order. The selected entry and the open button's caption name
  // the first catalog product.
  const Row rows[] = {
      {w().title, LABEL_CLASS_NAME, "KESTRUN", ControlId::title},
      {w().tagline, LABEL_CLASS_NAME, "Uma conta. Seus bots e servidores.", ControlId::tagline},
      {w().server_label, LABEL_CLASS_NAME, "SERVIDOR", ControlId::server_label},
      {w().selector, SELECTOR_CLASS_NAME, "Corvane", ControlId::selector},
      {w().refresh_button, BUTTON_CLASS_NAME, "Atualizar lista", ControlId::refresh_button},
      {w().description, LABEL_CLASS_NAME, "Servidor de teste", ControlId::description},
      {w().email_label, LABEL_CLASS_NAME, "E-mail", ControlId::email_label},
      {w().email, ENTRY_CLASS_NAME, "", ControlId::email},
      {w().password_label, LABEL_CLASS_NAME, "Senha", ControlId::password_label},
      {w().password, ENTRY_CLASS_NAME, "", ControlId::password},
      {w().remember_check, BUTTON_CLASS_NAME, "Manter conectado neste computador",
       ControlId::remember_check},
      {w().open_button, BUTTON_CLASS_NAME, "ABRIR CORVANE", ControlId::open_button},
      {w().progress, PROGRESS_CLASS_NAME, "", ControlId::progress},
      {w().status, LABEL_CLASS_NAME, "Selecione o servidor e entre com sua conta.",
       ControlId::status},
      {w().session_label, LABEL_CLASS_NAME, "Entre com sua conta Kestrun.",
       ControlId::session_label},
      {w().clear_button, BUTTON_CLASS_NAME, "TROCAR CONTA", ControlId::clear_button},
      {w().account_button, BUTTON_CLASS_NAME, std::string(ACCOUNT_TEXT), ControlId::account_button},
  };
  // The children in their z-order, which is also the order of the keyboard's Tab.
  std::vector<HWND> children;
  for (HWND child = GetWindow(w().window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  // Every child is accounted for: a stray control would change the count.
  ASSERT_EQ(children.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.text + " #" + std::to_string(i));
    EXPECT_EQ(children[i], row.control);
    EXPECT_EQ(class_of(row.control), to_utf8(row.window_class));
    EXPECT_EQ(text_of(row.control), row.text);
    EXPECT_EQ(GetDlgCtrlID(row.control), static_cast<int>(row.id));
    // Compares pointers. This holds because each row names its class with the same constant.
    if (row.window_class == LABEL_CLASS_NAME) {
      // SS_NOPREFIX keeps "&" literal in every label.
      EXPECT_TRUE(style_of(row.control) & SS_NOPREFIX);  // "&" is shown, never a mnemonic
    }
  }
  // The drop-down is choose-only; the flat buttons are owner-drawn and keep their caption.
  EXPECT_EQ(style_of(w().selector) & 0x3, CBS_DROPDOWNLIST);
  for (HWND button : {w().refresh_button, w().open_button, w().clear_button, w().account_button}) {
    // BS_TYPEMASK isolates the button type. The four flat buttons must be owner-drawn for their
    // colours to apply.
    EXPECT_EQ(style_of(button) & BS_TYPEMASK, BS_OWNERDRAW);
  }
  EXPECT_EQ(style_of(w().remember_check) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  const std::vector<std::string> names = {"Corvane", "Duskmoor"};
  // The selector must hold exactly the two catalog entries, in catalog order.
  ASSERT_EQ(SendMessageW(w().selector, CB_GETCOUNT, 0, 0), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entry_text(w().selector, i), names[static_cast<std::size_t>(i)]);
  }
}

TEST_F(Win32ViewTest, TabStopsFollowTheColumn) {
  start();
  pump_until_idle();
  std::vector<HWND> stops;
  for (HWND child = GetWindow(w().window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    // Labels and the progress bar carry no WS_TABSTOP. The eight stops must come in z-order, which
    // is also the Tab order.
    if (style_of(child) & WS_TABSTOP) {
      stops.push_back(child);
    }
  }
  const std::vector<HWND> expected = {w().selector,     w().refresh_button, w().email,
                                      w().password,     w().remember_check, w().open_button,
                                      w().clear_button, w().account_button};
  EXPECT_EQ(stops, expected);
}

TEST_F(Win32ViewTest, TabAndShiftTabMoveTheFocusAlongTheColumn) {
  start(/*hidden=*/false);
  pump_until_idle();
  SetForegroundWindow(w().window);
  SetFocus(w().selector);
  view->process_pending_events();
  // On a display that does not give this window the keyboard focus, none of the key checks can
  // hold, so the test skips.
  if (GetFocus() != w().selector) {
    GTEST_SKIP() << "the window did not get the keyboard focus on this display";
  }
  // The list ends with the selector again: Tab from the last stop wraps to the first.
  const std::vector<HWND> order = {w().selector,     w().refresh_button, w().email,
                                   w().password,     w().remember_check, w().open_button,
                                   w().clear_button, w().account_button, w().selector};
  for (std::size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    press(GetFocus(), VK_TAB);
    EXPECT_EQ(GetFocus(), order[i]);
  }
  // Shift held: backwards.
  BYTE keys[256] = {};
  // The keyboard state is this thread's own, so setting VK_SHIFT makes the window's key handling
  // see Shift held without a real key press.
  GetKeyboardState(keys);
  keys[VK_SHIFT] = 0x80;
  SetKeyboardState(keys);
  press(GetFocus(), VK_TAB);
  // Shift+Tab from the selector wraps backwards to the last stop.
  EXPECT_EQ(GetFocus(), w().account_button);
  press(GetFocus(), VK_TAB);
  EXPECT_EQ(GetFocus(), w().clear_button);
  // Shift is released again, so the later Tab moves forwards.
  keys[VK_SHIFT] = 0;
  SetKeyboardState(keys);
  // Tab into an entry selects its text, as in a dialog.
  SetWindowTextW(w().email, L"teste@kestrun.invalid");
  SetFocus(w().refresh_button);
  press(GetFocus(), VK_TAB);
  ASSERT_EQ(GetFocus(), w().email);
  DWORD from = 0;
  DWORD to = 0;
  SendMessageW(w().email, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
               reinterpret_cast<LPARAM>(&to));
  // The whole text is selected: characters 0 to 21, the length of the address set above.
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(to, 21u);
}

TEST_F(Win32ViewTest, TheIdleWindowFocusesTheFieldToTypeInNext) {
  start(/*hidden=*/false);
  SetForegroundWindow(w().window);
  pump_until_idle();
  view->process_pending_events();
  // Activation depends on the display, so the test skips rather than fails.
  if (GetActiveWindow() != w().window) {
    GTEST_SKIP() << "the window was not activated on this display";
  }
  EXPECT_EQ(GetFocus(), w().email);
  // With the e-mail typed, the next idle state (after a refresh of the list, whose button
  // had the focus) puts the focus in the password field.
  view->set_field_text(Field::email, "teste@kestrun.invalid");
  SetFocus(w().refresh_button);
  // BM_CLICK on the focused refresh button starts the catalog refresh. The idle state after it
  // decides where the focus goes next.
  SendMessageW(w().refresh_button, BM_CLICK, 0, 0);
  pump_until_idle();
  view->process_pending_events();
  EXPECT_EQ(GetFocus(), w().password);
}

TEST_F(Win32ViewTest, AHiddenWindowTakesTheFocusOnlyWhenItIsActivated) {
  start();
  pump_until_idle();
  view->process_pending_events();
  EXPECT_FALSE(IsWindowVisible(w().window));
  // A hidden window neither becomes active nor moves the focus into its e-mail field.
  EXPECT_NE(GetActiveWindow(), w().window);
  EXPECT_NE(GetFocus(), w().email);
  // Only after it is shown and activated does the window focus the e-mail field.
  view->show_window();
  SetForegroundWindow(w().window);
  view->process_pending_events();
  if (GetActiveWindow() != w().window) {
    GTEST_SKIP() << "the window was not activated on this display";
  }
  EXPECT_EQ(GetFocus(), w().email);
}

TEST_F(Win32ViewTest, LabelsAndFieldsUseTheirFontsAndColours) {
  start();
  pump_until_idle();
  struct Row {
    const char* name;
    HWND control;
    // 0 marks the check box, whose font must be the system's message font at the window's DPI.
    int points;  // 0: the system's message font
    bool bold;
    std::string_view colour;
  };
  const Row rows[] = {
      {"title", w().title, 26, true, COLORS.gold},
      {"tagline", w().tagline, 11, false, COLORS.text},
      {"section", w().server_label, 9, true, COLORS.gold},
      {"description", w().description, 10, false, COLORS.muted},
      {"e-mail label", w().email_label, 10, false, COLORS.text},
      {"password label", w().password_label, 10, false, COLORS.text},
      {"status", w().status, 10, false, COLORS.muted},
      {"session line", w().session_label, 9, false, COLORS.muted},
      {"remember box", w().remember_check, 0, false, COLORS.muted},
  };
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  // The metrics are read for the view's DPI, so the expected message font matches what the window
  // chose at that scale.
  ASSERT_TRUE(SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                         static_cast<UINT>(view->dpi())));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LOGFONTW font = font_of(row.control);
    if (row.points == 0) {
      EXPECT_EQ(std::wstring(font.lfFaceName), std::wstring(metrics.lfMessageFont.lfFaceName));
      EXPECT_EQ(font.lfHeight, metrics.lfMessageFont.lfHeight);
    } else {
      EXPECT_EQ(std::wstring(font.lfFaceName), L"Segoe UI");
      // A negative lfHeight is a character height in pixels. font_pixels converts the point size
      // at the window's DPI.
      EXPECT_EQ(font.lfHeight, -font_pixels(row.points, view->dpi()));
      EXPECT_EQ(font.lfWeight, row.bold ? FW_BOLD : FW_NORMAL);
    }
    const Colours colours = ask_colours(w().window, WM_CTLCOLORSTATIC, row.control);
    EXPECT_EQ(colours.text, hex(row.colour));
    // Every label and the check box sit on the page colour.
    EXPECT_EQ(colours.background, hex(COLORS.bg));
  }
  struct Fonted {
    const char* name;
    HWND control;
    int points;
    bool bold;
  };
  // These controls are checked for their font only. Their colours come from other messages or from
  // owner drawing.
  for (const Fonted& row :
       {Fonted{"selector", w().selector, 11, false}, Fonted{"e-mail", w().email, 11, false},
        Fonted{"password", w().password, 11, false},
        Fonted{"open button", w().open_button, 11, true}}) {
    SCOPED_TRACE(row.name);
    const LOGFONTW font = font_of(row.control);
    EXPECT_EQ(std::wstring(font.lfFaceName), L"Segoe UI");
    EXPECT_EQ(font.lfHeight, -font_pixels(row.points, view->dpi()));
    EXPECT_EQ(font.lfWeight, row.bold ? FW_BOLD : FW_NORMAL);
  }
  // The entries and the dropped list: `text` on `panel`.
  for (const auto& [message, control] :
       {std::pair{WM_CTLCOLOREDIT, w().email}, std::pair{WM_CTLCOLOREDIT, w().password},
        std::pair{WM_CTLCOLORLISTBOX, w().selector}}) {
    // The entries and the dropped list have the text colour on the panel colour.
    const Colours colours = ask_colours(w().window, message, control);
    EXPECT_EQ(colours.text, hex(COLORS.text));
    EXPECT_EQ(colours.background, hex(COLORS.panel));
  }
  // The lines take the colour of their meaning.
  view->set_status("Falha de teste.", Tone::red);
  EXPECT_EQ(ask_colours(w().window, WM_CTLCOLORSTATIC, w().status).text, hex(COLORS.red));
  view->set_session("Sessão", Tone::green);
  EXPECT_EQ(ask_colours(w().window, WM_CTLCOLORSTATIC, w().session_label).text, hex(COLORS.green));
  EXPECT_EQ(text_of(w().session_label), "Sessão");
}

TEST_F(Win32ViewTest, TheFlatButtonsAndTheDropDownDrawTheirColours) {
  start();
  pump_until_idle();
  struct Row {
    const char* name;
    HWND control;
    std::string_view background;
    std::string_view text;
  };
  const Row rows[] = {
      {"open", w().open_button, COLORS.gold, OPEN_BUTTON_TEXT},
      {"refresh", w().refresh_button, COLORS.panel, COLORS.text},
      {"switch", w().clear_button, COLORS.panel, COLORS.text},
      {"account", w().account_button, COLORS.bg, COLORS.gold},
      {"selector", w().selector, COLORS.panel, COLORS.text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pixels = render(row.control);
    // Two points just inside opposite corners must show the background, so the whole face is
    // filled, not just the caption's area.
    EXPECT_EQ(pixels->at(2, 2), hex(row.background));
    EXPECT_EQ(pixels->at(pixels->width() - 3, pixels->height() - 3), hex(row.background));
    EXPECT_GT(pixels->count(hex(row.text)), 20);  // the caption's glyphs
  }
  // The drop-down's arrow is gold, at its right end.
  const auto selector = render(w().selector);
  int arrow = 0;
  for (int y = 0; y < selector->height(); ++y) {
    // Searches only the last s(26) columns, where the arrow is drawn, for more than s(10) gold
    // pixels.
    for (int x = selector->width() - s(26); x < selector->width(); ++x) {
      arrow += selector->at(x, y) == hex(COLORS.gold) ? 1 : 0;
    }
  }
  EXPECT_GT(arrow, s(10));
  // Under the pointer the open button takes its active background.
  SendMessageW(w().open_button, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(render(w().open_button)->at(2, 2), hex(OPEN_BUTTON_ACTIVE));
  SendMessageW(w().open_button, WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(render(w().open_button)->at(2, 2), hex(COLORS.gold));
}

TEST(Win32DrawingTest, FlatButtonsTakeTheColoursOfTheirState) {
  struct Row {
    const char* name;
    FlatButton kind;
    ButtonState state;
    std::string_view back;
    std::string_view fore;
    std::string_view edge;
  };
  // Focus changes only the edge colour. A disabled open button ignores `active`, and a disabled
  // panel button keeps its face with muted text.
  const Row rows[] = {
      {"open", FlatButton::open, {}, COLORS.gold, OPEN_BUTTON_TEXT, COLORS.gold},
      {"open active",
       FlatButton::open,
       {.active = true},
       OPEN_BUTTON_ACTIVE,
       OPEN_BUTTON_TEXT,
       OPEN_BUTTON_ACTIVE},
      {"open focused",
       FlatButton::open,
       {.focused = true},
       COLORS.gold,
       OPEN_BUTTON_TEXT,
       OPEN_BUTTON_TEXT},
      {"open disabled",
       FlatButton::open,
       {.disabled = true, .active = true},
       "#8f6a25",
       OPEN_BUTTON_TEXT,
       "#8f6a25"},
      {"panel", FlatButton::panel, {}, COLORS.panel, COLORS.text, COLORS.panel},
      {"panel active", FlatButton::panel, {.active = true}, "#1f2c3e", COLORS.text, "#1f2c3e"},
      {"panel disabled",
       FlatButton::panel,
       {.disabled = true},
       COLORS.panel,
       COLORS.muted,
       COLORS.panel},
      {"panel focused",
       FlatButton::panel,
       {.focused = true},
       COLORS.panel,
       COLORS.text,
       COLORS.gold},
      // The account button keeps its two colours when active.
      {"link", FlatButton::link, {}, COLORS.bg, COLORS.gold, COLORS.bg},
      {"link active", FlatButton::link, {.active = true}, COLORS.bg, COLORS.gold, COLORS.bg},
      {"link focused", FlatButton::link, {.focused = true}, COLORS.bg, COLORS.gold, COLORS.gold},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tests the colour function directly with the product scheme, with no window involved.
    const ButtonColours colours = flat_button_colours(row.kind, row.state, product_colours());
    EXPECT_EQ(colours.back, hex(row.back));
    EXPECT_EQ(colours.fore, hex(row.fore));
    EXPECT_EQ(colours.edge, hex(row.edge));
  }
}

// One made-up colour per system colour, none of them the product's, so that a test sees which
// one each part took.
constexpr SystemColours CONTRAST = {.window = RGB(0x01, 0x02, 0x03),
                                    .window_text = RGB(0xf1, 0xf2, 0xf3),
                                    .highlight = RGB(0x21, 0x22, 0x23),
                                    .highlight_text = RGB(0xd1, 0xd2, 0xd3),
                                    .button_face = RGB(0x31, 0x32, 0x33),
                                    .button_text = RGB(0xc1, 0xc2, 0xc3),
                                    .gray_text = RGB(0x81, 0x82, 0x83),
                                    .hot_light = RGB(0x61, 0x62, 0x63)};

// The product scheme puts every ink on the page colour. The contrast scheme maps each ink to a
// pair of system colours, with errors in the highlight pair.
TEST(Win32ColoursTest, EachKindOfTextKeepsAColourOfItsOwnInBothSchemes) {
  const ColourScheme product = product_colours();
  const ColourScheme contrast = contrast_colours(CONTRAST);
  const SystemColours& c = CONTRAST;
  struct Row {
    const char* name;
    Ink ink;
    std::string_view product;
    TextColours contrast;
  };
  const Row rows[] = {
      {"title", Ink::heading, COLORS.gold, {c.window_text, c.window}},
      {"text", ink_of(Tone::text), COLORS.text, {c.window_text, c.window}},
      {"neutral", ink_of(Tone::muted), COLORS.muted, {c.window_text, c.window}},
      {"work in progress", ink_of(Tone::gold), COLORS.gold, {c.gray_text, c.window}},
      {"success", ink_of(Tone::green), COLORS.green, {c.hot_light, c.window}},
      {"error", ink_of(Tone::red), COLORS.red, {c.highlight_text, c.highlight}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // For example, the error ink must be COLORS.red on COLORS.bg in the product scheme.
    EXPECT_EQ(product.ink(row.ink), (TextColours{hex(row.product), hex(COLORS.bg)}));
    EXPECT_EQ(contrast.ink(row.ink), row.contrast);
  }
  // The status line's four meanings stay apart by colour alone.
  for (const ColourScheme* scheme : {&product, &contrast}) {
    const Tone meanings[] = {Tone::muted, Tone::gold, Tone::green, Tone::red};
    for (const Tone one : meanings) {
      for (const Tone other : meanings) {
        if (one != other) {
          EXPECT_NE(scheme->ink(ink_of(one)), scheme->ink(ink_of(other)));
        }
      }
    }
  }
}

TEST(Win32ColoursTest, AContrastThemePaintsTheControlsInTheSystemsColoursOnly) {
  // Every part of the contrast scheme must come from one of CONTRAST's system colours. The
  // distinct values show which one each part took.
  const ColourScheme s = contrast_colours(CONTRAST);
  const SystemColours& c = CONTRAST;
  struct Part {
    const char* name;
    std::uint32_t colour;
    COLORREF expected;
  };
  const Part parts[] = {
      {"page", s.window, c.window},
      {"field", s.field.back, c.window},
      {"field text", s.field.fore, c.window_text},
      {"disabled field text", s.field_disabled_text, c.gray_text},
      {"field border", s.field_edge, c.window_text},
      {"arrow", s.arrow, c.window_text},
      {"chosen entry", s.chosen_entry.back, c.highlight},
      {"chosen entry text", s.chosen_entry.fore, c.highlight_text},
      {"focus border", s.focus_edge, c.highlight},
      {"remember text", s.check_text, c.window_text},
      {"remember text under the pointer", s.check_hot_text, c.window_text},
      {"disabled remember text", s.check_disabled_text, c.gray_text},
      {"indicator border", s.check_edge, c.window_text},
      {"ticked indicator", s.check_fill, c.window},
      {"tick", s.check_tick, c.window_text},
      {"progress bar", s.progress_bar, c.highlight},
      {"progress trough", s.progress_trough, c.window},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name);
    EXPECT_EQ(part.colour, part.expected);
  }
  // Only the contrast scheme puts a border on the progress bar.
  EXPECT_TRUE(s.edged_progress);
  EXPECT_FALSE(product_colours().edged_progress);

  struct Row {
    const char* name;
    FlatButton kind;
    ButtonState state;
    ButtonColours expected;
  };
  // The shared expectations: plain buttons use the button face and text, active buttons the
  // highlight pair, disabled buttons gray text on the face, and the link button the window colour
  // with hot-light text.
  const ButtonColours button{c.button_face, c.button_text, c.button_text};
  const ButtonColours active{c.highlight, c.highlight_text, c.highlight};
  const ButtonColours disabled{c.button_face, c.gray_text, c.gray_text};
  const ButtonColours link{c.window, c.hot_light, c.window};
  const Row rows[] = {
      {"open", FlatButton::open, {}, button},
      {"open active", FlatButton::open, {.active = true}, active},
      {"open focused",
       FlatButton::open,
       {.focused = true},
       {c.button_face, c.button_text, c.highlight}},
      {"open disabled", FlatButton::open, {.disabled = true, .active = true}, disabled},
      {"panel", FlatButton::panel, {}, button},
      {"panel active", FlatButton::panel, {.active = true}, active},
      {"panel disabled", FlatButton::panel, {.disabled = true}, disabled},
      {"link", FlatButton::link, {}, link},
      {"link active", FlatButton::link, {.active = true}, link},
      {"link focused", FlatButton::link, {.focused = true}, {c.window, c.hot_light, c.highlight}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares all three colours of a ButtonColours at once.
    EXPECT_EQ(flat_button_colours(row.kind, row.state, s), row.expected);
  }
}

TEST_F(Win32ViewTest, TheWindowFollowsAContrastThemeSwitchedWhileItRuns) {
  start();
  pump_until_idle();
  view->set_status("Falha de teste.", Tone::red);
  view->set_session("Sessão", Tone::green);
  // The window starts with the product's colours, since `contrast` is empty.
  expect_painted_with(product_colours());
  SystemColours another = CONTRAST;
  // Only the window and highlight colours are changed, so the second row paints differently from
  // the first.
  another.window = RGB(0x41, 0x42, 0x43);
  another.highlight = RGB(0x51, 0x52, 0x53);
  // What Windows sends when the user switches a contrast theme on or off or changes its
  // colours.
  struct Row {
    const char* name;
    UINT message;
    WPARAM wparam;
    std::optional<SystemColours> theme;
  };
  const Row rows[] = {
      {"contrast theme on", WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, CONTRAST},
      {"its colours changed", WM_SYSCOLORCHANGE, 0, another},
      {"another theme", WM_THEMECHANGED, 0, CONTRAST},
      {"contrast theme off", WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `contrast` is set before the message is sent, so the window reads the new theme while it
    // handles the message.
    contrast = row.theme;
    SendMessageW(w().window, row.message, row.wparam, 0);
    // The rows run in sequence, so each row starts from the previous row's theme. The last row
    // turns the contrast theme off again.
    expect_painted_with(colours_for(row.theme));
  }
}

// The system's contrast setting, put back when the test ends.
class ContrastSetting {
 public:
  // Reads the current setting into `saved_`, whose cbSize is set in its initializer.
  ContrastSetting() { SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof saved_, &saved_, 0); }
  ~ContrastSetting() {
    // Restores only when set() succeeded at least once. SPIF_SENDCHANGE tells every window of the
    // change.
    if (changed_) {
      SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof saved_, &saved_, SPIF_SENDCHANGE);
    }
  }
  ContrastSetting(const ContrastSetting&) = delete;
  ContrastSetting& operator=(const ContrastSetting&) = delete;

  bool on() const { return (saved_.dwFlags & HCF_HIGHCONTRASTON) != 0; }
  // Switches the setting; the error code when the system refuses.
  DWORD set(bool on) {
    // Starts from the saved setting and flips only HCF_HIGHCONTRASTON, leaving its other flags and
    // the scheme name alone.
    HIGHCONTRASTW wanted = saved_;
    wanted.dwFlags =
        on ? wanted.dwFlags | HCF_HIGHCONTRASTON : wanted.dwFlags & ~HCF_HIGHCONTRASTON;
    // The error code is cleared first, so GetLastError reports this call's failure and nothing
    // older.
    SetLastError(ERROR_SUCCESS);
    if (!SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof wanted, &wanted, SPIF_SENDCHANGE)) {
      return GetLastError();
    }
    changed_ = true;
    return ERROR_SUCCESS;
  }

 private:
  HIGHCONTRASTW saved_{sizeof(HIGHCONTRASTW), 0, nullptr};
  bool changed_ = false;
};

TEST_F(Win32ViewTest, TheWindowFollowsTheSystemsContrastSetting) {
  // The window reads this machine's own contrast setting instead of the fixture's `contrast`.
  theme = contrast_theme;  // this machine's own setting
  start();
  pump_until_idle();
  view->set_status("Falha de teste.", Tone::red);
  view->set_session("Sessão", Tone::green);
  ContrastSetting setting;
  const bool was_on = setting.on();
  // Whatever the machine's setting, the window must first match it.
  expect_painted_with(colours_for(contrast_theme()));
  if (const DWORD error = setting.set(!was_on); error != ERROR_SUCCESS) {
    GTEST_SKIP() << "this system keeps no contrast setting: SystemParametersInfoW("
                    "SPI_SETHIGHCONTRAST) fails with error "
                 << error << " (Wine 8 does not implement it)";
  }
  // The setting call succeeded but the theme reader reports the same state as before, so nothing
  // could be observed.
  if (contrast_theme().has_value() == was_on) {
    GTEST_SKIP() << "SystemParametersInfoW(SPI_SETHIGHCONTRAST) succeeded and changed nothing";
  }
  // Windows tells every window of the change; the theme's colours may follow a moment later.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Pumps for the whole 5 seconds, not until a change is seen, so the theme's colours have time to
  // follow the setting before they are checked.
  while (std::chrono::steady_clock::now() < until) {
    view->process_pending_events();
    Sleep(20);
  }
  expect_painted_with(colours_for(contrast_theme()));
  // The setting is put back within the test too, and the window must follow it back.
  ASSERT_EQ(setting.set(was_on), static_cast<DWORD>(ERROR_SUCCESS));
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < back) {
    view->process_pending_events();
    Sleep(20);
  }
  expect_painted_with(colours_for(contrast_theme()));
}

TEST_F(Win32ViewTest, TheRememberBoxDrawsItsIndicator) {
  start();
  pump_until_idle();
  const auto indicator_centre = [this](const Pixels& pixels) {
    // The indicator's centre is s(1) plus half of s(13) from the left, at mid-height. At 96 DPI
    // that is x = 7.
    return pixels.at(s(1) + s(13) / 2, pixels.height() / 2);
  };
  view->set_remember(false);
  const auto clear = render(w().remember_check);
  // The top-right corner shows the page colour only when the window drew the control itself.
  // Otherwise comctl32 drew it, and these colour checks would not apply.
  if (clear->at(clear->width() - 2, 1) != hex(COLORS.bg)) {
    GTEST_SKIP() << "comctl32 here drew the check box itself (no NM_CUSTOMDRAW)";
  }
  EXPECT_EQ(indicator_centre(*clear), hex(COLORS.bg));
  // More than 40 muted pixels: the empty indicator's outline and the caption.
  EXPECT_GT(clear->count(hex(COLORS.muted)), 40);  // the outline and the text
  view->set_remember(true);
  EXPECT_TRUE(view->remember());
  const auto ticked = render(w().remember_check);
  // Ticked, the indicator is filled with the panel colour and shows a gold tick.
  EXPECT_GT(ticked->count(hex(COLORS.panel)), 4);  // the indicator's fill
  EXPECT_GT(ticked->count(hex(COLORS.gold)), 4);   // the tick
  // The box is bound to the click.
  SendMessageW(w().remember_check, BM_CLICK, 0, 0);
  EXPECT_FALSE(view->remember());
}

TEST_F(Win32ViewTest, ThePasswordIsMaskedWithBlackCircles) {
  start();
  pump_until_idle();
  EXPECT_TRUE(style_of(w().password) & ES_PASSWORD);
  EXPECT_FALSE(style_of(w().email) & ES_PASSWORD);
  // U+25CF, the black circle that the test's name refers to.
  EXPECT_EQ(SendMessageW(w().password, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
  view->set_field_text(Field::password, "abc");
  // The mask changes only what is drawn. field_text still returns the typed text.
  EXPECT_EQ(view->field_text(Field::password), "abc");
}

TEST_F(Win32ViewTest, ThePlacementFollowsTheLayoutTable) {
  start();
  pump_until_idle();
  // Runs the view's deferred layout, so the boxes read below are final.
  view->process_idle_work();
  // Indexed by the value of each ColumnWidget, so this array must list the widgets in the enum's
  // order.
  const std::pair<ColumnWidget, HWND> widgets[] = {
      {ColumnWidget::title, w().title},
      {ColumnWidget::tagline, w().tagline},
      {ColumnWidget::server_label, w().server_label},
      {ColumnWidget::server_row, w().selector},
      {ColumnWidget::description, w().description},
      {ColumnWidget::email_label, w().email_label},
      {ColumnWidget::email, w().email},
      {ColumnWidget::password_label, w().password_label},
      {ColumnWidget::password, w().password},
      {ColumnWidget::remember_check, w().remember_check},
      {ColumnWidget::open_button, w().open_button},
      {ColumnWidget::progress, w().progress},
      {ColumnWidget::status, w().status},
      {ColumnWidget::session_label, w().session_label},
      {ColumnWidget::clear_button, w().clear_button},
      {ColumnWidget::account_button, w().account_button},
  };
  // The column is the client width less two margins of s(28). At 96 DPI that is 484 px.
  const int column_width = s(540) - 2 * s(28);
  int y = s(16);
  for (const ColumnEntry& entry : COLUMN_LAYOUT) {
    const HWND control = widgets[static_cast<std::size_t>(entry.widget)].second;
    SCOPED_TRACE(text_of(control) + " #" + std::to_string(static_cast<int>(entry.widget)));
    Box box = box_of(control);
    // The server row is two controls. Their boxes are merged into one: the selector's left edge,
    // the refresh button's right edge, the taller height and the higher top.
    if (entry.widget == ColumnWidget::server_row) {
      // The drop-down and the refresh button side by side, 8 px apart, across the column.
      const Box refresh = box_of(w().refresh_button);
      EXPECT_EQ(refresh.right(), s(28) + column_width);
      EXPECT_EQ(refresh.x - box.right(), s(8));
      EXPECT_EQ(refresh.height, view->placement().refresh_button.height);
      box.width = refresh.right() - box.x;
      box.height = std::max(box.height, refresh.height);
      box.y = std::min(box.y, refresh.y);
    }
    // `y` walks the table: each entry's space above, then its box, then its space below. Each
    // box's top must land exactly on the running `y`.
    y += s(entry.above);
    EXPECT_EQ(box.x, s(28));
    EXPECT_EQ(box.y, y);
    EXPECT_GT(box.height, 0);
    switch (entry.placement) {
      case Placement::full_width:
        EXPECT_EQ(box.width, column_width);
        break;
      case Placement::wrapped:
        // A wrapped line is at most 470 px wide. At 96 DPI, min(484, 470) gives 470.
        EXPECT_EQ(box.width, std::min(column_width, s(470)));
        break;
      case Placement::left:
        EXPECT_LT(box.width, column_width);
        EXPECT_GT(box.width, 0);
        break;
    }
    // The measured height is used, so a wrapped line that grows pushes every later entry down.
    y += box.height + s(entry.below);
  }
  // The inner spacing of the fields and buttons.
  HDC dc = GetDC(w().window);
  // The text height of the control's own font, measured on the window's DC with the old font put
  // back afterwards.
  const auto line = [dc](HWND control) {
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    return static_cast<int>(metrics.tmHeight);
  };
  // Each control's height is one text line plus its inner spacing twice. The selector's spacing is
  // 8, the entries' 7, the open button's 9 and the other buttons' 6.
  EXPECT_EQ(box_of(w().selector).height, line(w().selector) + 2 * s(8));
  EXPECT_EQ(box_of(w().email).height, line(w().email) + 2 * s(7));
  EXPECT_EQ(box_of(w().password).height, line(w().password) + 2 * s(7));
  EXPECT_EQ(box_of(w().open_button).height, line(w().open_button) + 2 * s(9));
  EXPECT_EQ(box_of(w().refresh_button).height, line(w().refresh_button) + 2 * s(6));
  EXPECT_EQ(box_of(w().clear_button).height, line(w().clear_button) + 2 * s(6));
  EXPECT_EQ(box_of(w().account_button).height, line(w().account_button) + 2 * s(6));
  ReleaseDC(w().window, dc);
  // The entries' text sits inside 7 px of spacing above and below.
  RECT text{};
  GetClientRect(w().email, &text);
  // The entry's client area is exactly its text line, so the rest of its height is the 7 px above
  // and below.
  EXPECT_EQ(box_of(w().email).height - text.bottom, 2 * s(7));

  const int natural = view->natural_height();
  RecordProperty("natural_height", natural);
  std::cout << "natural height at " << view->dpi() << " DPI: " << natural << " px\n";
  // The natural height is the walked `y` plus a bottom margin of s(16), converted back to 96-DPI
  // pixels. It must fit the 650 px default height.
  EXPECT_EQ(natural, unscale_from_dpi(y + s(16), view->dpi()));
  EXPECT_LE(natural, 650);
  EXPECT_GT(natural, 400);
}

TEST_F(Win32ViewTest, ResizingStretchesTheColumn) {
  start();
  pump_until_idle();
  RECT frame{0, 0, s(700), s(800)};
  // The frame is computed for a 700 x 800 client area with the window's style and DPI.
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(style_of(w().window)), FALSE, 0,
                           static_cast<UINT>(view->dpi()));
  SetWindowPos(w().window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Full-width controls stretch to 700 - 2 x 28 = 644 px at 96 DPI.
  EXPECT_EQ(box_of(w().open_button).width, s(700) - 2 * s(28));
  EXPECT_EQ(box_of(w().email).width, s(700) - 2 * s(28));
  EXPECT_EQ(box_of(w().status).width, s(470));  // wraps at 470 px however wide
  // The refresh button stays right-aligned to the column's right edge, 672 px at 96 DPI.
  EXPECT_EQ(box_of(w().refresh_button).right(), s(700) - s(28));
}

TEST_F(Win32ViewTest, AWrappedLineMovesWhatFollowsIt) {
  start();
  pump_until_idle();
  const Box before = box_of(w().session_label);
  // 300 'x' characters split by one space at 150, plus a tail, force the line to wrap over several
  // lines.
  view->set_status(std::string(300, 'x').insert(150, " ") + " fim de uma linha longa", Tone::red);
  view->process_idle_work();
  const Box status = box_of(w().status);
  EXPECT_GT(status.height, 2 * box_of(w().description).height);
  // The session line follows the grown status line at s(6) below it.
  EXPECT_EQ(box_of(w().session_label).y, status.bottom() + s(6));
  EXPECT_GT(box_of(w().session_label).y, before.y);
}

TEST_F(Win32ViewTest, TheDpiScalesTheLayoutAndTheFonts) {
  start();
  pump_until_idle();
  const int natural_96 = view->natural_height();
  // The expected pixel values below assume a start at 96 DPI.
  ASSERT_EQ(view->dpi(), 96) << "the test display runs at 96 DPI";
  RECT frame{};
  GetWindowRect(w().window, &frame);
  // The window moves to a monitor at 150 %: Windows suggests the new frame.
  RECT suggested{frame.left, frame.top, frame.left + (frame.right - frame.left) * 3 / 2,
                 frame.top + (frame.bottom - frame.top) * 3 / 2};
  SendMessageW(w().window, WM_DPICHANGED, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  view->process_idle_work();
  EXPECT_EQ(view->dpi(), 144);
  EXPECT_EQ(font_of(w().title).lfHeight, -font_pixels(26, 144));
  EXPECT_EQ(font_of(w().email).lfHeight, -font_pixels(11, 144));
  // At 144 DPI, the margins of 28 and 16 become 42 and 24.
  EXPECT_EQ(box_of(w().title).x, 42);
  EXPECT_EQ(box_of(w().title).y, 24);
  RECT client{};
  GetClientRect(w().window, &client);
  EXPECT_EQ(box_of(w().open_button).width, client.right - 2 * 42);
  // The progress bar is 15 px high at 144 DPI.
  EXPECT_EQ(box_of(w().progress).height, 15);
  RECT text{};
  GetClientRect(w().email, &text);
  EXPECT_EQ(box_of(w().email).height - text.bottom, 2 * scale_to_dpi(7, 144));
  // The bound holds at 96-DPI pixels whatever the scale; the fonts scale with the rest.
  const int natural_144 = view->natural_height();
  EXPECT_LE(natural_144, 650);
  // The natural height is given in 96-DPI pixels, so it may differ from the 96-DPI value only by
  // font rounding, here at most 12 px.
  EXPECT_NEAR(natural_144, natural_96, 12);
}

TEST_F(Win32ViewTest, TheDropDownFollowsTheUsersChoice) {
  start();
  // The selector is disabled from creation while the catalog loads, so nothing can be chosen
  // before there are entries.
  EXPECT_FALSE(IsWindowEnabled(w().selector));  // created disabled, busy while loading
  pump_until_idle();
  EXPECT_TRUE(IsWindowEnabled(w().selector));
  EXPECT_EQ(SendMessageW(w().selector, CB_GETCURSEL, 0, 0), 0);
  // The user presses Down in the closed drop-down.
  SetFocus(w().selector);
  // Down in a closed drop-down list moves the selection at once. The view updates the open
  // button's caption and the launcher's selected product.
  press(w().selector, VK_DOWN);
  EXPECT_EQ(SendMessageW(w().selector, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(text_of(w().open_button), "ABRIR DUSKMOOR");
  EXPECT_EQ(launcher->selected_product()->id(), "duskmoor");
}

TEST_F(Win32ViewTest, AClosedListLeavesTheWindowDescribingTheEntryItShows) {
  start();
  pump_until_idle();
  const auto shown_entry = [this] {
    // Reads the entry that the closed selector shows, at its current selection.
    return entry_text(w().selector,
                      static_cast<int>(SendMessageW(w().selector, CB_GETCURSEL, 0, 0)));
  };
  // The user opens the list, moves down, and cancels with Escape.
  SetFocus(w().selector);
  SendMessageW(w().selector, CB_SHOWDROPDOWN, TRUE, 0);
  press(w().selector, VK_DOWN);
  press(w().selector, VK_ESCAPE);
  SendMessageW(w().selector, CB_SHOWDROPDOWN, FALSE, 0);
  view->process_pending_events();
  // Whichever entry Escape leaves, the caption must name that entry.
  ASSERT_TRUE(shown_entry() == "Corvane" || shown_entry() == "Duskmoor") << shown_entry();
  EXPECT_EQ(text_of(w().open_button),
            shown_entry() == "Corvane" ? "ABRIR CORVANE" : "ABRIR DUSKMOOR");
  // The control changes its entry without a selection change, then its list closes.
  SendMessageW(w().selector, CB_SETCURSEL, 1, 0);
  SendMessageW(w().selector, CB_SETCURSEL, 0, 0);
  SendMessageW(w().window, WM_COMMAND,
               MAKEWPARAM(static_cast<int>(ControlId::selector), CBN_CLOSEUP),
               reinterpret_cast<LPARAM>(w().selector));
  EXPECT_EQ(text_of(w().open_button), "ABRIR CORVANE");
  SendMessageW(w().selector, CB_SETCURSEL, 1, 0);
  SendMessageW(w().window, WM_COMMAND,
               MAKEWPARAM(static_cast<int>(ControlId::selector), CBN_CLOSEUP),
               reinterpret_cast<LPARAM>(w().selector));
  EXPECT_EQ(text_of(w().open_button), "ABRIR DUSKMOOR");
  EXPECT_EQ(launcher->selected_product()->id(), "duskmoor");
}

TEST_F(Win32ViewTest, ButtonsReachTheirOperations) {
  start();
  // Right after start() the catalog is still loading. The open button says it is waiting and is
  // disabled.
  EXPECT_TRUE(launcher->busy());
  EXPECT_EQ(text_of(w().open_button), "AGUARDE...");
  EXPECT_FALSE(IsWindowEnabled(w().open_button));
  // The account page opens even while busy.
  EXPECT_TRUE(IsWindowEnabled(w().account_button));
  SendMessageW(w().account_button, BM_CLICK, 0, 0);
  // The account page goes through the view's browser opener, which this fixture records instead of
  // opening.
  EXPECT_EQ(opened, std::vector<std::string>{kestrun_unified::ACCOUNT_URL});
  pump_until_idle();

  SendMessageW(w().refresh_button, BM_CLICK, 0, 0);
  EXPECT_TRUE(launcher->busy());
  pump_until_idle();

  view->set_field_text(Field::email, "teste@kestrun.invalid");
  view->set_field_text(Field::password, "pw");
  SendMessageW(w().open_button, BM_CLICK, 0, 0);
  EXPECT_TRUE(launcher->busy());
  pump_until_idle();
  // Opening with an e-mail and a password leads to one launch on the core.
  ASSERT_EQ(core->launches.size(), 1u);
  EXPECT_EQ(text_of(w().session_label), "Sessão conectada · teste@kestrun.invalid");
  EXPECT_EQ(ask_colours(w().window, WM_CTLCOLORSTATIC, w().session_label).text, hex(COLORS.green));
  // After a successful open, the password field is emptied.
  EXPECT_EQ(view->field_text(Field::password), "");

  SendMessageW(w().clear_button, BM_CLICK, 0, 0);
  // The switch-account button clears the core's session and the e-mail field, and reports it on
  // the status line.
  EXPECT_TRUE(core->cleared);
  EXPECT_EQ(text_of(w().email), "");
  EXPECT_EQ(text_of(w().status), "Sessão local removida. Os bots abertos continuam funcionando.");
}

TEST_F(Win32ViewTest, ReturnOpensFromThePasswordFieldOnly) {
  start();
  pump_until_idle();
  view->set_field_text(Field::email, "teste@kestrun.invalid");
  view->set_field_text(Field::password, "pw");
  press(w().email, VK_RETURN);
  // Long enough for an open operation against the inert core to have run its course.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    view->process_pending_events();
    Sleep(10);
  }
  EXPECT_TRUE(core->auth_calls.empty());
  // The e-mail entry takes no line break from Return.
  EXPECT_EQ(view->field_text(Field::email), "teste@kestrun.invalid");  // no line break typed
  // Return in the password field opens: one authentication with the typed e-mail, then one launch.
  press(w().password, VK_RETURN);
  pump_until_idle();
  ASSERT_EQ(core->auth_calls.size(), 1u);
  EXPECT_EQ(core->auth_calls[0].email, "teste@kestrun.invalid");
  EXPECT_EQ(core->launches.size(), 1u);
}

TEST_F(Win32ViewTest, TheProgressBarIsDeterminateOrAMarquee) {
  start();
  HWND bar = w().progress;
  // The bar runs as a marquee while the catalog loads.
  EXPECT_TRUE(style_of(bar) & PBS_MARQUEE);  // busy while the catalog loads
  pump_until_idle();
  EXPECT_FALSE(style_of(bar) & PBS_MARQUEE);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBARCOLOR, 0, 0)), hex(COLORS.gold));
  EXPECT_EQ(static_cast<COLORREF>(SendMessageW(bar, PBM_GETBKCOLOR, 0, 0)), hex(COLORS.panel));
  // The bar has no visual-style theme, so the colours set with PBM_SETBARCOLOR and PBM_SETBKCOLOR
  // are the ones drawn.
  EXPECT_EQ(GetWindowTheme(bar), nullptr);  // so that the colours apply
  view->start_progress_animation();
  EXPECT_TRUE(style_of(bar) & PBS_MARQUEE);
  // Setting a position leaves marquee mode.
  view->set_progress(50);
  EXPECT_FALSE(style_of(bar) & PBS_MARQUEE);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 50);
  // The bar as drawn: gold up to the middle, the panel trough after it.
  const auto pixels = render(bar);
  // At 50 %, a quarter of the way along is gold and three quarters of the way is the trough's
  // panel colour.
  EXPECT_EQ(pixels->at(pixels->width() / 4, pixels->height() / 2), hex(COLORS.gold));
  EXPECT_EQ(pixels->at(pixels->width() * 3 / 4, pixels->height() / 2), hex(COLORS.panel));
  view->set_progress(100);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 100);
}

TEST_F(Win32ViewTest, AnAmpersandInACaptionIsShownAsWritten) {
  start();
  pump_until_idle();
  // With mnemonics, "&&&&&&" would show three ampersands, as "&&&" does with none.
  struct Row {
    const char* name;
    HWND control;
    std::function<void(const std::string&)> set;
    std::string_view background;
  };
  // Each row pairs a control, a way to set its text and the background that ink() subtracts when
  // the control is rendered.
  const Row rows[] = {
      {"open button", w().open_button, [this](const std::string& t) { view->set_open_caption(t); },
       COLORS.gold},
      {"status line", w().status,
       [this](const std::string& t) { view->set_status(t, Tone::muted); }, COLORS.bg},
      {"drop-down", w().selector,
       [this](const std::string& t) {
         view->set_selector_entries({t});
         view->select_entry(0);
       },
       COLORS.panel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.set("&&&&&&");
    view->process_idle_work();
    // The selector's text is read from its first entry. The other controls' text is their window
    // text.
    EXPECT_EQ(row.control == w().selector ? entry_text(row.control, 0) : text_of(row.control),
              "&&&&&&");
    const int six = ink(*render(row.control), hex(row.background));
    row.set("&&&");
    view->process_idle_work();
    const int three = ink(*render(row.control), hex(row.background));
    EXPECT_GT(three, 0);
    // If "&" were taken as a mnemonic marker, "&&&&&&" would draw as "&&&", the same ink as "&&&"
    // drawn literally. Literal drawing must give six marks, so more than 1.5 times the ink. For
    // example, 60 ink pixels for three require over 90 for six.
    EXPECT_GT(six, three * 3 / 2);
  }
}

// The name that assistive technology reads for `control` (its client object's), or nullopt
// where the system gives none.
std::optional<std::string> accessible_name(HWND control) {
  IAccessible* accessible = nullptr;
  // Asks for the client object of the window, the one that assistive technology reads.
  if (FAILED(AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT),
                                        __uuidof(IAccessible),
                                        reinterpret_cast<void**>(&accessible))) ||
      accessible == nullptr) {
    return std::nullopt;
  }
  VARIANT self{};
  self.vt = VT_I4;
  // CHILDID_SELF asks for the object's own name, not for one of its children.
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  const HRESULT result = accessible->get_accName(self, &name);
  // The object is released before the result is checked, so both paths below leave no reference
  // behind.
  accessible->Release();
  if (FAILED(result) || name == nullptr) {
    return std::nullopt;
  }
  // SysStringLen gives the BSTR's own length, so the name is copied in full.
  const std::string text = to_utf8(std::wstring(name, SysStringLen(name)));
  SysFreeString(name);
  return text;
}

// Whether this system reads back a name given through oleacc's dynamic annotation.
bool annotations_are_honoured() {
  // A throwaway owner-drawn button whose caption "A&B" differs from the name set below. A
  // read-back of "sonda" can only come from the annotation.
  HWND probe = CreateWindowExW(0, L"Button", L"A&B", WS_POPUP | BS_OWNERDRAW, 0, 0, 10, 10, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  IAccPropServices* services = nullptr;
  bool honoured = false;
  // Any failure along the way, including a failed CoCreateInstance, leaves `honoured` false.
  if (probe != nullptr &&
      SUCCEEDED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IAccPropServices, reinterpret_cast<void**>(&services)))) {
    honoured = SUCCEEDED(services->SetHwndPropStr(probe, static_cast<DWORD>(OBJID_CLIENT),
                                                  CHILDID_SELF, PROPID_ACC_NAME, L"sonda")) &&
               accessible_name(probe) == "sonda";
    const MSAAPROPID name = PROPID_ACC_NAME;
    // The annotation is cleared before the probe is destroyed.
    services->ClearHwndProps(probe, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &name, 1);
    services->Release();
  }
  if (probe != nullptr) {
    DestroyWindow(probe);
  }
  return honoured;
}

TEST_F(Win32ViewTest, AssistiveTechnologyReadsAnAmpersandAsWritten) {
  start();
  pump_until_idle();
  if (!annotations_are_honoured()) {
    GTEST_SKIP() << "this system reads back no name given through oleacc's dynamic annotation "
                    "(Wine's IAccPropServices does not keep it)";
  }
  struct Row {
    const char* name;
    HWND control;
    std::function<void(const std::string&)> set;
  };
  const Row rows[] = {
      {"open button", w().open_button, [this](const std::string& t) { view->set_open_caption(t); }},
      {"status line", w().status,
       [this](const std::string& t) { view->set_status(t, Tone::green); }},
      {"session line", w().session_label,
       [this](const std::string& t) { view->set_session(t, Tone::green); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Texts with one "&", with a doubled "&", and with none. The accessible name must equal each
    // text exactly.
    for (const char* text : {"ABRIR P&D NORTE", "R&&R aberto.", "sem marca"}) {
      SCOPED_TRACE(text);
      row.set(text);
      EXPECT_EQ(accessible_name(row.control), text);
    }
  }
}

// The live-region changes raised for each window of this thread since the last clear.
std::map<HWND, int> live_region_changes;
void CALLBACK count_live_region_change(HWINEVENTHOOK, DWORD event, HWND window, LONG object,
                                       LONG child, DWORD, DWORD) {
  // Only live-region changes of a window's client object itself are counted.
  if (event == EVENT_OBJECT_LIVEREGIONCHANGED && object == OBJID_CLIENT && child == CHILDID_SELF) {
    ++live_region_changes[window];
  }
}

TEST_F(Win32ViewTest, TheStatusAndSessionLinesAnnounceEachChangeOfTheirText) {
  start();
  pump_until_idle();
  // Limited to this process and thread. WINEVENT_OUTOFCONTEXT delivers the events as messages of
  // this thread, which settle() pumps.
  HWINEVENTHOOK hook =
      SetWinEventHook(EVENT_OBJECT_LIVEREGIONCHANGED, EVENT_OBJECT_LIVEREGIONCHANGED, nullptr,
                      &count_live_region_change, GetCurrentProcessId(), GetCurrentThreadId(),
                      WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  // Events of a hook out of context arrive as messages of this thread.
  const auto settle = [this] {
    // Pumps for a fixed 200 ms, so announcements that arrive late still land in the right step.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      view->process_pending_events();
      Sleep(10);
    }
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    int status;
    int session;
  };
  // A repeated text is not announced, and neither is a change of tone alone. Three status calls
  // with two distinct texts give two announcements. The switch-account button changes both lines,
  // giving one announcement each.
  const Step steps[] = {
      {"an error", [this] { view->set_status("Falha de teste.", Tone::red); }, 1, 0},
      {"the same error again", [this] { view->set_status("Falha de teste.", Tone::red); }, 0, 0},
      {"the same text in another tone",
       [this] { view->set_status("Falha de teste.", Tone::muted); }, 0, 0},
      {"progress under one text, then another",
       [this] {
         view->set_status("Baixando pacote...", Tone::gold);
         view->set_status("Baixando pacote...", Tone::gold);
         view->set_status("Conferindo pacote...", Tone::gold);
       },
       2, 0},
      {"a session", [this] { view->set_session("Sessão conectada", Tone::green); }, 0, 1},
      {"the same session again", [this] { view->set_session("Sessão conectada", Tone::green); }, 0,
       0},
      {"the description, which is no live region",
       [this] { view->set_description("Outra descrição"); }, 0, 0},
      {"the switch button", [this] { SendMessageW(w().clear_button, BM_CLICK, 0, 0); }, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    settle();
    // Cleared after a first settle(), so the previous step's late events are not counted here.
    live_region_changes.clear();
    step.act();
    settle();
    EXPECT_EQ(live_region_changes[w().status], step.status);
    EXPECT_EQ(live_region_changes[w().session_label], step.session);
    // operator[] above inserts zero entries for the two lines, so the size is 2 only if no other
    // window was counted.
    EXPECT_EQ(live_region_changes.size(), 2u);  // no other window announced anything
  }
  UnhookWinEvent(hook);
}

// A function of `module` by its name, or null; through void (*)(), which GCC takes for a
// function of any type, as GetProcAddress's own type is none of them.
template <typename Function>
Function procedure(HMODULE module, const char* name) {
  // Returns null when the module lacks the name, since GetProcAddress then returns null.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The live setting that UI Automation reads for `control` (0 off, 1 polite, 2 assertive), or
// nothing where this system's UI Automation reads no property of a window.
std::optional<long> live_setting_of(HWND control) {
  using NodeFromHandle = HRESULT(WINAPI*)(HWND, void**);
  using GetPropertyValue = HRESULT(WINAPI*)(void*, int, VARIANT*);
  using NodeRelease = BOOL(WINAPI*)(void*);
  const HMODULE automation =
      LoadLibraryExW(L"uiautomationcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (automation == nullptr) {
    return std::nullopt;
  }
  const auto from_handle = procedure<NodeFromHandle>(automation, "UiaNodeFromHandle");
  const auto property = procedure<GetPropertyValue>(automation, "UiaGetPropertyValue");
  const auto release = procedure<NodeRelease>(automation, "UiaNodeRelease");
  void* node = nullptr;
  // All three entry points and a node are needed. Any missing piece gives nullopt rather than a
  // value.
  if (from_handle == nullptr || property == nullptr || release == nullptr ||
      FAILED(from_handle(control, &node)) || node == nullptr) {
    return std::nullopt;
  }
  VARIANT value{};
  const HRESULT result = property(node, UIA_LiveSettingPropertyId, &value);
  // The node is released before the value is examined. Only a VT_I4 answer counts as a setting.
  release(node);
  std::optional<long> setting;
  if (SUCCEEDED(result) && value.vt == VT_I4) {
    setting = value.lVal;
  }
  // VariantClear frees whatever the property call put into the VARIANT, whatever its type.
  VariantClear(&value);
  return setting;
}

TEST_F(Win32ViewTest, TheStatusAndSessionLinesArePoliteLiveRegions) {
  start();
  pump_until_idle();
  // The description is used as the probe because it must have a setting of 0. No value at all
  // means this system reads none.
  if (!live_setting_of(w().description).has_value()) {
    GTEST_SKIP() << "this system's UI Automation reads no live setting of a window (Wine's "
                    "UiaNodeFromHandle is not implemented, and its IAccPropServices::SetHwndProp "
                    "keeps nothing)";
  }
  EXPECT_EQ(live_setting_of(w().status), 1);
  EXPECT_EQ(live_setting_of(w().session_label), 1);
  EXPECT_EQ(live_setting_of(w().description), 0);  // no live region
}

TEST_F(Win32ViewTest, TheCloseButtonClosesAndDestroysTheWindow) {
  start(/*hidden=*/false);
  pump_until_idle();
  HWND window = w().window;
  ASSERT_TRUE(IsWindowVisible(window));
  SendMessageW(window, WM_CLOSE, 0, 0);
  // WM_CLOSE closes the launcher and destroys the window. The launcher is the last one recorded in
  // CLOSED_WINDOWS.
  EXPECT_TRUE(launcher->closed());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(view->exists());
  EXPECT_EQ(CLOSED_WINDOWS.back(), launcher);
  // A destroyed view ignores what it is asked.
  view->set_status("depois", Tone::red);
  EXPECT_EQ(view->field_text(Field::email), "");
  EXPECT_EQ(view->selected_entry(), -1);
  EXPECT_EQ(view->schedule(std::chrono::milliseconds(35), [] {}), 0u);
}

TEST_F(Win32ViewTest, TheShownWindowIsDrawnInItsColours) {
  start(/*hidden=*/false);
  pump_until_idle();
  SetForegroundWindow(w().window);
  view->process_idle_work();
  view->process_pending_events();
  RECT client{};
  GetClientRect(w().window, &client);
  Pixels pixels(client.right, client.bottom);
  // Copies what the shown window draws through its window DC, which is what a user would see.
  HDC screen = GetDC(w().window);
  BitBlt(pixels.dc(), 0, 0, client.right, client.bottom, screen, 0, 0, SRCCOPY);
  ReleaseDC(w().window, screen);
  // The capture is saved beside the test program before any check, for a person to inspect when a
  // check fails.
  pixels.save(artifact_folder() + L"win32-window.bmp");
  // An all-black capture means the display returns no pixels, not that the window drew wrongly.
  if (pixels.count(RGB(0, 0, 0)) == pixels.width() * pixels.height()) {
    GTEST_SKIP() << "this display gives no pixels back";
  }
  // More than half of the window is the page colour.
  EXPECT_GT(pixels.count(hex(COLORS.bg)), pixels.width() * pixels.height() / 2);
  const auto at = [&pixels](HWND control, int dx, int dy) {
    const Box box = box_of(control);
    return pixels.at(box.x + dx, box.y + dy);
  };
  EXPECT_EQ(at(w().open_button, 2, 2), hex(COLORS.gold));
  EXPECT_EQ(at(w().email, 2, 2), hex(COLORS.panel));
  EXPECT_EQ(at(w().selector, 2, 2), hex(COLORS.panel));
  // Two pixels from the bar's right end is still the trough, since the position is 0 after
  // loading.
  EXPECT_EQ(at(w().progress, box_of(w().progress).width - 2, 4), hex(COLORS.panel));
  EXPECT_EQ(pixels.at(s(10), s(10)), hex(COLORS.bg));
  // More than a 484 x 20 area of gold at 96 DPI: the open button alone covers most of it, and the
  // title adds more.
  EXPECT_GT(pixels.count(hex(COLORS.gold)), s(484) * s(20));  // the open button, the title...
}

// Counts the top-level windows of this thread that are shown.
int shown_windows = 0;
LRESULT CALLBACK count_shows(int code, WPARAM wparam, LPARAM lparam) {
  const auto* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
  // Counts only WM_SHOWWINDOW messages that show (wParam non-zero) a window without a parent.
  if (code == HC_ACTION && message->message == WM_SHOWWINDOW && message->wParam != 0 &&
      GetParent(message->hwnd) == nullptr) {
    ++shown_windows;
  }
  // Passes the message on, so the hook observes without changing anything.
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(Win32SmokeCheckTest, RunsAgainstTheRealHiddenWindowWithoutShowingIt) {
  // A WH_CALLWNDPROC hook on this thread sees every message sent to the thread's windows,
  // including the real window that smoke_check creates.
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &count_shows, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  shown_windows = 0;
  HWND window = nullptr;
  // The factory captures the real window's handle before smoke_check takes ownership of the view.
  const kestrun_unified::json::Object report = smoke_check([&window] {
    auto view = std::make_unique<Win32LauncherView>();
    window = view->widgets().window;
    return view;
  });
  // The hook is removed before the checks, so an early assertion cannot leave it installed.
  UnhookWindowsHookEx(hook);
  EXPECT_TRUE(report.find("ok")->as_bool());
  EXPECT_EQ(report.find("version")->as_string(), "1.7.0");
  EXPECT_EQ(shown_windows, 0);
  ASSERT_NE(window, nullptr);
  // The handle is no longer a window: smoke_check closed and destroyed the window before it
  // returned.
  EXPECT_FALSE(IsWindow(window));  // closed and destroyed before smoke_check returned
}

}  // namespace
}  // namespace unified_launcher::windows
