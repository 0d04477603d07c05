// A core for the window's tests: each operation's behaviour is a replaceable function, every
// call is recorded with the thread it ran on, and a Gate lets a test hold an operation inside
// the core until it releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/platform/thread_name.h"
#include "unified_launcher/core_contract.h"

namespace unified_launcher::testing {

// Builds a Product through its Product::Unchecked constructor. Only the id, the name and the
// description vary. Every product gets the same first address and executable name "bot.exe", a
// second address formed from the id plus ".json", and nullopt for the last argument.
inline Product test_product(const std::string& id, const std::string& name,
                            const std::string& description = "Descrição de teste") {
  return Product(Product::Unchecked{}, id, name, description, "https://kestrun.example/kestrun",
                 "https://kestrun.example/" + id + ".json", "bot.exe", std::nullopt);
}

// The default catalog of TestCore::on_fetch: two products in a fixed order, "corvane" first. Tests
// that expect the first entry to be selected rely on that order.
inline std::vector<Product> two_products() {
  return {test_product("corvane", "Corvane", "Servidor Corvane"),
          test_product("duskmoor", "Duskmoor", "Servidor Duskmoor")};
}

// Waits until `predicate` holds or `timeout` has passed; returns whether it holds.
inline bool wait_until(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The deadline is taken once, before the first check. So even a zero timeout evaluates
  // `predicate` at least once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // The time is checked only after a failed predicate. After the deadline passes, the predicate
    // is evaluated once more before the function returns false.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Polls every 2 ms rather than waiting on a signal, so any state that a predicate can read
    // works without a condition variable.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds a thread inside a core operation: `pass` blocks until `release`. `entered` tells the
// test that a thread is waiting. Released on destruction, so no worker stays blocked.
class Gate {
 public:
  // Releasing in the destructor wakes any thread still parked in pass(), so a test that fails
  // before calling release() does not leave a worker blocked forever.
  ~Gate() { release(); }

  // Called from inside a core operation on the worker thread. It marks the gate as entered and
  // wakes wait_entered(), then blocks until release().
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    // Notifies before waiting, so a test thread blocked in wait_entered() sees `entered_` while
    // this thread is still held.
    changed_.notify_all();
    // The predicate form guards against spurious wakeups. Once `released_` is set it is never
    // cleared, so every later pass() returns at once.
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    // Gives up after 10 seconds and returns false, so an operation that never reaches the gate
    // fails the test instead of hanging it. `entered_` also stays true after the first pass().
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // One-way: there is no way to close the gate again, so a Gate holds back only the passes made
    // before its release.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class TestCore final : public Core {
 public:
  // One recorded call: the operation's name, the name of the thread it ran on, and its arguments
  // rendered as strings in parameter order.
  struct Call {
    std::string operation;
    std::string thread_name;
    std::vector<std::string> arguments;
  };

  // Each on_* member is the behaviour of one Core operation. A test replaces it before use, for
  // example to throw, to return other data, or to call Gate::pass() and hold the worker.
  std::function<Settings()> on_load = [] { return Settings{}; };
  std::function<std::vector<Product>()> on_fetch = [] { return two_products(); };
  std::function<std::string(const std::string&, const std::string&, const std::string&)>
      on_authenticate = [](const std::string&, const std::string&, const std::string&) {
        return std::string("token-novo");
      };
  std::function<void()> on_save = [] {};
  // The default returns a relative path from the product id, so a test can tell which product was
  // installed. For example, id "corvane" gives bots/corvane/bot.exe.
  std::function<std::filesystem::path(const Product&, const ProgressCallback&)> on_install =
      [](const Product& product, const ProgressCallback&) {
        return std::filesystem::path("bots") / product.id() / "bot.exe";
      };
  std::function<std::int64_t()> on_launch = [] { return 4242; };
  std::function<void()> on_clear = [] {};

  Settings load_settings() override {
    // The call is recorded before the behaviour runs, so a call that throws, or is held at a Gate,
    // is already visible in calls().
    record("load_settings", {});
    return on_load();
  }
  std::vector<Product> fetch_catalog() override {
    record("fetch_catalog", {});
    return on_fetch();
  }
  std::string authenticate(const std::string& email, const std::string& password,
                           const std::string& token) override {
    record("authenticate", {email, password, token});
    return on_authenticate(email, password, token);
  }
  void save_settings(const std::string& email, const std::string& token,
                     const std::string& product_id, bool remember) override {
    // The boolean is recorded as the text "true" or "false", so last("save_settings").arguments[3]
    // can be compared with a string.
    record("save_settings", {email, token, product_id, remember ? "true" : "false"});
    on_save();
  }
  std::filesystem::path ensure_installed(const Product& product,
                                         const ProgressCallback& progress) override {
    // Only the product id is recorded. The progress callback is passed on to on_install, which can
    // report progress through it.
    record("ensure_installed", {product.id()});
    return on_install(product, progress);
  }
  std::int64_t launch_bot(const Product& product, const std::filesystem::path& executable,
                          const std::string& token) override {
    // The executable is recorded through path::string(), in the form that ensure_installed
    // returned, together with the token.
    record("launch_bot", {product.id(), executable.string(), token});
    return on_launch();
  }
  void clear_session() override {
    record("clear_session", {});
    on_clear();
  }

  // Returns a copy taken under the lock, so the caller can inspect it while workers keep
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Call& call : calls_) {
      names.push_back(call.operation);
    }
    return names;
  }
  int count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Call& call : calls_) {
      // Counts exact name matches. For example, two fetch_catalog calls and one load_settings call
      // give count("fetch_catalog") == 2.
      n += call.operation == operation ? 1 : 0;
    }
    return n;
  }
  Call last(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    // Searches from the newest call backwards, so the most recent call of that operation wins.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->operation == operation) {
        return *it;
      }
    }
    // With no such call, returns a default Call whose operation is empty and whose vectors are
    // empty.
    return {};
  }

 private:
  void record(std::string operation, std::vector<std::string> arguments) {
    std::lock_guard lock(mutex_);
    // The thread name is read on the calling thread, which is the thread that ran the operation.
    // Tests use it to check which thread each operation ran on.
    calls_.push_back(Call{std::move(operation), kestrun_unified::platform::current_thread_name(),
                          std::move(arguments)});
  }

  // Mutable so that the const queries can lock it. It guards `calls_` only, not the on_* members.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace unified_launcher::testing
