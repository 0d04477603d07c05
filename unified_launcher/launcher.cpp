/*
 * Implements the window's logic against a LauncherView and a Core, plus the two workers and the
 * progress callback that run off the UI thread. An operation raises the generation, marks the
 * window busy and starts a detached worker that carries shared pointers to the core, the event
 * queue and the closed flag, never the window. Workers post events; the timer-driven pump on the
 * UI thread takes them, skips those of older generations and hands each to the matching _handle
 * overload, which updates the view and usually ends the busy state. Closing sets the shared flag
 * first, so later posts are dropped and workers stop at their next check.
 */
#include "unified_launcher/launcher.h"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/core.h"
#include "kestrun_unified/platform/thread_name.h"
#include "unified_launcher/public_error.h"

namespace unified_launcher {

namespace text = kestrun_unified::text;

std::vector<std::shared_ptr<Launcher>> CLOSED_WINDOWS;

namespace {

// What the open worker holds: shared ownership of what it uses, copies of its inputs.
struct OpenJob {
  std::shared_ptr<Core> core;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<ClosedFlag> closed;
  std::int64_t generation = 0;
  Product product;
  std::string email;
  std::string password;
  // The stored session token, or empty when the typed e-mail differs from the session's;
  // authenticate may replace it.
  std::string offered_token;
  bool remember = false;
};

// Runs on the catalog worker thread: posts the catalog on success or the public error text on any
// failure except Cancelled, which ends silently.
void catalog_worker(const std::shared_ptr<Core>& core, const std::shared_ptr<EventQueue>& events,
                    const std::shared_ptr<ClosedFlag>& closed, std::int64_t generation) {
  try {
    std::vector<Product> products = core->fetch_catalog();
    _post(*events, *closed, generation, CatalogEvent{std::move(products)});
  } catch (const Cancelled&) {
    // Nobody is listening any more.
  } catch (...) {
    _post(*events, *closed, generation, ErrorEvent{_public_error(std::current_exception())});
  }
}

// Turns a set closed flag into Cancelled, so open_worker's handler ends the worker without posting
// anything.
void check_open(const ClosedFlag& closed) {
  if (closed.is_set()) {
    throw Cancelled();
  }
}

// Runs on the open worker thread through the fixed order: authenticate, announce the session, save
// settings, install, launch, announce the launch. `token` starts as the offered token so the error
// path can pass it even when authenticate throws; the password and both tokens go to _public_error
// together with the failure.
void open_worker(const OpenJob& job) {
  std::string token = job.offered_token;
  try {
    check_open(*job.closed);
    token = job.core->authenticate(job.email, job.password, token);
    check_open(*job.closed);
    // Posted before save_settings, so the window shows the new session even when saving then
    // throws and the operation ends in an error event.
    _post(*job.events, *job.closed, job.generation, AuthenticatedEvent{job.email, token});
    job.core->save_settings(job.email, token, job.product.id(), job.remember);
    // Once the window closes, this callback throws Cancelled from inside ensure_installed; if that
    // escapes, the worker ends silently.
    const ProgressCallback progress = _progress_callback(job.events, job.closed, job.generation);
    const std::filesystem::path executable = job.core->ensure_installed(job.product, progress);
    // Checked again after the possibly long install, so a window closed meanwhile starts no bot.
    check_open(*job.closed);
    job.core->launch_bot(job.product, executable, token);
    _post(*job.events, *job.closed, job.generation,
          LaunchedEvent{job.product.id(), job.product.name()});
  } catch (const Cancelled&) {
    // The window has closed: end without a trace.
  } catch (...) {
    _post(*job.events, *job.closed, job.generation,
          ErrorEvent{
              _public_error(std::current_exception(), {job.password, job.offered_token, token})});
  }
}

}  // namespace

std::shared_ptr<Core> _default_core() {
  return kestrun_unified::make_default_core();
}

std::string progress_text(const ProgressValue& value) {
  struct Text {
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    // to_chars writes the shortest text that reads back as the same double; if it fails, `end` is
    // replaced by `buffer` and the text is empty. Example: 50.0 gives "50", then "50.0"; 12.5
    // stays "12.5"; "1e+20" keeps its exponent because 'e' and '+' are not in the set.
    std::string operator()(double d) const {
      char buffer[64];
      const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, d);
      std::string shown(buffer, error == std::errc() ? end : buffer);
      // A whole real keeps a fraction, so that it reads as a real: 50.0, not 50.
      if (shown.find_first_not_of("-0123456789") == std::string::npos) {
        shown += ".0";
      }
      return shown;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Text{}, value);
}

// Example: 42 gives 42.0, 99.5 gives 99.5, 150 or -1 gives none, "50" or true gives none.
std::optional<double> bar_percentage(const std::optional<ProgressValue>& percentage) {
  if (!percentage) {
    return std::nullopt;
  }
  double value = 0;
  if (const auto* integer = std::get_if<std::int64_t>(&*percentage)) {
    value = static_cast<double>(*integer);
  } else if (const auto* real = std::get_if<double>(&*percentage)) {
    value = *real;
  } else {
    return std::nullopt;  // booleans and texts never move the bar
  }
  if (!(value >= 0.0 && value <= 100.0)) {  // NaN fails both tests
    return std::nullopt;
  }
  return value;
}

// The lambda owns its own shared pointers, so it stays usable after the window is gone. Example:
// {37, "Baixando"} posts percentage 37 with message "Baixando"; {"Baixando"} posts no percentage.
ProgressCallback _progress_callback(std::shared_ptr<EventQueue> events,
                                    std::shared_ptr<ClosedFlag> closed, std::int64_t generation) {
  return [events = std::move(events), closed = std::move(closed),
          generation](std::span<const ProgressValue> values) {
    if (closed->is_set()) {
      throw Cancelled();
    }
    ProgressEvent event;
    if (values.size() >= 2) {
      event.percentage = values[0];
      event.message = progress_text(values[1]);
    } else if (values.size() == 1) {
      event.message = progress_text(values[0]);
    } else {
      event.message = PREPARING_BOT_TEXT;
    }
    _post(*events, *closed, generation, std::move(event));
  };
}

// bind comes first because every later step drives the view. The settings are read before _build,
// which fills the e-mail field and remember box from them, and the pump is scheduled before
// reload_catalog so the catalog event (generation 1) gets taken.
Launcher::Launcher(std::shared_ptr<Core> core_module, std::unique_ptr<LauncherView> view,
                   std::string initial_server, bool hidden)
    : _view(std::move(view)), _initial_server(std::move(initial_server)) {
  if (!_view) {
    throw std::invalid_argument("Launcher needs a view");
  }
  // The view's window exists from here on; a hidden one is simply never shown.
  _view->bind(*this);
  _core = core_module ? std::move(core_module) : _default_core();
  _view->set_title(std::string(TITLE_PREFIX) + std::string(kestrun_unified::VERSION));

  Settings saved;
  try {
    saved = _core->load_settings();
  } catch (...) {
    saved = Settings{};  // start as if nothing were saved
  }
  _saved_server = saved.server;
  _session_email = saved.email;
  _token = saved.access_token;

  _build(saved);
  _schedule_pump();
  reload_catalog();
  if (!hidden) {
    _view->show_window();
  }
}

// The pump's timer captures `this`, so it must not fire after destruction.
Launcher::~Launcher() {
  _closed->set();
  if (_pump_id) {
    _view->cancel(*_pump_id);
  }
}

void Launcher::_build(const Settings& saved) {
  _view->build();
  _view->set_field_text(Field::email, _session_email);
  // Without a saved choice, the box starts ticked exactly when a token was saved.
  _view->set_remember(saved.remember.value_or(!_token.empty()));
}

void Launcher::_schedule_pump() {
  _pump_id = _view->schedule(PUMP_INTERVAL, [this] { _drain_events(); });
}

// The selector stays disabled when idle with an empty catalog, since there is nothing to choose.
// An empty `text` leaves the status line as it was.
void Launcher::_set_busy(bool busy, std::string_view text) {
  _busy = busy;
  for (Control control : {Control::email, Control::password, Control::remember_check,
                          Control::refresh_button, Control::clear_button}) {
    _view->set_enabled(control, !busy);
  }
  _view->set_enabled(Control::selector, !busy && !_products.empty());
  _view->set_enabled(Control::open_button, !busy);
  _view->set_open_caption(std::string(busy ? BUSY_CAPTION : IDLE_CAPTION));
  if (busy) {
    _view->start_progress_animation();
  } else {
    _view->stop_progress_animation();
    _view->set_progress(0);
    // The control that had the keyboard focus was disabled meanwhile: the focus goes to the
    // field to type in next, the e-mail field while it is empty, else the password field.
    _view->focus_field(text::trim(_view->field_text(Field::email)).empty() ? Field::email
                                                                           : Field::password);
  }
  if (!text.empty()) {
    _view->set_status(std::string(text), busy ? Tone::gold : Tone::muted);
  }
}

// The generation is read before starting, so when std::thread throws system_error the error event
// matches the current operation and the pump clears the busy state.
void Launcher::_start_worker(std::string name, std::function<void()> body) {
  const std::int64_t generation = _generation;
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      kestrun_unified::platform::set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    _post(*_events, *_closed, generation, ErrorEvent{std::string(GENERIC_ERROR)});
  }
}

