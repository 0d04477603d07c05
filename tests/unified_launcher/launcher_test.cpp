/*
 * Drives the Launcher through a FakeView over a FakeWindow and a TestCore that records each core
 * call with its arguments and the name of the thread that made it. Each test builds a launcher
 * through the fixture, pumps the window's fake timers until the launcher is no longer busy, then
 * checks the window's fields and the recorded calls. Gates hold a worker inside the core so that
 * busy-state behaviour, generation filtering, closing and cancellation can be seen in the middle
 * of an operation. Table-driven tests replace core and window before each row so every row starts
 * from fresh state.
 */
#include "unified_launcher/launcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_view.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/platform/thread_name.h"
#include "test_core.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/public_error.h"

namespace unified_launcher {
namespace {

using testing::FakeView;
using testing::FakeWindow;

// An open worker's name as the platform keeps it: Linux its first 15 bytes, Windows all of it.
std::string open_thread_name(std::string_view full) {
  // On Windows nothing is cut, so tests expect the worker's full name.
  if (kestrun_unified::platform::IS_WINDOWS) {
    return std::string(full);
  }
  // substr clamps to the string's length, so a name of 15 bytes or fewer comes back unchanged on
  // either platform.
  return std::string(full.substr(0, kestrun_unified::platform::MAX_THREAD_NAME));
}
using testing::Gate;
using testing::test_product;
using testing::TestCore;
using testing::two_products;
using testing::wait_until;

// Holds the core and window that every launcher in a test is built over; tests that loop over rows
// assign new ones before calling start again.
class LauncherTest : public ::testing::Test {
 protected:
  // The launcher owns the FakeView, but the view shares w with the fixture, so tests keep reading
  // the window's state after construction; hidden defaults to true so the window is not shown
  // unless a test asks for it.
  void start(std::string initial_server = {}, bool hidden = true) {
    launcher = std::make_shared<Launcher>(core, std::make_unique<FakeView>(w),
                                          std::move(initial_server), hidden);
  }
  // Hands the launcher and a predicate on busy() to _pump_until with a ten-second bound; tests
  // call it after each operation so queued events are handled before anything is asserted.
  void pump_until_idle() {
    _pump_until(
        *launcher, [this] { return !launcher->busy(); }, std::chrono::seconds(10));
  }
  // Construction leaves the launcher busy with the catalog load, so this waits for that load to
  // end before the test acts.
  void start_idle(std::string initial_server = {}) {
    start(std::move(initial_server));
    pump_until_idle();
  }
  // Writes straight into the fake window's fields, which is where the launcher reads the typed
  // e-mail and password when an open starts.
  void type(const std::string& email, const std::string& password) {
    w->email = email;
    w->password = password;
  }
  // Opens with an install that waits on `gate` inside the core.
  void open_and_hold_install(const std::shared_ptr<Gate>& gate) {
    // The install blocks on the gate until the test releases it, reports 10 percent with a
    // message, and returns bots/<id>/bot.exe, the path later handed to launch_bot.
    core->on_install = [gate](const Product& product, const ProgressCallback& progress) {
      gate->pass();
      report_progress(progress, 10, "continuando");
      return std::filesystem::path("bots") / product.id() / "bot.exe";
    };
    type("user@example.com", "pw");
    launcher->open_selected();
    // An ASSERT in a void helper returns only from the helper, so a failed wait ends this function
    // while the calling test goes on.
    ASSERT_TRUE(gate->wait_entered());
  }
  // Workers hold the core; once only the test and the window hold it, every worker ended.
  bool workers_ended() {
    return wait_until([this] { return core.use_count() <= 2; });
  }

