#include "unified_launcher/events.h"

#include <utility>

namespace unified_launcher {

std::string_view event_name(const Event& event) {
  struct Name {
    std::string_view operator()(const CatalogEvent&) const { return "catalog"; }
    std::string_view operator()(const AuthenticatedEvent&) const { return "authenticated"; }
    std::string_view operator()(const ProgressEvent&) const { return "progress"; }
    std::string_view operator()(const LaunchedEvent&) const { return "launched"; }
    std::string_view operator()(const ErrorEvent&) const { return "error"; }
  };
  return std::visit(Name{}, event.values);
}

void EventQueue::put(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::optional<Event> EventQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) {
    return std::nullopt;
  }
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void _post(EventQueue& event_queue, const ClosedFlag& closed, std::int64_t generation,
           EventValues values) {
  // Testing and then putting without a common lock is enough: an event put just after the
  // flag was set is never taken, because the pump no longer runs.
  if (closed.is_set()) {
    return;
  }
  event_queue.put(Event{generation, std::move(values)});
}

}  // namespace unified_launcher