std::optional<Product> Launcher::selected_product() const {
  // -1 from the view, or any index past the catalog, yields none.
  const int index = _view->selected_entry();
  if (index < 0 || static_cast<std::size_t>(index) >= _products.size()) {
    return std::nullopt;
  }
  return _products[static_cast<std::size_t>(index)];
}

void Launcher::_on_selected() {
  const std::optional<Product> product = selected_product();
  _view->set_description(product ? product->description() : std::string(NO_SELECTION_TEXT));
  if (!_busy) {
    _view->set_open_caption(product
                                ? std::string(OPEN_CAPTION_PREFIX) + text::to_upper(product->name())
                                : std::string(RELOAD_CAPTION));
  }
}

void Launcher::reload_catalog() {
  if (_busy || _closed->is_set()) {
    return;
  }
  // Raising the generation makes the pump drop any event still queued by an earlier operation.
  const std::int64_t generation = ++_generation;
  _set_busy(true, LOADING_CATALOG_TEXT);
  _start_worker(std::string(CATALOG_THREAD_NAME),
                [core = _core, events = _events, closed = _closed, generation] {
                  catalog_worker(core, events, closed, generation);
                });
}

void Launcher::open_selected() {
  if (_busy || _closed->is_set()) {
    return;
  }
  std::optional<Product> product = selected_product();
  if (!product) {
    reload_catalog();
    return;
  }
  const std::string email(text::trim(_view->field_text(Field::email)));
  const std::string password = _view->field_text(Field::password);
  // E-mails are compared case-folded: a session for "Ana@x" offers its token when "ana@x" is
  // typed, so the password may stay empty.
  const std::string token =
      text::case_fold(email) == text::case_fold(_session_email) ? _token : std::string();
  if (email.empty() || (password.empty() && token.empty())) {
    _view->set_status(std::string(MISSING_INPUT_TEXT), Tone::red);
    return;
  }
  const bool remember = _view->remember();

  const std::int64_t generation = ++_generation;
  _last_error.clear();
  _set_busy(true, SIGNING_IN_TEXT);
  std::string name = std::string(OPEN_THREAD_PREFIX) + product->id();
  OpenJob job{_core, _events,  _closed, generation, std::move(*product),
              email, password, token,   remember};
  _start_worker(std::move(name), [job = std::move(job)] { open_worker(job); });
}