  // Shared so that running workers keep the core alive; workers_ended relies on its use count.
  std::shared_ptr<TestCore> core = std::make_shared<TestCore>();
  std::shared_ptr<FakeWindow> w = std::make_shared<FakeWindow>();
  std::shared_ptr<Launcher> launcher;
};

// The gate keeps fetch_catalog waiting inside the core so the busy state after construction can be
// inspected before the load finishes.
TEST_F(LauncherTest, ConstructionLoadsSettingsBuildsAndStartsBusyWithTheCatalogLoad) {
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  core->on_fetch = [gate] {
    gate->pass();
    return two_products();
  };
  start();
  ASSERT_TRUE(gate->wait_entered());

  EXPECT_EQ(w->title, "Kestrun Launcher 1.7.0");
  EXPECT_TRUE(w->built);
  EXPECT_FALSE(w->shown);  // hidden
  EXPECT_TRUE(launcher->busy());
  // The catalog load is the first operation, so the generation counter stands at 1.
  EXPECT_EQ(launcher->generation(), 1);
  EXPECT_EQ(w->status, "Carregando servidores disponíveis...");
  EXPECT_EQ(w->status_tone, Tone::gold);
  EXPECT_EQ(w->open_caption, "AGUARDE...");
  EXPECT_TRUE(w->animating);
  for (Control c : {Control::selector, Control::refresh_button, Control::email, Control::password,
                    Control::remember_check, Control::open_button, Control::clear_button}) {
    EXPECT_FALSE(w->enabled[c]) << static_cast<int>(c);
  }
  // Exactly one timer is pending after construction, set at 35 ms.
  ASSERT_EQ(w->timers.size(), 1u);
  EXPECT_EQ(w->timers.begin()->second.delay, std::chrono::milliseconds(35));

  const std::vector<TestCore::Call> calls = core->calls();
  // Settings are loaded on the constructing thread itself, then the catalog is fetched on a
  // separately named worker.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "load_settings");
  EXPECT_EQ(calls[0].thread_name, kestrun_unified::platform::current_thread_name());
  EXPECT_EQ(calls[1].operation, "fetch_catalog");
  EXPECT_EQ(calls[1].thread_name, "kestrun-catalog");
  // Releasing first matters: pumping while fetch_catalog still waits on the gate would run until
  // the ten-second bound.
  gate->release();
  pump_until_idle();
}

TEST_F(LauncherTest, AShownWindowIsShownAtTheEndOfConstruction) {
  start({}, /*hidden=*/false);
  EXPECT_TRUE(w->shown);
  pump_until_idle();
}

// Settings appear to be built as server, e-mail, token and remember flag; the rows show that a
// missing remember flag follows whether a token is present, that an explicit flag wins, and that
// any throw from the load, typed or not, leaves empty defaults.
TEST_F(LauncherTest, PrefillsFromTheSettingsAndToleratesAFailingLoad) {
  struct Row {
    const char* name;
    std::function<Settings()> load;
    std::string email;
    bool remember;
    std::string token;
  };
  const Row rows[] = {
      {"saved e-mail and token, remember absent",
       [] {
         return Settings{"", "ana@example.com", "tok", std::nullopt};
       },
       "ana@example.com", true, "tok"},
      {"remember false wins over the token",
       [] {
         return Settings{"", "ana@example.com", "tok", false};
       },
       "ana@example.com", false, "tok"},
      {"no token, remember absent",
       [] {
         return Settings{"", "ana@example.com", "", {}};
       },
       "ana@example.com", false, ""},
      {"remember true without a token",
       [] {
         return Settings{"", "", "", true};
       },
       "", true, ""},
      {"load fails with a LauncherError",
       []() -> Settings { throw LauncherError("Configurações ilegíveis."); }, "", false, ""},
      {"load fails with something else", []() -> Settings { throw 7; }, "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // start captures core and w, so both are replaced before each row to keep rows apart.
    core = std::make_shared<TestCore>();
    w = std::make_shared<FakeWindow>();
    core->on_load = row.load;
    start_idle();
    EXPECT_EQ(w->email, row.email);
    EXPECT_EQ(w->password, "");
    EXPECT_EQ(w->remember, row.remember);
    EXPECT_EQ(launcher->token(), row.token);
    EXPECT_EQ(launcher->session_email(), row.email);
    // Even with a saved token the session line stays at the signed-out text, because only a
    // successful sign-in changes it.
    EXPECT_EQ(w->session, "Entre com sua conta Kestrun.");  // until a sign-in succeeds
    EXPECT_EQ(w->status, "Selecione o servidor e entre com sua conta.");
  }
}

// After the load the first product is selected and its name, upper-cased, becomes the open
// caption.
TEST_F(LauncherTest, ACatalogFillsTheSelectorAndLeavesTheBusyState) {
  start_idle();
  ASSERT_EQ(launcher->products().size(), 2u);
  EXPECT_EQ(w->entries, (std::vector<std::string>{"Corvane", "Duskmoor"}));
  EXPECT_EQ(w->selected, 0);
  EXPECT_EQ(launcher->selected_product()->id(), "corvane");
  EXPECT_TRUE(w->enabled[Control::selector]);
  EXPECT_TRUE(w->enabled[Control::open_button]);
  EXPECT_EQ(w->open_caption, "ABRIR CORVANE");
  EXPECT_EQ(w->description, "Servidor Corvane");
  EXPECT_EQ(w->status, "Selecione o servidor e entre com sua conta.");
  EXPECT_EQ(w->status_tone, Tone::muted);
  EXPECT_FALSE(w->animating);
  EXPECT_EQ(w->progress, 0);
}

TEST_F(LauncherTest, TheOpenCaptionUpperCasesTheNameByTheUnicodeRules) {
  // A byte-wise upper-casing would leave ß and ñ as they are; the expected caption needs ß to
  // become SS and ñ to become Ñ.
  core->on_fetch = [] { return std::vector<Product>{test_product("strasse", "Straße Ñu")}; };
  start_idle();
  EXPECT_EQ(w->open_caption, "ABRIR STRASSE ÑU");
}

// The order is: the command-line server, then the saved server, then the first entry; ids are
// matched exactly, so a case difference counts as unknown.
TEST_F(LauncherTest, PreSelectsTheCommandLineServerElseTheSavedOneElseTheFirst) {
  struct Row {
    const char* name;
    std::string initial_server;
    std::string saved_server;
    int selected;
  };
  const Row rows[] = {
      {"nothing named", "", "", 0},
      {"saved server", "", "duskmoor", 1},
      {"--server wins over the saved server", "duskmoor", "corvane", 1},
      {"unknown --server: the first, the saved one unused", "nowhere", "duskmoor", 0},
      {"unknown saved server", "", "nowhere", 0},
      {"ids compare exactly", "Duskmoor", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = std::make_shared<TestCore>();
    w = std::make_shared<FakeWindow>();
    const std::string saved = row.saved_server;
    core->on_load = [saved] { return Settings{saved, "", "", std::nullopt}; };
    start_idle(row.initial_server);
    EXPECT_EQ(w->selected, row.selected);

    // A reload selects by the same rule again, not by the user's last choice.
    w->selected = 1 - row.selected;
    launcher->_on_selected();
    launcher->reload_catalog();
    pump_until_idle();
    EXPECT_EQ(w->selected, row.selected);
  }
}

TEST_F(LauncherTest, ChoosingAServerWhileIdleFollowsIt) {
  start_idle();
  w->selected = 1;
  // Goes through the input handler the window was given, the same path a real user's choice takes.
  w->input->_on_selected();
  EXPECT_EQ(w->description, "Servidor Duskmoor");
  EXPECT_EQ(w->open_caption, "ABRIR DUSKMOOR");
}

// The gate holds the open inside the install so the launcher stays busy while the selection
// changes.
TEST_F(LauncherTest, SelectionWhileBusyChangesTheDescriptionButNotTheCaption) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  open_and_hold_install(gate);
  w->selected = 1;
  launcher->_on_selected();
  EXPECT_EQ(w->description, "Servidor Duskmoor");
  EXPECT_EQ(w->open_caption, "AGUARDE...");
  gate->release();
  pump_until_idle();
}

// With no products the open button turns into a reload: open_selected fetches the catalog again
// instead of signing in.
TEST_F(LauncherTest, AnEmptyCatalogShowsTheNoServerTextAndOpenReloads) {
  core->on_fetch = [] { return std::vector<Product>{}; };
  start_idle();
  EXPECT_TRUE(launcher->products().empty());
  EXPECT_EQ(w->status, "Nenhum servidor disponível. Atualize a lista em instantes.");
  EXPECT_EQ(w->status_tone, Tone::red);
  EXPECT_FALSE(w->enabled[Control::selector]);
  EXPECT_TRUE(w->enabled[Control::open_button]);
  EXPECT_EQ(w->open_caption, "RECARREGAR LISTA");
  EXPECT_EQ(w->description, "Selecione um servidor.");
  EXPECT_FALSE(launcher->selected_product().has_value());

  core->on_fetch = [] { return two_products(); };
  launcher->open_selected();
  EXPECT_TRUE(launcher->busy());
  EXPECT_EQ(w->status, "Carregando servidores disponíveis...");
  pump_until_idle();
  // Two fetches: the one made during construction and the one started by open_selected.
  EXPECT_EQ(core->count("fetch_catalog"), 2);
  EXPECT_EQ(core->count("authenticate"), 0);
  EXPECT_EQ(w->open_caption, "ABRIR CORVANE");
}

// A failed reload reports its message but leaves the earlier product list, selector and caption in
// place.
TEST_F(LauncherTest, AFailedReloadKeepsThePreviousListUsable) {
  start_idle();
  core->on_fetch = []() -> std::vector<Product> { throw LauncherError("Catálogo indisponível."); };
  launcher->reload_catalog();
  pump_until_idle();
  EXPECT_EQ(launcher->last_error(), "Catálogo indisponível.");
  EXPECT_EQ(w->status, "Catálogo indisponível.");
  EXPECT_EQ(w->status_tone, Tone::red);
  EXPECT_EQ(launcher->products().size(), 2u);
  EXPECT_TRUE(w->enabled[Control::selector]);
  EXPECT_EQ(w->open_caption, "ABRIR CORVANE");

  // An exception that is not a LauncherError shows GENERIC_ERROR instead of its own text.
  core->on_fetch = []() -> std::vector<Product> { throw std::out_of_range("vector"); };
  launcher->reload_catalog();
  pump_until_idle();
  EXPECT_EQ(w->status, std::string(GENERIC_ERROR));
}

// Construction's load used generation 1, so this open is generation 2; the e-mail is trimmed of
// white space while the password is sent exactly as typed.
TEST_F(LauncherTest, AnOpenSignsInSavesInstallsAndLaunchesOnItsOwnThread) {
  start_idle();
  type("  user@example.com \t", " pw ");
  w->remember = true;
  launcher->open_selected();
  EXPECT_TRUE(launcher->busy());
  EXPECT_EQ(launcher->generation(), 2);
  EXPECT_EQ(w->status, std::string(SIGNING_IN_TEXT));
  EXPECT_EQ(w->status_tone, Tone::gold);
  pump_until_idle();

  const std::vector<TestCore::Call> calls = core->calls();
  // calls[0] and calls[1] are construction's load_settings and fetch_catalog; the open adds four
  // calls, all made on one worker thread.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2].operation, "authenticate");
  // The third argument is the remembered token, empty here because the settings held none.
  EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"user@example.com", " pw ", ""}));
  // Linux keeps 15 bytes of "kestrun-open-corvane"; Windows keeps the whole name.
  const std::string thread_name = open_thread_name("kestrun-open-corvane");
  EXPECT_EQ(calls[2].thread_name, thread_name);
  EXPECT_EQ(calls[3].operation, "save_settings");
  // save_settings receives the e-mail, the new token from the core, the server id, and the
  // remember flag as text.
  EXPECT_EQ(calls[3].arguments,
            (std::vector<std::string>{"user@example.com", "token-novo", "corvane", "true"}));
  EXPECT_EQ(calls[4].operation, "ensure_installed");
  EXPECT_EQ(calls[5].operation, "launch_bot");
  EXPECT_EQ(calls[5].arguments,
            (std::vector<std::string>{
                "corvane", (std::filesystem::path("bots") / "corvane" / "bot.exe").string(),
                "token-novo"}));
  // Starts at index 2, skipping the two construction calls made on other threads.
  for (std::size_t i = 2; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].thread_name, thread_name) << calls[i].operation;
  }

  EXPECT_EQ(launcher->token(), "token-novo");
  EXPECT_EQ(launcher->session_email(), "user@example.com");
  EXPECT_EQ(w->password, "");
  EXPECT_EQ(w->session, "Sessão conectada · user@example.com");
  EXPECT_EQ(w->session_tone, Tone::green);
  EXPECT_EQ(w->status, "Corvane aberto. Você pode abrir outro bot ou escolher outro servidor.");
  EXPECT_EQ(w->status_tone, Tone::green);
  EXPECT_EQ(w->open_caption, "ABRIR CORVANE");
  EXPECT_TRUE(w->enabled[Control::password]);
  EXPECT_EQ(launcher->last_error(), "");
  // The password was emptied with the field enabled, then disabled again (still busy).
  ASSERT_FALSE(w->password_enabled_when_set.empty());
  EXPECT_EQ(w->password_enabled_when_set.back(), "on");
}

