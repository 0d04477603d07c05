// A view without a display: it keeps what the window would show and records the calls, so
// the window's logic runs and is checked without any toolkit. The state lives in a shared
// FakeWindow that the test keeps after the Launcher has taken the view.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unified_launcher/launcher_view.h"

namespace unified_launcher::testing {

struct FakeWindow {
  // The window.
  LauncherInput* input = nullptr;
  std::string title;
  bool built = false;
  bool shown = false;
  bool destroyed = false;
  std::vector<std::string> opened_urls;
  int natural_height = 600;
  // Whether process_pending_events runs the due timers (a frozen window runs none).
  bool runs_timers = true;
  // A pending callback, keyed in timers by the id that schedule returned. The delay is only
  // recorded: run_pending_timers runs every stored timer on the next turn, whatever its delay.
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> callback;
  };
  std::map<LauncherView::TimerId, Timer> timers;
  // Ids start at 1, so a real timer never gets 0, which schedule returns when the window is
  // destroyed.
  LauncherView::TimerId next_timer = 1;
  // Keeps the delay of every timer ever scheduled, in order, including those that later ran or
  // were cancelled, so a test can check the sequence of delays asked for.
  std::vector<std::chrono::milliseconds> scheduled_delays;
  // Counts only cancels that removed a pending timer; cancelling an id that already ran, or an
  // unknown id, adds nothing.
  int cancelled_timers = 0;

  // The widgets.
  std::map<Control, bool> enabled;
  std::string open_caption = "ABRIR BOT";
  std::vector<std::string> entries;
  // -1 means no entry is selected. set_selector_entries resets it to -1 with each new list.
  int selected = -1;
  std::string description;
  std::string status;
  Tone status_tone = Tone::muted;
  // One pair per set_status made while the window is alive, in call order, so a test sees passing
  // states that a later status overwrote.
  std::vector<std::pair<std::string, Tone>> status_history;
  std::string session;
  Tone session_tone = Tone::muted;
  std::string email;
  std::string password;
  bool remember = false;
  // The field that last got the keyboard focus, if any.
  std::optional<Field> focused;
  bool animating = false;
  double progress = 0;
  std::vector<std::string> password_enabled_when_set;  // "on"/"off" at each password change

  // Runs the timers pending now (not those they schedule), as one turn of the event loop.
  // Returns how many ran.
  int run_pending_timers() {
    // The callbacks are moved out and the map is cleared before any of them runs. A callback that
    // schedules a timer therefore adds it to the emptied map, and it waits for the next turn.
    // Example: timer A schedules B, so the first call runs A and returns 1, and B runs on the
    // second call. A callback that cancels a pending id finds nothing to erase.
    std::vector<std::function<void()>> due;
    for (auto& [id, timer] : timers) {
      due.push_back(std::move(timer.callback));
    }
    timers.clear();
    for (auto& callback : due) {
      callback();
    }
    return static_cast<int>(due.size());
  }
};

class FakeView final : public LauncherView {
 public:
  explicit FakeView(std::shared_ptr<FakeWindow> window) : w_(std::move(window)) {}