void Launcher::clear_local_session() {
  if (_busy || _closed->is_set()) {
    return;
  }
  // If the core fails, the window keeps its token, e-mail and fields and only shows the error.
  try {
    _core->clear_session();
  } catch (...) {
    _view->set_status(_public_error(std::current_exception()), Tone::red);
    return;
  }
  _token.clear();
  _session_email.clear();
  _view->set_field_text(Field::email, "");
  _view->set_field_text(Field::password, "");
  _view->set_remember(false);
  _view->set_session(std::string(SIGNED_OUT_TEXT), Tone::muted);
  _view->set_status(std::string(SESSION_CLEARED_TEXT), Tone::muted);
  _view->focus_field(Field::email);
}

void Launcher::close_launcher() {
  if (_closed->is_set()) {
    return;
  }
  // Set first, so workers and _post see it before the window is torn down.
  _closed->set();
  // Only a window owned by a shared_ptr can be kept; otherwise lock() yields null and nothing is
  // stored.
  if (std::shared_ptr<Launcher> self = weak_from_this().lock()) {
    CLOSED_WINDOWS.push_back(std::move(self));
  }
  if (_pump_id) {
    _view->cancel(*_pump_id);
    _pump_id.reset();
  }
  _view->stop_progress_animation();
  _token.clear();
  _view->set_field_text(Field::password, "");
  _view->destroy();
}