// Case folding turns ß into ss, so "straße" and "STRASSE" match and the saved token is offered
// with an empty password.
TEST_F(LauncherTest, TheRememberedTokenIsOfferedWhenTheEmailMatchesUnderCaseFolding) {
  core->on_load = [] { return Settings{"", "straße@example.com", "lembrado", std::nullopt}; };
  start_idle();
  type("STRASSE@EXAMPLE.COM", "");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(core->last("authenticate").arguments,
            (std::vector<std::string>{"STRASSE@EXAMPLE.COM", "", "lembrado"}));
  EXPECT_EQ(core->count("launch_bot"), 1);

  // Even with a typed password, the matching token is offered too.
  type("straße@example.com", "segredo");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(core->last("authenticate").arguments,
            (std::vector<std::string>{"straße@example.com", "segredo", "token-novo"}));
}

// Any e-mail made only of white space counts as empty, including the ideographic and no-break
// spaces; a saved token stands in for the password only when the e-mail equals the session's and
// the token is not empty.
TEST_F(LauncherTest, MissingInputsShowTheMessageAndStartNothing) {
  struct Row {
    const char* name;
    Settings saved;
    std::string email;
    std::string password;
  };
  const Settings session{"", "sessao@example.com", "tok", std::nullopt};
  const Row rows[] = {
      {"no e-mail", {}, "", "pw"},
      {"an e-mail of spaces", {}, "   ", "pw"},
      {"an e-mail of other white space", {}, "\u3000\u00a0\t", "pw"},
      {"an e-mail of spaces, with a session token", session, "  ", ""},
      {"another e-mail than the session's, no password", session, "outra@example.com", ""},
      {"the session's e-mail without a token, no password",
       {"", "sessao@example.com", "", std::nullopt},
       "sessao@example.com",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = std::make_shared<TestCore>();
    w = std::make_shared<FakeWindow>();
    const Settings saved = row.saved;
    core->on_load = [saved] { return saved; };
    start_idle();
    type(row.email, row.password);
    const std::int64_t generation = launcher->generation();
    launcher->open_selected();
    EXPECT_EQ(w->status, "Informe e-mail e senha para entrar.");
    EXPECT_EQ(w->status_tone, Tone::red);
    EXPECT_FALSE(launcher->busy());
    // An unchanged generation shows that no operation was started.
    EXPECT_EQ(launcher->generation(), generation);
    EXPECT_EQ(w->open_caption, "ABRIR CORVANE");
    EXPECT_EQ(core->count("authenticate"), 0);
  }
}

// The core puts the typed password into its error text, so the check shows that the launcher masks
// it before displaying or storing the message.
TEST_F(LauncherTest, AFailedSignInShowsTheMaskedErrorAndKeepsThePassword) {
  core->on_authenticate = [](const std::string&, const std::string& password,
                             const std::string&) -> std::string {
    throw LauncherError("A senha " + password + " não confere.");
  };
  start_idle();
  type("user@example.com", "hunter2");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(launcher->last_error(), "A senha [oculto] não confere.");
  EXPECT_EQ(w->status, "A senha [oculto] não confere.");
  EXPECT_EQ(w->status_tone, Tone::red);
  // The password field keeps what was typed so the user can retry without typing it again.
  EXPECT_EQ(w->password, "hunter2");
  EXPECT_EQ(w->session, "Entre com sua conta Kestrun.");
  EXPECT_EQ(launcher->token(), "");
  EXPECT_EQ(w->open_caption, "ABRIR CORVANE");
  EXPECT_TRUE(w->enabled[Control::open_button]);
  EXPECT_EQ(core->count("save_settings"), 0);
}

// Authentication succeeds with "novo" and the install then fails; the error text contains the old
// token, the new token and the password, and all three are masked.
TEST_F(LauncherTest, AFailureAfterSignInKeepsTheNewSessionAndMasksBothTokens) {
  core->on_load = [] { return Settings{"", "user@example.com", "velho", std::nullopt}; };
  core->on_authenticate = [](const std::string&, const std::string&, const std::string&) {
    return std::string("novo");
  };
  core->on_install = [](const Product&, const ProgressCallback&) -> std::filesystem::path {
    throw LauncherError("Falhou com velho e novo e pw.");
  };
  start_idle();
  type("user@example.com", "pw");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(launcher->last_error(), "Falhou com [oculto] e [oculto] e [oculto].");
  // The failure comes after sign-in, so the new token and the connected session are kept even
  // though no bot launched.
  EXPECT_EQ(launcher->token(), "novo");
  EXPECT_EQ(w->session, "Sessão conectada · user@example.com");
  EXPECT_EQ(w->session_tone, Tone::green);
  EXPECT_EQ(core->count("launch_bot"), 0);
}

TEST_F(LauncherTest, ThePasswordFieldIsEmptiedAndDisabledAgainWhileTheOpenGoesOn) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  open_and_hold_install(gate);
  // The install is still held by the gate, so only events posted before it, such as the sign-in
  // result, are handled here.
  w->run_pending_timers();  // handles "authenticated"; the install still waits in the core

  EXPECT_EQ(w->session, "Sessão conectada · user@example.com");
  EXPECT_TRUE(launcher->busy());
  EXPECT_EQ(w->password, "");
  ASSERT_FALSE(w->password_enabled_when_set.empty());
  EXPECT_EQ(w->password_enabled_when_set.back(), "on");  // emptied while enabled
  EXPECT_FALSE(w->enabled[Control::password]);           // and disabled again at once
  EXPECT_FALSE(w->enabled[Control::email]);
  EXPECT_EQ(w->open_caption, "AGUARDE...");

  gate->release();
  pump_until_idle();
  EXPECT_TRUE(w->enabled[Control::password]);
}

