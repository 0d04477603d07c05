// The Win32 view of the window: one top-level window whose column is built from the standard
// control classes (STATIC, COMBOBOX, BUTTON, EDIT, msctls_progress32), so that screen readers
// and test drivers find every widget by its class and text, placed by the layout table of
// look.h in client pixels at 96 DPI scaled by the window's DPI (per-monitor aware). Like the
// Qt view it does what Launcher asks, one widget at a time, and decides nothing.
//
// How the look is reached under comctl32 version 6 (the drawing is in win32_drawing.h), whose
// themed controls ignore the colour messages in places:
// - labels and lines: STATIC, coloured through WM_CTLCOLORSTATIC, which themed statics honour;
// - the entries: EDIT without a border, coloured through WM_CTLCOLOREDIT; their inner spacing
//   and focus border are a non-client frame the view computes and paints;
// - the drop-down: a choose-only COMBOBOX (CBS_DROPDOWNLIST) with owner-drawn entries whose
//   closed field (background, text, gold arrow, focus border) the view paints itself;
// - the buttons: owner-drawn BUTTONs (BS_OWNERDRAW) that keep their caption as window text;
// - the remember box: a BS_AUTOCHECKBOX drawn by the view through NM_CUSTOMDRAW;
// - the progress bar: its theme turned off, so that PBM_SETBARCOLOR and PBM_SETBKCOLOR apply;
//   the busy animation is PBS_MARQUEE.
// Every caption and line is drawn as written: an "&" is never a mnemonic, and the open
// button and the lines carry their text as written as their accessible name (oleacc's dynamic
// annotation), since the system's own name drops an "&".
// The status line and the session line are polite live regions (their live setting given
// through the same annotation): each change of their text raises
// EVENT_OBJECT_LIVEREGIONCHANGED, so that a screen reader announces an error or a success
// wherever the user is. The same text set again is no change and raises nothing: a download
// reports its progress many times under one text.
//
// Threads: the UI thread only. Timers are SetTimer timers of the window; workers never touch
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unified_launcher/column_layout.h"
#include "unified_launcher/launcher_view.h"
#include "unified_launcher/win/resource_ids.h"
#include "unified_launcher/win/win32_colours.h"
#include "unified_launcher/win/win32_handles.h"

struct HDC__;
struct HBRUSH__;
struct tagDRAWITEMSTRUCT;
struct tagMEASUREITEMSTRUCT;
struct tagMINMAXINFO;
struct tagNMHDR;
struct tagRECT;

namespace unified_launcher::windows {

using WindowHandle = HWND__*;

// The top-level window's class; a driver finds the window by it and its title.
inline constexpr const wchar_t* WINDOW_CLASS_NAME = L"KestrunLauncherWindow";

// The Win32 classes of the column's controls.
inline constexpr const wchar_t* LABEL_CLASS_NAME = L"Static";
inline constexpr const wchar_t* SELECTOR_CLASS_NAME = L"ComboBox";
inline constexpr const wchar_t* BUTTON_CLASS_NAME = L"Button";
inline constexpr const wchar_t* ENTRY_CLASS_NAME = L"Edit";
inline constexpr const wchar_t* PROGRESS_CLASS_NAME = L"msctls_progress32";

// The controls' identifiers (GetDlgCtrlID), in the column's order. None is IDOK or IDCANCEL.
enum class ControlId : int {
  title = 100,
  tagline,
  server_label,
  selector,
  refresh_button,
  description,
  email_label,
  email,
  password_label,
  password,
  remember_check,
  open_button,
  progress,
  status,
  session_label,
  clear_button,
  account_button,
};

// The resource identifier of the application's icon, in the executable's resources.
inline constexpr int APP_ICON_RESOURCE = KESTRUN_APP_ICON;

// The window and the column's controls; null before build() and after the window has gone.
struct Win32Widgets {
  WindowHandle window = nullptr;
  WindowHandle title = nullptr;
  WindowHandle tagline = nullptr;
  WindowHandle server_label = nullptr;
  WindowHandle selector = nullptr;
  WindowHandle refresh_button = nullptr;
  WindowHandle description = nullptr;
  WindowHandle email_label = nullptr;
  WindowHandle email = nullptr;
  WindowHandle password_label = nullptr;
  WindowHandle password = nullptr;
  WindowHandle remember_check = nullptr;
  WindowHandle open_button = nullptr;
  WindowHandle progress = nullptr;
  WindowHandle status = nullptr;
  WindowHandle session_label = nullptr;
  WindowHandle clear_button = nullptr;
  WindowHandle account_button = nullptr;
};

class Win32LauncherView final : public LauncherView {
 public:
  // Whether a contrast theme is on, and its colours (contrast_theme, unless a test gives its
  // own). The window asks when it is created and whenever Windows reports a changed setting,
  // theme or system colour, and paints with the colours in force (win32_colours.h).
  using ThemeSource = std::function<std::optional<SystemColours>()>;

