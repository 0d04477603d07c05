// The Qt 6 Widgets view of the window: builds the column of widgets in the launcher's look
// (look.h) and does what Launcher asks, one widget at a time. UI thread only.
#pragma once

#include <QPointer>

#include <functional>
#include <map>
#include <memory>

#include "unified_launcher/launcher_view.h"

class QAccessibleEvent;
class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace unified_launcher {

struct ColumnEntry;
struct FontStyle;

// Sets up what the window's look needs from the application, once: the font substitution
// ("Segoe UI" is absent on Linux and maps to "Open Sans") and the Fusion style, which honours
// the window's colours on every platform. Needs a QApplication; QtLauncherView calls it.
void prepare_application();

// Before the QApplication exists: without a display (neither DISPLAY nor WAYLAND_DISPLAY)
// and without an explicit QT_QPA_PLATFORM, selects the "offscreen" platform so that a hidden
// window can run headless. Does nothing on Windows.
void use_offscreen_when_headless();

// The widgets of one window, for tests and accessibility checks. Valid while the view
// exists().
struct QtLauncherWidgets {
  QMainWindow* window = nullptr;
  QWidget* column = nullptr;
  QLabel* title = nullptr;
  QLabel* tagline = nullptr;
  QLabel* server_label = nullptr;
  QComboBox* selector = nullptr;
  QPushButton* refresh_button = nullptr;
  QLabel* description = nullptr;
  QLabel* email_label = nullptr;
  QLineEdit* email = nullptr;
  QLabel* password_label = nullptr;
  QLineEdit* password = nullptr;
  QCheckBox* remember_check = nullptr;
  QPushButton* open_button = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QLabel* session_label = nullptr;
  QPushButton* clear_button = nullptr;
  QPushButton* account_button = nullptr;
};

class QtLauncherView final : public LauncherView {
 public:
  // Creates the top-level window (not shown) at its initial and minimum sizes.
  QtLauncherView();
  ~QtLauncherView() override;

  QtLauncherView(const QtLauncherView&) = delete;
  QtLauncherView& operator=(const QtLauncherView&) = delete;

  // The top-level window; null once destroyed.
  QMainWindow* window() const;

  // Where the view's accessibility events go: QAccessible::updateAccessibility, unless a
  // test watches them (the toolkit drops events when no assistive technology listens).
  using Announcer = std::function<void(QAccessibleEvent& event)>;
  void set_announcer(Announcer announcer) { announce_ = std::move(announcer); }
  const QtLauncherWidgets& widgets() const { return widgets_; }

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
  QWidget* control(Control control) const;
  QLineEdit* field(Field field) const;
  // The widget of one line of the layout table, and the server row's drop-down and refresh
  // button; each is kept in widgets_.
  QWidget* build_widget(QWidget* column, const ColumnEntry& entry);
  QLayout* build_server_row(QWidget* column, const FontStyle& font);
  void connect_controls();

  QPointer<QMainWindow> window_;
  QtLauncherWidgets widgets_;
  LauncherInput* input_ = nullptr;
  std::map<TimerId, QPointer<QTimer>> timers_;
  Announcer announce_;
  TimerId next_timer_ = 1;
};

}  // namespace unified_launcher