// A held open guarantees a newer generation exists, so events tagged with the catalog's generation
// are stale.
TEST_F(LauncherTest, TheGenerationRuleDropsEventsOfEarlierOperations) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  const std::int64_t catalog_generation = launcher->generation();
  open_and_hold_install(gate);
  ASSERT_EQ(launcher->generation(), catalog_generation + 1);
  w->run_pending_timers();  // handles what the open worker posted so far
  const std::string status = w->status;

  EventQueue& queue = *launcher->event_queue();
  const ClosedFlag& closed = *launcher->closed_flag();
  _post(queue, closed, catalog_generation, ErrorEvent{"atrasado"});
  _post(queue, closed, catalog_generation, CatalogEvent{{}});
  _post(queue, closed, catalog_generation, LaunchedEvent{"corvane", "Corvane"});
  // An event tagged one generation ahead is dropped too: only an exact match with the current
  // generation is applied.
  _post(queue, closed, launcher->generation() + 1, ErrorEvent{"do futuro"});
  w->run_pending_timers();
  // Dropped events are still taken off the queue, so the queue is empty even though nothing
  // changed on screen.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(w->status, status);
  EXPECT_EQ(launcher->last_error(), "");
  EXPECT_EQ(launcher->products().size(), 2u);
  EXPECT_TRUE(launcher->busy());

  _post(queue, closed, launcher->generation(), ProgressEvent{std::nullopt, "atual"});
  w->run_pending_timers();
  EXPECT_EQ(w->status, "atual");
  gate->release();
  pump_until_idle();
}

