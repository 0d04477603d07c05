// The window Launcher: the launcher's state, its busy rule, its four operations, the two
// background workers, the progress callback and the event pump. It knows no toolkit: it
// drives a LauncherView (launcher_view.h), which the Qt view implements.
//
// Threads. Everything here runs on the UI thread, except the workers and the progress
// callback: each operation runs one detached std::thread ("kestrun-catalog",
// "kestrun-open-" + product id) that holds the core, the event queue and the closed flag
// through shared ownership, its generation and copies of its inputs, never the window. A
// worker posts events; the pump takes at most PUMP_BATCH of them every PUMP_INTERVAL and
// handles only those of the current generation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unified_launcher/core_contract.h"
#include "unified_launcher/events.h"
#include "unified_launcher/launcher_view.h"
#include "unified_launcher/look.h"

namespace unified_launcher {

// The event pump runs every PUMP_INTERVAL and handles at most PUMP_BATCH events per run.
inline constexpr std::chrono::milliseconds PUMP_INTERVAL{35};
inline constexpr std::size_t PUMP_BATCH = 100;

// The window's own texts.
inline constexpr std::string_view TITLE_PREFIX = "Kestrun Launcher ";
inline constexpr std::string_view LOADING_CATALOG_TEXT = "Carregando servidores disponíveis...";
inline constexpr std::string_view CHOOSE_SERVER_TEXT =
    "Selecione o servidor e entre com sua conta.";
inline constexpr std::string_view NO_SERVERS_TEXT =
    "Nenhum servidor disponível. Atualize a lista em instantes.";
inline constexpr std::string_view NO_SELECTION_TEXT = "Selecione um servidor.";
inline constexpr std::string_view MISSING_INPUT_TEXT = "Informe e-mail e senha para entrar.";
inline constexpr std::string_view SIGNING_IN_TEXT = "Entrando na sua conta Kestrun...";
inline constexpr std::string_view PREPARING_BOT_TEXT = "Preparando bot...";
inline constexpr std::string_view SIGNED_OUT_TEXT = INITIAL_SESSION;
inline constexpr std::string_view SESSION_PREFIX = "Sessão conectada · ";
inline constexpr std::string_view LAUNCHED_SUFFIX =
    " aberto. Você pode abrir outro bot ou escolher outro servidor.";
inline constexpr std::string_view SESSION_CLEARED_TEXT =
    "Sessão local removida. Os bots abertos continuam funcionando.";
inline constexpr std::string_view BUSY_CAPTION = "AGUARDE...";
inline constexpr std::string_view IDLE_CAPTION = "ABRIR BOT";
inline constexpr std::string_view OPEN_CAPTION_PREFIX = "ABRIR ";
inline constexpr std::string_view RELOAD_CAPTION = "RECARREGAR LISTA";

// Thread names; Linux keeps the first 15 bytes of the open worker's.
inline constexpr std::string_view CATALOG_THREAD_NAME = "kestrun-catalog";
inline constexpr std::string_view OPEN_THREAD_PREFIX = "kestrun-open-";

// The default core (kestrun_unified::make_default_core). Called only when a window is built
// without a core, so the smoke check never touches it.
std::shared_ptr<Core> _default_core();

// The progress callback of one open operation. With two or more values the first is the
// percentage and the second the message; one value is the message; none gives the message
// PREPARING_BOT_TEXT. Posts "progress" with the percentage (or none) and the message as
// text; once `closed` is set it throws Cancelled instead. Runs on the caller's thread;
// never blocks.
ProgressCallback _progress_callback(std::shared_ptr<EventQueue> events,
                                    std::shared_ptr<ClosedFlag> closed, std::int64_t generation);

// A progress value as the status line shows it: a text as it is, a number in decimal (a
// real in its shortest exact form, "50.0" for fifty), a boolean as "True" or "False".
std::string progress_text(const ProgressValue& value);

// The percentage that moves the bar: an integer or a real (never a boolean) from 0 to 100
// inclusive; none for anything else.
std::optional<double> bar_percentage(const std::optional<ProgressValue>& percentage);

class Launcher;

// Every window that has closed, kept until the process ends so that nothing of a window is
// ever released later, nor by another thread. Windows made with std::make_shared join it in
// close_launcher. UI thread only.
extern std::vector<std::shared_ptr<Launcher>> CLOSED_WINDOWS;

class Launcher final : public LauncherInput, public std::enable_shared_from_this<Launcher> {
 public:
  // Builds the window on `view`: loads the settings from the core (`core_module`, or the
  // default core when null; a failure counts as empty settings), builds the widgets,
  // schedules the event pump and starts the catalog load. A `hidden` window works like a
  // shown one but is never shown. UI thread.
  Launcher(std::shared_ptr<Core> core_module, std::unique_ptr<LauncherView> view,
           std::string initial_server = {}, bool hidden = false);
  // A window destroyed without close_launcher still sets the closed flag, so its workers
  // stop at their next check.
  ~Launcher();

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The refresh button: starts a catalog load unless busy or closed.
  void reload_catalog() override;
  // The open button: signs in, installs and starts the selected bot on a worker; reloads the
  // catalog when no server is selected; shows MISSING_INPUT_TEXT when inputs are missing.
  void open_selected() override;
  // "TROCAR CONTA": clears the core's session and the window's, unless busy or closed.
  void clear_local_session() override;
  // The close button: sets the closed flag, stops the pump, forgets the token and the
  // password, destroys the window. Closing is not signing out: the core is not called.
  void close_launcher() override;
  // Follows the selection: description line, and the open button's caption when idle.
  void _on_selected() override;
  // The account button: opens ACCOUNT_URL in the browser, also while busy.
  void open_account() override;

  // One run of the event pump; schedules the next unless the window has closed.
  void _drain_events();

  // The product at the drop-down's position, or none.
  std::optional<Product> selected_product() const;

  Core& core() const { return *_core; }
  LauncherView& view() const { return *_view; }
  bool busy() const { return _busy; }
  bool closed() const { return _closed->is_set(); }
  std::int64_t generation() const { return _generation; }
  const std::vector<Product>& products() const { return _products; }
  const std::string& token() const { return _token; }
  const std::string& session_email() const { return _session_email; }
  const std::string& last_error() const { return _last_error; }
  const std::shared_ptr<EventQueue>& event_queue() const { return _events; }
  const std::shared_ptr<ClosedFlag>& closed_flag() const { return _closed; }

 private:
  void _build(const Settings& saved);
  void _set_busy(bool busy, std::string_view text = {});
  void _schedule_pump();
  // Starts a detached worker thread; when no thread can be started, the operation ends with
  // an error event instead, so the window does not stay busy.
  void _start_worker(std::string name, std::function<void()> body);

  void _handle(const CatalogEvent& event);
  void _handle(const AuthenticatedEvent& event);
  void _handle(const ProgressEvent& event);
  void _handle(const LaunchedEvent& event);
  void _handle(const ErrorEvent& event);

  std::unique_ptr<LauncherView> _view;
  std::shared_ptr<Core> _core;
  std::shared_ptr<EventQueue> _events = std::make_shared<EventQueue>();
  std::shared_ptr<ClosedFlag> _closed = std::make_shared<ClosedFlag>();
  std::int64_t _generation = 0;
  bool _busy = false;
  std::vector<Product> _products;
  std::optional<LauncherView::TimerId> _pump_id;
  std::string _token;
  std::string _session_email;
  std::string _last_error;
  std::string _initial_server;
  std::string _saved_server;
};

}  // namespace unified_launcher
