/*
 * Both methods hold the same mutex throughout, so no other thread can come between the emptiness
 * check and the removal.
 */
#include "window/event_queue.h"

namespace drisk::window {

void EventQueue::push(Event event) {
    MutexLock lk(mu_);
    events_.push_back(std::move(event));
}

std::optional<Event> EventQueue::try_pop() {
    MutexLock lk(mu_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace drisk::window