// 250 events with at most 100 per run: the first run handles 0 to 99, the second 100 to 199, the
// third the last 50.
TEST_F(LauncherTest, ThePumpHandlesAtMostOneHundredEventsPerRunInOrder) {
  start_idle();
  EventQueue& queue = *launcher->event_queue();
  for (int i = 0; i < 250; ++i) {
    _post(queue, *launcher->closed_flag(), launcher->generation(),
          ProgressEvent{std::nullopt, "m" + std::to_string(i)});
  }
  w->status_history.clear();
  w->scheduled_delays.clear();
  const std::size_t expected_after[] = {100, 200, 250};
  for (std::size_t run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Each run reschedules a single pump timer, so exactly one is pending at a time.
    ASSERT_EQ(w->run_pending_timers(), 1);  // exactly one pump run is ever pending
    ASSERT_EQ(w->status_history.size(), expected_after[run]);
    EXPECT_EQ(queue.size(), 250 - expected_after[run]);
  }
  for (std::size_t i = 0; i < w->status_history.size(); ++i) {
    EXPECT_EQ(w->status_history[i].first, "m" + std::to_string(i));
  }
  // Every run, including the last, schedules the next one at PUMP_INTERVAL.
  EXPECT_EQ(w->scheduled_delays, std::vector<std::chrono::milliseconds>(3, PUMP_INTERVAL));
  ASSERT_EQ(w->timers.size(), 1u);
}

