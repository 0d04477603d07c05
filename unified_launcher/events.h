// Events from the background operations to the window, the queue that carries them and the
// closed flag. Workers post; only the UI thread takes (the event pump, launcher.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "unified_launcher/core_contract.h"

namespace unified_launcher {

// "catalog": the product sequence that fetch_catalog returned.
struct CatalogEvent {
  std::vector<Product> products;
};

// "authenticated": the e-mail and the token that authenticate returned.
struct AuthenticatedEvent {
  std::string email;
  std::string token;
};

// "progress": the percentage as the core gave it (or none) and the message as text. The
// pump decides whether the percentage moves the bar.
struct ProgressEvent {
  std::optional<ProgressValue> percentage;
  std::string message;
};

// "launched": the product's id and name.
struct LaunchedEvent {
  std::string id;
  std::string name;
};

// "error": the public error text of the failure.
struct ErrorEvent {
  std::string text;
};

using EventValues =
    std::variant<CatalogEvent, AuthenticatedEvent, ProgressEvent, LaunchedEvent, ErrorEvent>;

// One event: the generation of the operation that posted it, and its values; the kind of the
// values is the event's name.
struct Event {
  std::int64_t generation = 0;
  EventValues values;
};

// "catalog", "authenticated", "progress", "launched" or "error".
std::string_view event_name(const Event& event);

// Thread-safe, first in first out, unbounded.
class EventQueue {
 public:
  void put(Event event);
  // The oldest event, or none when the queue is empty. Never waits.
  std::optional<Event> try_take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
};

// Thread-safe and one-shot: once set it stays set.
class ClosedFlag {
 public:
  void set() { set_.store(true, std::memory_order_release); }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// Puts (generation, values) into `event_queue` unless `closed` is set; then the event is
// dropped. Any thread; never blocks for longer than the queue's lock.
void _post(EventQueue& event_queue, const ClosedFlag& closed, std::int64_t generation,
           EventValues values);

}  // namespace unified_launcher