  // Registers the window class once per process and creates the top-level window, not shown,
  // with a client area of WINDOW_WIDTH x WINDOW_HEIGHT at its monitor's DPI. The application
  // manifest must ask for comctl32 version 6 and per-monitor DPI awareness. Throws
  // std::system_error when Windows refuses the window.
  explicit Win32LauncherView(ThemeSource theme_source = contrast_theme);
  ~Win32LauncherView() override;

  Win32LauncherView(const Win32LauncherView&) = delete;
  Win32LauncherView& operator=(const Win32LauncherView&) = delete;

  const Win32Widgets& widgets() const { return widgets_; }
  // The DPI the window is laid out for: its monitor's, followed through WM_DPICHANGED.
  int dpi() const { return dpi_; }
  // The column as last laid out, in client pixels at dpi().
  const ColumnPlacement& placement() const { return placement_; }

  // Normal mode: once the window has been destroyed, WM_QUIT ends the thread's message loop.
  void quit_when_destroyed() { quit_when_destroyed_ = true; }
  // Runs the thread's message loop, with the window's keyboard handling, until WM_QUIT.
  // Returns WM_QUIT's exit code.
  int run_message_loop();

  // Opens an address in the browser; ShellExecuteW unless a test replaces it.
  using BrowserOpener = std::function<void(const std::string& url)>;
  void set_browser_opener(BrowserOpener opener) { open_browser_ = std::move(opener); }

  void bind(LauncherInput& input) override;
  void set_title(const std::string& title) override;
  void build() override;
  void show_window() override;
  void destroy() override;
  bool exists() const override;
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void cancel(TimerId timer) override;
  void open_in_browser(const std::string& url) override;
  void process_pending_events() override;
  void process_idle_work() override;
  // The laid-out column's height at the current width, in pixels at 96 DPI (rounded up), so
  // that the bound on it holds at every scale.
  int natural_height() const override;

  void set_enabled(Control control, bool enabled) override;
  bool is_enabled(Control control) const override;
  void set_open_caption(const std::string& caption) override;
  void set_selector_entries(const std::vector<std::string>& names) override;
  void select_entry(int index) override;
  int selected_entry() const override;
  void set_description(const std::string& text) override;
  void set_status(const std::string& text, Tone tone) override;
  void set_session(const std::string& text, Tone tone) override;
  std::string field_text(Field field) const override;
  void set_field_text(Field field, const std::string& text) override;
  bool remember() const override;
  void set_remember(bool ticked) override;
  void focus_field(Field field) override;
  void start_progress_animation() override;
  void stop_progress_animation() override;
  void set_progress(double percent) override;

 private:
  friend struct Win32Messages;

  // A message as a window procedure receives it: the window it is for (the top-level window
  // or one of the controls), its identifier and its two parameters.
  struct Message {
    WindowHandle window;
    unsigned id;
    std::uintptr_t wparam;
    std::intptr_t lparam;
  };

  // The window procedure routes here: a short switch that calls one handler per message and
  // leaves the rest to the default procedure.
  std::intptr_t on_message(const Message& message);
  void on_min_max_info(tagMINMAXINFO& limits) const;
  void on_dpi_changed(int dpi, const tagRECT& suggested);
  void on_erase_background(HDC__* dc) const;
  // The colour messages: the brush of the control's background, with the text colours set on
  // `dc`. Labels and lines, and the entries while disabled; the entries and the dropped list;
  // the buttons.
  HBRUSH__* on_static_colour(HDC__* dc, WindowHandle control);
  HBRUSH__* on_field_colour(HDC__* dc);
  HBRUSH__* on_button_colour(HDC__* dc);
  HBRUSH__* text_colours(HDC__* dc, const TextColours& colours);
  // A solid brush of `colour`, kept until the colours change.
  HBRUSH__* brush(std::uint32_t colour) const;
  // A contrast theme was switched on or off, or the system's colours changed: the window
  // takes the colours that are in force now and draws itself anew.
  void on_theme_changed();
  void apply_progress_colours();
  // The drop-down's entries and the flat buttons, owner-drawn; false for anything else.
  bool on_measure_item(tagMEASUREITEMSTRUCT& item) const;
  bool on_draw_item(const tagDRAWITEMSTRUCT& item) const;
  void draw_selector_item(const tagDRAWITEMSTRUCT& item) const;
  void draw_button_item(const tagDRAWITEMSTRUCT& item) const;
  // The remember box's custom drawing; nothing for any other notification.
  std::optional<std::intptr_t> on_notify(const tagNMHDR& header) const;
  // A control's command, handed to the launcher; false when it is none of the window's.
  bool on_command(ControlId id, unsigned code);
  bool on_set_cursor(WindowHandle target, unsigned hit) const;
  void on_timer(std::uintptr_t id);
  void on_deactivate();
  void on_set_focus();
  void on_close();
  // The window has gone: every handle the view kept is forgotten.
  void on_destroyed();