// Integers or reals from 0 to 100 set the bar and stop the animation; values outside that range,
// NaN, booleans and text leave the bar animating, while the message is still shown.
TEST_F(LauncherTest, ProgressCallsFollowThePercentageRules) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  open_and_hold_install(gate);
  constexpr double UNCHANGED = -7;  // a value the bar cannot take from a progress call
  struct Row {
    const char* name;
    std::vector<ProgressValue> values;
    std::string message;
    std::optional<double> bar;  // none: the bar stays as it was (still animated)
  };
  const Row rows[] = {
      {"50 and a message", {std::int64_t{50}, std::string("Baixando...")}, "Baixando...", 50},
      {"100.0 sets the bar full", {100.0, std::string("Pronto")}, "Pronto", 100},
      {"0", {std::int64_t{0}, std::string("Início")}, "Início", 0},
      {"a real inside the range", {99.5, std::string("Quase")}, "Quase", 99.5},
      {"150", {std::int64_t{150}, std::string("Demais")}, "Demais", std::nullopt},
      {"101", {std::int64_t{101}, std::string("Demais")}, "Demais", std::nullopt},
      {"-1", {std::int64_t{-1}, std::string("Negativo")}, "Negativo", std::nullopt},
      {"a boolean", {true, std::string("Booleano")}, "Booleano", std::nullopt},
      {"NaN", {std::numeric_limits<double>::quiet_NaN(), std::string("NaN")}, "NaN", std::nullopt},
      {"a text as percentage", {std::string("50"), std::string("Texto")}, "Texto", std::nullopt},
      {"one value is the message", {std::string("Só a mensagem")}, "Só a mensagem", std::nullopt},
      {"no values", {}, "Preparando bot...", std::nullopt},
      {"an integer message", {std::int64_t{50}, std::int64_t{7}}, "7", 50},
      {"a real message", {std::int64_t{50}, 2.5}, "2.5", 50},
      {"a whole real message", {std::int64_t{50}, 3.0}, "3.0", 50},
      {"a boolean message", {std::int64_t{50}, false}, "False", 50},
      {"a number as the only value", {std::int64_t{50}}, "50", std::nullopt},
      {"values beyond the second are ignored",
       {std::int64_t{20}, std::string("a"), std::string("b")},
       "a",
       20},
  };
  // Built for the current generation, so its events pass the generation filter while the open is
  // held.
  const ProgressCallback progress =
      _progress_callback(launcher->event_queue(), launcher->closed_flag(), launcher->generation());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets both fields so that a bar left untouched by the call can be told apart from
    // one that was set.
    w->animating = true;
    w->progress = UNCHANGED;
    progress(row.values);
    w->run_pending_timers();
    EXPECT_EQ(w->status, row.message);
    EXPECT_EQ(w->status_tone, Tone::gold);
    if (row.bar) {
      EXPECT_FALSE(w->animating);
      EXPECT_EQ(w->progress, *row.bar);
    } else {
      EXPECT_TRUE(w->animating);
      EXPECT_EQ(w->progress, UNCHANGED);
    }
  }
  gate->release();
  pump_until_idle();
}

