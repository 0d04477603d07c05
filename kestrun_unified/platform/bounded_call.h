// A call that the caller waits for only so long: for system calls that take no time-out of
// their own (WinHttpGetProxyForUrl runs proxy discovery and the configuration script under
// WinHTTP's own time-outs, whatever the request's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kestrun_unified::platform {

// Runs `work` on a thread of its own and waits at most `limit` for it; its result, or nullopt
// when it returned nullopt, threw, or had not finished within `limit`. An unfinished call is
// abandoned: its thread runs on to its end, detached, and its result is dropped, so `work`
// must own everything it uses (copies, handles of its own). Throws std::system_error when no
// thread can be started. Any thread.
template <typename Result>
std::optional<Result> call_bounded(std::function<std::optional<Result>()> work,
                                   std::chrono::milliseconds limit) {
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
  };
  const auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)] {
    std::optional<Result> result;
    try {
      result = work();
    } catch (...) {
      // A failed call gives no result, like one that gave nothing.
    }
    const std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->finished.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  if (!state->finished.wait_for(lock, limit, [&] { return state->done; })) {
    return std::nullopt;
  }
  return std::move(state->result);
}

}  // namespace kestrun_unified::platform
