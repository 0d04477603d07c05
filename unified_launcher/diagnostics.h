// The two diagnostic modes: the smoke check (the hidden real window against the inert core)
// and the TLS self-test (one verified request to the service origin). Each returns its
// report only when every check passed; any failure throws.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestrun_unified/common/json.h"

namespace unified_launcher {

class Launcher;
class LauncherView;

// Creates the missing folders above `path`, then writes `report` in the written form,
// replacing any file there. Not atomic; failures are not caught.
void _write_report(const std::filesystem::path& path, const kestrun_unified::json::Object& report);

// Runs the TLS self-test, writes its report to `path` and returns it.
kestrun_unified::json::Object tls_self_test(const std::filesystem::path& path);

// How long one step of the smoke check may take, and the failure when it takes longer.
inline constexpr std::chrono::seconds PUMP_TIMEOUT{3};
inline constexpr std::string_view PUMP_TIMEOUT_TEXT =
    "A interface de teste não concluiu a operação.";

// A check of the smoke check that did not hold. Carries the check's description for the
// developer reading standard error; it is never shown in a window.
class SmokeCheckFailed : public std::exception {
 public:
  explicit SmokeCheckFailed(std::string check) : check_(std::move(check)) {}
  const char* what() const noexcept override { return check_.c_str(); }

 private:
  std::string check_;
};

// Runs `app`'s window by hand until `predicate` holds: while it does not, fails with
// std::runtime_error(PUMP_TIMEOUT_TEXT) once `timeout` has passed on the monotonic clock,
// else processes the pending window events once (due timers included, so the event pump
// runs) and sleeps 10 ms. Then processes the pending idle work once. UI thread.
void _pump_until(Launcher& app, const std::function<bool()>& predicate,
                 std::chrono::duration<double> timeout = PUMP_TIMEOUT);

// Makes the view of a hidden window.
using HiddenViewFactory = std::function<std::unique_ptr<LauncherView>()>;

// The smoke check's fixtures. The error text obeys the rules of a shown text: non-empty,
// trimmed, at most 420 code points, neither "Traceback" nor "KESTRUN_ACCESS_TOKEN" nor the
// password inside.
inline constexpr std::string_view SMOKE_EMAIL = "teste@kestrun.invalid";
inline constexpr std::string_view SMOKE_PASSWORD = "senha-de-teste";
inline constexpr std::string_view SMOKE_ERROR = "Falha de teste: a conta não foi aceita.";

// Drives a hidden window (made by `make_view`) through the scripted session against a
// SmokeCore and returns the report (members in the order of the written report). The
// window is closed before this returns or throws. Throws SmokeCheckFailed when a check does
// not hold, std::runtime_error(PUMP_TIMEOUT_TEXT) when a step does not finish. UI thread.
kestrun_unified::json::Object smoke_check(const HiddenViewFactory& make_view);

// The line that main writes to standard error for a failure that ends a diagnostic mode.
std::string describe_failure(std::string_view program, const std::exception_ptr& failure);

}  // namespace unified_launcher