  void bind(LauncherInput& input) override { w_->input = &input; }
  void set_title(const std::string& title) override { w_->title = title; }
  // build does not check alive. It enables six controls and leaves the selector disabled, then
  // sets the texts that a freshly built window shows.
  void build() override {
    w_->built = true;
    for (Control c : {Control::refresh_button, Control::email, Control::password,
                      Control::remember_check, Control::open_button, Control::clear_button}) {
      w_->enabled[c] = true;
    }
    w_->enabled[Control::selector] = false;
    w_->description = "Carregando servidores disponíveis...";
    w_->status = "Carregando servidores...";
    w_->session = "Entre com sua conta Kestrun.";
  }
  void show_window() override {
    if (alive()) {
      w_->shown = true;
    }
  }
  // Dropping the timers means no pending callback runs after destruction. The recorded state stays
  // readable in the shared FakeWindow.
  void destroy() override {
    w_->destroyed = true;
    w_->timers.clear();
  }
  bool exists() const override { return !w_->destroyed; }
  // Once the window is destroyed, nothing is stored and the id is 0.
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> callback) override {
    if (!alive()) {
      return 0;
    }
    const TimerId id = w_->next_timer++;
    w_->timers.emplace(id, FakeWindow::Timer{delay, std::move(callback)});
    w_->scheduled_delays.push_back(delay);
    return id;
  }
  // erase returns the number of timers removed, either 0 or 1, so a repeated cancel of the same id
  // is counted once.
  void cancel(TimerId timer) override { w_->cancelled_timers += w_->timers.erase(timer) ? 1 : 0; }
  void open_in_browser(const std::string& url) override { w_->opened_urls.push_back(url); }
  // With runs_timers off, the timers stay pending in the map and the call does nothing.
  void process_pending_events() override {
    if (w_->runs_timers) {
      w_->run_pending_timers();
    }
  }
  void process_idle_work() override {}
  int natural_height() const override { return w_->natural_height; }

  void set_enabled(Control control, bool enabled) override {
    if (!alive()) {
      return;
    }
    w_->enabled[control] = enabled;
  }
  // A control that was never set reads as disabled, and every control reads as disabled after
  // destroy.
  bool is_enabled(Control control) const override {
    const auto found = w_->enabled.find(control);
    return alive() && found != w_->enabled.end() && found->second;
  }
  void set_open_caption(const std::string& caption) override {
    if (alive()) {
      w_->open_caption = caption;
    }
  }
  void set_selector_entries(const std::vector<std::string>& names) override {
    if (alive()) {
      w_->entries = names;
      w_->selected = -1;
    }
  }
  void select_entry(int index) override {
    if (alive()) {
      w_->selected = index;
    }
  }
  int selected_entry() const override { return alive() ? w_->selected : -1; }
  void set_description(const std::string& text) override {
    if (alive()) {
      w_->description = text;
    }
  }
  void set_status(const std::string& text, Tone tone) override {
    if (!alive()) {
      return;
    }
    w_->status = text;
    w_->status_tone = tone;
    w_->status_history.emplace_back(text, tone);
  }
  void set_session(const std::string& text, Tone tone) override {
    if (alive()) {
      w_->session = text;
      w_->session_tone = tone;
    }
  }
  std::string field_text(Field field) const override {
    if (!alive()) {
      return {};
    }
    // Any field other than email reads the password.
    return field == Field::email ? w_->email : w_->password;
  }
  void set_field_text(Field field, const std::string& text) override {
    if (!alive()) {
      return;
    }
    if (field == Field::email) {
      w_->email = text;
    } else {
      w_->password = text;
      // Records whether the password control was enabled at the moment its text changed.
      // operator[] inserts false for a password control that was never set, so that case records
      // "off".
      w_->password_enabled_when_set.push_back(w_->enabled[Control::password] ? "on" : "off");
    }
  }
  bool remember() const override { return alive() && w_->remember; }
  void set_remember(bool ticked) override {
    if (alive()) {
      w_->remember = ticked;
    }
  }
  void focus_field(Field field) override {
    if (alive()) {
      w_->focused = field;
    }
  }
  void start_progress_animation() override {
    if (alive()) {
      w_->animating = true;
    }
  }
  void stop_progress_animation() override {
    if (alive()) {
      w_->animating = false;
    }
  }
  void set_progress(double percent) override {
    if (alive()) {
      w_->progress = percent;
    }
  }

 private:
  // Mirrors exists(). After destroy, setters become no-ops and getters return empty, false or -1.
  bool alive() const { return !w_->destroyed; }

  // Shared with the test, so the recorded state outlives the view once the Launcher owns it.
  std::shared_ptr<FakeWindow> w_;
};

}  // namespace unified_launcher::testing