  // The controls' subclass procedure routes here, by the kind of control: the entries, the
  // drop-down, and the buttons with the remember box.
  std::intptr_t on_control_message(const Message& message);
  std::intptr_t on_entry_message(const Message& message);
  void on_entry_frame_size(tagRECT& rect) const;
  void paint_entry_frame(WindowHandle entry) const;
  std::intptr_t on_selector_message(const Message& message);
  void paint_selector_field(HDC__* dc) const;
  std::intptr_t on_button_message(const Message& message);
  void on_pointer_entered(WindowHandle button);
  void on_pointer_left(WindowHandle button);
  static std::intptr_t default_control(const Message& message);

  // Tab and Return, ahead of TranslateMessage; true when the key was handled.
  bool on_key(WindowHandle target, std::uintptr_t key);

  void create_fonts();
  void apply_fonts();
  void request_layout();
  void relayout();
  ColumnPlacement compute_placement() const;
  // Shows `text` in `line` in the colours of `tone`; true when the text changed.
  bool set_line(WindowHandle line, const std::string& text, Tone tone);
  // set_line for a live region, which announces a changed text.
  void set_live_line(WindowHandle line, const std::string& text, Tone tone);
  void set_ink(WindowHandle control, Ink ink);
  WindowHandle control(Control control) const;
  WindowHandle entry(Field field) const;
  HFONT__* font_of(const FontStyle& style) const;
  void load_icons();
  // The annotations' service, made on first use; null where the system has none.
  IAccPropServices* annotations();
  // `control` carries annotations, which are cleared before it goes.
  void annotated(WindowHandle control);
  // What assistive technology reads as `control`'s name: `text` exactly, where the system's
  // own name for a control drops every "&" as the mark of a shortcut.
  void name_for_assistive_technology(WindowHandle control, const std::wstring& text);
  // Gives `line` the live setting Polite.
  void make_live_region(WindowHandle line);

  Win32Widgets widgets_;
  LauncherInput* input_ = nullptr;
  int dpi_ = BASE_DPI;
  ColumnPlacement placement_;
  bool layout_pending_ = false;
  bool quit_when_destroyed_ = false;

  // Fonts by their style, at dpi_; the toolkit's default font has 0 points.
  std::vector<std::pair<FontStyle, OwnedFont>> fonts_;
  // Where the window learns whether a contrast theme is on, and the colours in force.
  ThemeSource theme_source_;
  ColourScheme colours_;
  mutable std::map<std::uint32_t, OwnedBrush> brushes_;
  OwnedIcon big_icon_;
  OwnedIcon small_icon_;
  // The kind of text of each label and line, which gives its colours.
  std::map<WindowHandle, Ink> inks_;
  // The control to focus when the window is next activated: the focused one when it was last
  // deactivated, or the one that focus_field named since.
  WindowHandle last_focus_ = nullptr;
  // The button under the pointer, drawn in its active colours.
  WindowHandle hot_button_ = nullptr;
  bool animating_ = false;
  double percent_ = 0;

  std::map<TimerId, std::function<void()>> timers_;
  TimerId next_timer_ = 1;
  BrowserOpener open_browser_;
  // The annotations' service, made on first use (none where the system has none), and the
  // controls it has named, whose names are cleared before they go.
  OwnedAnnotations annotations_;
  bool annotations_tried_ = false;
  std::vector<WindowHandle> annotated_;
  // Last, so that it goes first: the window's messages use the members above.
  OwnedWindow window_;
};

}  // namespace unified_launcher::windows
