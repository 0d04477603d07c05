/*
 * Runs the smoke check: a hidden Launcher over a SmokeCore loads the catalog, survives a failed
 * sign-in, signs in with a password, reuses the session on the second server and logs out locally.
 * The check then returns a JSON report. Between actions, _pump_until processes the view's events
 * until the window is no longer busy. check throws SmokeCheckFailed naming the failed condition,
 * and CloseOnExit closes the window whether the run succeeds or throws. The steps must run in this
 * order, since each relies on the core records and window session left by the one before.
 */
#include "unified_launcher/diagnostics.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/os.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/smoke_core.h"

namespace unified_launcher {
namespace {

namespace json = kestrun_unified::json;

// Pause between rounds of event processing, so waiting does not spin.
constexpr std::chrono::milliseconds PUMP_SLEEP{10};
// Upper bound, in pixels, on the column's natural height at the end of the check.
constexpr int MAX_NATURAL_HEIGHT = 650;

void check(bool holds, std::string_view what) {
  if (!holds) {
    throw SmokeCheckFailed("verificação falhou: " + std::string(what));
  }
}

// Closes the window on every way out of the smoke check.
class CloseOnExit {
 public:
  explicit CloseOnExit(Launcher& window) : window_(window) {}
  ~CloseOnExit() { window_.close_launcher(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Launcher& window_;
};

// Uses the errno of the failed stream operation, or EIO when that operation left errno at zero.
[[noreturn]] void write_failed(const std::filesystem::path& path) {
  const int error = errno != 0 ? errno : EIO;
  throw std::filesystem::filesystem_error("não foi possível gravar o relatório", path,
                                          std::error_code(error, std::generic_category()));
}

}  // namespace

void _write_report(const std::filesystem::path& path, const json::Object& report) {
  const std::string document =
      json::write_document(json::Value(report), kestrun_unified::platform::NATIVE_NEWLINE);
  // A bare file name has no parent and is written in the current directory; create_directories
  // throws filesystem_error if it cannot create the path.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  // Reset so that write_failed does not report an errno left over from earlier calls.
  errno = 0;
  // Binary mode keeps the NATIVE_NEWLINE line ends exactly as written; trunc replaces any existing
  // report.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    write_failed(path);
  }
  out.write(document.data(), static_cast<std::streamsize>(document.size()));
  // close flushes the stream, so a failed write or flush shows up only in this second check.
  out.close();
  if (!out) {
    write_failed(path);
  }
}

// Tests the predicate before each round, so it returns at once when the predicate already holds;
// after the deadline it throws runtime_error with PUMP_TIMEOUT_TEXT. A final round of idle work
// lets deferred updates land before the caller checks.
void _pump_until(Launcher& app, const std::function<bool()>& predicate,
                 std::chrono::duration<double> timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(std::string(PUMP_TIMEOUT_TEXT));
    }
    app.view().process_pending_events();
    std::this_thread::sleep_for(PUMP_SLEEP);
  }
  app.view().process_idle_work();
}

json::Object smoke_check(const HiddenViewFactory& make_view) {
  auto core = std::make_shared<SmokeCore>();
  auto window = std::make_shared<Launcher>(core, make_view(), std::string(), /*hidden=*/true);
  // Declared before the first check, so a throwing check still closes the window.
  CloseOnExit close_on_exit(*window);
  LauncherView& view = window->view();
  const auto idle = [&window] { return !window->busy(); };

  // The catalog load starts with the window.
  _pump_until(*window, idle);
  check(window->products().size() == 2, "a janela lista exatamente 2 servidores");
  const std::optional<Product> first = window->selected_product();
  check(first && first->id() == "corvane", "corvane vem selecionado");

  // A failed sign-in leaves the window usable.
  view.set_field_text(Field::email, std::string(SMOKE_EMAIL));
  view.set_field_text(Field::password, std::string(SMOKE_PASSWORD));
  // With error set, the open is expected to fail with exactly this sentence, and no bot is
  // launched.
  core->error = SMOKE_ERROR;
  window->open_selected();
  _pump_until(*window, idle);
  check(window->last_error() == SMOKE_ERROR, "o erro de teste aparece sem mudanças");
  check(view.is_enabled(Control::open_button), "o botão de abrir volta a ficar ativo");
  check(core->launches.empty(), "nenhum bot foi aberto após a falha");

  // The first server opens with the password.
  core->error.clear();
  window->open_selected();
  _pump_until(*window, idle);
  check(core->launches.size() == 1 &&
            core->launches[0] == SmokeCore::Launch{"corvane", std::string(SMOKE_SESSION)},
        "corvane foi aberto com a sessão de teste");
  check(!window->token().empty(), "a janela guarda a sessão");
  check(view.field_text(Field::password).empty(), "o campo de senha foi esvaziado");
  check(view.exists() && !window->closed(), "a janela continua aberta");

  // The second server opens with the remembered session, without the password.
  view.select_entry(1);
  // Called directly so that the window takes the entry selected in the view before opening.
  window->_on_selected();
  window->open_selected();
  _pump_until(*window, idle);
  check(!core->launches.empty() && core->launches.back().product_id == "duskmoor",
        "duskmoor foi aberto");
  // Reuse is proved by the token passed to the last authenticate call being the session from the
  // first sign-in.
  check(!core->auth_calls.empty() && core->auth_calls.back().token == SMOKE_SESSION,
        "a sessão foi reaproveitada sem a senha");

  // Clearing the local session leaves the launches alone.
  window->clear_local_session();
  check(core->cleared, "o núcleo removeu a sessão");
  check(window->token().empty(), "a janela esqueceu a sessão");
  check(core->launches.size() == 2, "os bots abertos continuam registrados");

  // Idle work runs first so that the height is measured on the final layout.
  view.process_idle_work();
  check(view.natural_height() <= MAX_NATURAL_HEIGHT, "a coluna cabe em 650 pixels de altura");

  // Reached only when every check passed; the flags describe the scenario above.
  return json::Object{
      {"ok", true},
      {"version", std::string(kestrun_unified::VERSION)},
      {"frozen", kestrun_unified::FROZEN},
      {"isolated", true},
      {"real_auth", false},
      {"game_opened", false},
      {"two_server_selection", true},
      {"error_recovery", true},
      {"session_reused", true},
      {"launcher_stays_open", true},
      {"local_logout_preserves_bots", true},
  };
}

// Rethrows to reach what(); an exception not derived from std::exception, or one with an empty
// message, gets a fixed text. `failure` must hold an exception.
std::string describe_failure(std::string_view program, const std::exception_ptr& failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text = "falha desconhecida";
  }
  if (text.empty()) {
    text = "falha sem descrição";
  }
  return std::string(program) + ": " + text + "\n";
}

}  // namespace unified_launcher