// When the busy state ends, focus goes to the password if a non-blank e-mail is present, otherwise
// to the e-mail.
TEST_F(LauncherTest, LeavingTheBusyStateFocusesTheFieldToTypeInNext) {
  struct Row {
    const char* name;
    std::string saved_email;
    Field after_load;
  };
  const Row rows[] = {
      {"nothing saved", "", Field::email},
      {"a saved e-mail", "user@example.com", Field::password},
      {"only white space", "  \t", Field::email},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core = std::make_shared<TestCore>();
    w = std::make_shared<FakeWindow>();
    const auto gate = std::make_shared<Gate>();
    core->on_fetch = [gate] {
      gate->pass();
      return two_products();
    };
    const std::string saved = row.saved_email;
    core->on_load = [saved] { return Settings{"", saved, "", std::nullopt}; };
    start();
    ASSERT_TRUE(gate->wait_entered());
    EXPECT_EQ(w->focused, std::nullopt);  // nothing to type in while the list loads
    gate->release();
    pump_until_idle();
    EXPECT_EQ(w->focused, row.after_load);
    // Closes the row's launcher before the next row builds a fresh one, so nothing from this row
    // runs on.
    launcher->close_launcher();
  }

  // A failed sign-in leaves the e-mail as typed: the password is what to type again.
  core = std::make_shared<TestCore>();
  w = std::make_shared<FakeWindow>();
  core->on_authenticate = [](const std::string&, const std::string&,
                             const std::string&) -> std::string {
    throw LauncherError("E-mail ou senha incorretos.");
  };
  start_idle();
  // Cleared so the check that follows sees only the focus set when the failed sign-in ends.
  w->focused.reset();
  type("user@example.com", "errada");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(w->status, "E-mail ou senha incorretos.");
  EXPECT_EQ(w->focused, Field::password);
}

// The gate keeps the open running; clear_local_session must leave the core, the fields and the
// status untouched while busy.
TEST_F(LauncherTest, ClearingTheSessionWhileBusyDoesNothing) {
  const auto gate = std::make_shared<Gate>();
  core->on_load = [] { return Settings{"", "user@example.com", "tok", std::nullopt}; };
  start_idle();
  open_and_hold_install(gate);
  w->run_pending_timers();
  const std::string status = w->status;
  w->email = "user@example.com";
  launcher->clear_local_session();
  EXPECT_EQ(core->count("clear_session"), 0);
  EXPECT_EQ(w->email, "user@example.com");
  EXPECT_EQ(w->status, status);
  gate->release();
  pump_until_idle();
  // The held open still completes and stores its own new token.
  EXPECT_EQ(launcher->token(), "token-novo");
}

// Clearing resets the session and fields but starts no worker, so the generation, the product list
// and the saved server's selection at index 1 all stay.
TEST_F(LauncherTest, ClearingTheSessionForgetsItButKeepsTheListAndTheGeneration) {
  core->on_load = [] { return Settings{"duskmoor", "user@example.com", "tok", std::nullopt}; };
  start_idle();
  w->password = "digitada";
  const std::int64_t generation = launcher->generation();
  launcher->clear_local_session();
  EXPECT_EQ(core->count("clear_session"), 1);
  EXPECT_EQ(launcher->token(), "");
  EXPECT_EQ(launcher->session_email(), "");
  EXPECT_EQ(w->email, "");
  EXPECT_EQ(w->password, "");
  EXPECT_FALSE(w->remember);
  EXPECT_EQ(w->session, "Entre com sua conta Kestrun.");
  EXPECT_EQ(w->session_tone, Tone::muted);
  EXPECT_EQ(w->status, "Sessão local removida. Os bots abertos continuam funcionando.");
  EXPECT_EQ(w->status_tone, Tone::muted);
  EXPECT_EQ(w->focused, Field::email);
  EXPECT_EQ(launcher->generation(), generation);
  EXPECT_EQ(launcher->products().size(), 2u);
  EXPECT_EQ(w->selected, 1);
}

// When the core's clear throws, its message is shown and the token, e-mail and remember box keep
// their earlier values.
TEST_F(LauncherTest, AFailingClearShowsItsErrorAndClearsNothing) {
  core->on_load = [] { return Settings{"", "user@example.com", "tok", std::nullopt}; };
  core->on_clear = [] { throw LauncherError("Não foi possível remover a sessão."); };
  start_idle();
  launcher->clear_local_session();
  EXPECT_EQ(w->status, "Não foi possível remover a sessão.");
  EXPECT_EQ(w->status_tone, Tone::red);
  EXPECT_EQ(launcher->token(), "tok");
  EXPECT_EQ(w->email, "user@example.com");
  EXPECT_TRUE(w->remember);
}

// After the close, report_progress inside the core throws Cancelled; the install records that and
// rethrows it so the worker stops before launch_bot.
TEST_F(LauncherTest, ClosingDuringAnInstallCancelsSilently) {
  const auto gate = std::make_shared<Gate>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  start_idle();
  core->on_install = [gate, cancelled](const Product& product, const ProgressCallback& progress) {
    gate->pass();
    try {
      report_progress(progress, 60, "Baixando...");
    } catch (const Cancelled&) {
      *cancelled = true;
      throw;
    }
    return std::filesystem::path("bots") / product.id() / "bot.exe";
  };
  type("user@example.com", "pw");
  launcher->open_selected();
  ASSERT_TRUE(gate->wait_entered());
  // Handles what was posted before the close, so the count taken next is the baseline for what
  // follows.
  w->run_pending_timers();
  const std::size_t shown = w->status_history.size();

  launcher->close_launcher();
  EXPECT_TRUE(launcher->closed());
  EXPECT_TRUE(w->destroyed);
  EXPECT_TRUE(w->timers.empty());
  EXPECT_FALSE(w->animating);
  EXPECT_EQ(launcher->token(), "");
  ASSERT_FALSE(CLOSED_WINDOWS.empty());
  // The closed launcher is recorded in CLOSED_WINDOWS, the global list of closed windows.
  EXPECT_EQ(CLOSED_WINDOWS.back(), launcher);

  gate->release();
  // Once every worker has let go of the core, the cancelled install has finished, so the checks
  // below see its final effects.
  ASSERT_TRUE(workers_ended());
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(core->count("launch_bot"), 0);
  EXPECT_EQ(launcher->event_queue()->size(), 0u);
  // Nothing the cancelled worker did after the close reached the window.
  EXPECT_EQ(w->status_history.size(), shown);
  EXPECT_EQ(launcher->last_error(), "");
}

