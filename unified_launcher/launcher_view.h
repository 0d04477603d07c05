// The thin view interface that the window's logic (Launcher, launcher.h) drives. A view
// builds the widgets of the column in their initial look (look.h) and does one thing to one
// widget per call; it keeps no state of the launcher's own and makes no decisions. The Qt
// view is in qt/; tests use a fake that records the calls. UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace unified_launcher {

// Text colours by meaning: neutral, work in progress, success, error (and the default).
enum class Tone { text, muted, gold, green, red };

// The widgets that the busy state enables and disables.
enum class Control {
  selector,
  refresh_button,
  email,
  password,
  remember_check,
  open_button,
  clear_button
};

// The two text entries.
enum class Field { email, password };

// What the window's controls call. Implemented by Launcher; UI thread only.
class LauncherInput {
 public:
  virtual void reload_catalog() = 0;       // the refresh button
  virtual void open_selected() = 0;        // the open button; Return in the password field
  virtual void clear_local_session() = 0;  // the switch button ("TROCAR CONTA")
  virtual void close_launcher() = 0;       // the window's close button
  virtual void _on_selected() = 0;         // the user chose an entry of the drop-down
  virtual void open_account() = 0;         // the account button

 protected:
  ~LauncherInput() = default;
};

class LauncherView {
 public:
  using TimerId = std::uint64_t;

  virtual ~LauncherView() = default;

  // The window.
  // Routes the controls and the close button to `input`, which outlives the view's widgets.
  virtual void bind(LauncherInput& input) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Builds every widget of the column in its initial look and state.
  virtual void build() = 0;
  // Shows the window; a hidden window is never shown.
  virtual void show_window() = 0;
  // Destroys the window and its widgets; afterwards every other call does nothing.
  virtual void destroy() = 0;
  virtual bool exists() const = 0;
  // A one-shot timer on the UI thread; cancelling a timer that has fired does nothing.
  virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  virtual void cancel(TimerId timer) = 0;
  // Opens `url` in the user's default web browser without waiting.
  virtual void open_in_browser(const std::string& url) = 0;
  // Processes every pending window event once, due timers included.
  virtual void process_pending_events() = 0;
  // Processes the pending idle work (layout and redrawing) once.
  virtual void process_idle_work() = 0;
  // The natural height of the window's content, in pixels.
  virtual int natural_height() const = 0;

  // The widgets.
  virtual void set_enabled(Control control, bool enabled) = 0;
  virtual bool is_enabled(Control control) const = 0;
  // Shows `caption` exactly as given: an "&" in it is shown, never taken for the mark of a
  // keyboard shortcut.
  virtual void set_open_caption(const std::string& caption) = 0;
  // Replaces the drop-down's entries; afterwards no entry is selected.
  virtual void set_selector_entries(const std::vector<std::string>& names) = 0;
  // Selects entry `index` without any selection event.
  virtual void select_entry(int index) = 0;
  // The drop-down's current position, or -1 when it shows no entry of its list.
  virtual int selected_entry() const = 0;
  virtual void set_description(const std::string& text) = 0;
  virtual void set_status(const std::string& text, Tone tone) = 0;
  virtual void set_session(const std::string& text, Tone tone) = 0;
  virtual std::string field_text(Field field) const = 0;
  virtual void set_field_text(Field field, const std::string& text) = 0;
  virtual bool remember() const = 0;
  virtual void set_remember(bool ticked) = 0;
  // Gives the keyboard focus to `field`; a window that is not the active one gives it to
  // `field` when it is next activated.
  virtual void focus_field(Field field) = 0;
  // Indeterminate mode, one animation step every PROGRESS_STEP_MS.
  virtual void start_progress_animation() = 0;
  virtual void stop_progress_animation() = 0;
  // Determinate mode at `percent` (0 to 100).
  virtual void set_progress(double percent) = 0;
};

}  // namespace unified_launcher