void Launcher::open_account() {
  _view->open_in_browser(kestrun_unified::ACCOUNT_URL);
}

void Launcher::_drain_events() {
  // The timer that called this has fired, so the id must not be cancelled later.
  _pump_id.reset();  // this run's timer has fired
  if (_closed->is_set()) {
    return;
  }
  // At most PUMP_BATCH events per run keep the UI responsive under a flood; the rest wait for the
  // next run, PUMP_INTERVAL later. Stale events still count toward the batch.
  for (std::size_t handled = 0; handled < PUMP_BATCH; ++handled) {
    std::optional<Event> event = _events->try_take();
    if (!event) {
      break;
    }
    if (event->generation != _generation) {
      continue;  // posted by an earlier operation
    }
    std::visit([this](const auto& values) { _handle(values); }, event->values);
  }
  _schedule_pump();
}

void Launcher::_handle(const CatalogEvent& event) {
  // Selects the product whose id equals the command-line server, else the saved one, else the
  // first. Example: ids [a, b, c] with "b" wanted give index 1; no match gives 0.
  _products = event.products;
  std::vector<std::string> names;
  names.reserve(_products.size());
  for (const Product& product : _products) {
    names.push_back(product.name());
  }
  _view->set_selector_entries(names);

  const std::string& wanted = !_initial_server.empty() ? _initial_server : _saved_server;
  int index = 0;
  for (std::size_t i = 0; i < _products.size(); ++i) {
    if (_products[i].id() == wanted) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (!_products.empty()) {
    _view->select_entry(index);
  }
  _set_busy(false);
  _on_selected();
  _view->set_status(std::string(CHOOSE_SERVER_TEXT), Tone::muted);
  // Overwrites the status just set, so an empty catalog ends showing NO_SERVERS_TEXT in red.
  if (_products.empty()) {
    _view->set_status(std::string(NO_SERVERS_TEXT), Tone::red);
  }
}

void Launcher::_handle(const AuthenticatedEvent& event) {
  _session_email = event.email;
  _token = event.token;
  // The password field is enabled only while it is cleared, then returns to the state the busy
  // rule gives; the operation is still busy here.
  _view->set_enabled(Control::password, true);
  _view->set_field_text(Field::password, "");
  _view->set_enabled(Control::password, !_busy);
  _view->set_session(std::string(SESSION_PREFIX) + _session_email, Tone::green);
}

void Launcher::_handle(const ProgressEvent& event) {
  // The first valid percentage switches the bar from its animation to a fixed value; later invalid
  // ones leave the bar as it is.
  if (const std::optional<double> percent = bar_percentage(event.percentage)) {
    _view->stop_progress_animation();
    _view->set_progress(*percent);
  }
  _view->set_status(event.message, Tone::gold);
}

void Launcher::_handle(const LaunchedEvent& event) {
  _set_busy(false);
  _on_selected();
  _view->set_status(event.name + std::string(LAUNCHED_SUFFIX), Tone::green);
}

void Launcher::_handle(const ErrorEvent& event) {
  // Kept so last_error() can report it; open_selected clears it when the next open starts.
  _last_error = event.text;
  _set_busy(false);
  _on_selected();
  _view->set_status(_last_error, Tone::red);
}

}  // namespace unified_launcher