// authenticate returns only after the close, so its token must be neither saved nor shown.
TEST_F(LauncherTest, ClosingDuringSignInNeitherShowsNorSavesTheNewToken) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  core->on_authenticate = [gate](const std::string&, const std::string&, const std::string&) {
    gate->pass();
    return std::string("token-tardio");
  };
  type("user@example.com", "pw");
  launcher->open_selected();
  ASSERT_TRUE(gate->wait_entered());
  launcher->close_launcher();
  gate->release();
  ASSERT_TRUE(workers_ended());
  EXPECT_EQ(core->count("save_settings"), 0);
  EXPECT_EQ(launcher->token(), "");
  EXPECT_EQ(w->session, "Entre com sua conta Kestrun.");
  EXPECT_EQ(launcher->event_queue()->size(), 0u);
}

// The progress callback is taken before the close so it can be called afterwards to check that it
// refuses.
TEST_F(LauncherTest, AClosedWindowDropsEventsAndIgnoresItsControls) {
  start_idle();
  w->password = "pw";
  const ProgressCallback progress =
      _progress_callback(launcher->event_queue(), launcher->closed_flag(), launcher->generation());
  launcher->close_launcher();
  // The second close is a no-op, which the single CLOSED_WINDOWS entry confirms.
  launcher->close_launcher();  // a second close does nothing
  EXPECT_EQ(std::count(CLOSED_WINDOWS.begin(), CLOSED_WINDOWS.end(), launcher), 1);
  EXPECT_EQ(w->password, "");

  // Posting to a closed window discards the event instead of queueing it.
  _post(*launcher->event_queue(), *launcher->closed_flag(), launcher->generation(),
        ErrorEvent{"tarde"});
  EXPECT_EQ(launcher->event_queue()->size(), 0u);
  // A worker reporting progress after the close gets Cancelled thrown back at it, which ends its
  // operation.
  EXPECT_THROW(progress(std::vector<ProgressValue>{std::int64_t{5}, std::string("x")}), Cancelled);
  EXPECT_EQ(launcher->event_queue()->size(), 0u);

  // A pump run that starts after the close schedules no further timer.
  launcher->_drain_events();  // a run already under way when the window closed
  EXPECT_TRUE(w->timers.empty());
  launcher->reload_catalog();
  launcher->open_selected();
  launcher->clear_local_session();
  // The one fetch_catalog is construction's; the three calls above started nothing.
  EXPECT_EQ(core->count("fetch_catalog"), 1);
  EXPECT_EQ(core->count("authenticate"), 0);
  EXPECT_EQ(core->count("clear_session"), 0);
  EXPECT_EQ(core->count("save_settings"), 0);
}

// The account page opens through the window even while an open holds the launcher busy.
TEST_F(LauncherTest, TheAccountButtonOpensTheAccountPageEvenWhileBusy) {
  const auto gate = std::make_shared<Gate>();
  start_idle();
  open_and_hold_install(gate);
  launcher->open_account();
  EXPECT_EQ(w->opened_urls, std::vector<std::string>{kestrun_unified::ACCOUNT_URL});
  gate->release();
  pump_until_idle();
}

// A long product id makes the worker name exceed 15 bytes, while a two-letter id makes it exactly
// 15 bytes.
TEST_F(LauncherTest, TheOpenWorkerNameKeepsWhatFitsInFifteenBytes) {
  core->on_fetch = [] {
    return std::vector<Product>{test_product("duskmoor-sazonal", "Duskmoor Sazonal"),
                                test_product("ab", "AB")};
  };
  start_idle();
  type("user@example.com", "pw");
  launcher->open_selected();
  pump_until_idle();
  EXPECT_EQ(core->last("authenticate").thread_name,
            open_thread_name("kestrun-open-duskmoor-sazonal"));
  // The first 15 bytes match on both platforms, since Windows keeps the whole name and Linux keeps
  // just those bytes.
  EXPECT_EQ(core->last("authenticate").thread_name.substr(0, 15), "kestrun-open-du");
  w->selected = 1;
  launcher->open_selected();
  pump_until_idle();
  // Exactly 15 bytes, so no platform shortens this name.
  EXPECT_EQ(core->last("authenticate").thread_name, "kestrun-open-ab");
}

}  // namespace
}  // namespace unified_launcher
