/*
 * Limits concurrent name-server lookups with a count of free slots and a queue of waiters, all
 * touched only on one strand. Acquire takes a free slot at once or queues a waiter whose timer
 * runs to its deadline; Release hands its slot straight to the oldest waiter by marking it granted
 * and cancelling its timer, or returns it to the count. A waiter that times out removes itself
 * from the queue.
 */
#include "resolver/lookup_slots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace resolver {

namespace asio = boost::asio;

// Everything below runs on the strand.
struct LookupSlots::State {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& strand) : timer(strand) {}
    asio::steady_timer timer;  // runs to the deadline; a hand-over cancels it
    bool granted = false;
  };

  // All slots start free.
  State(const asio::any_io_executor& ex, std::size_t count) : strand(asio::make_strand(ex)), free(count) {}

  asio::any_io_executor strand;
  std::size_t free;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

LookupSlots::LookupSlots(const asio::any_io_executor& ex, std::size_t count)
    : state_(std::make_shared<State>(ex, count)) {}

asio::awaitable<bool> LookupSlots::Acquire(clock::time_point deadline) {
  auto onStrand = [](std::shared_ptr<State> state, clock::time_point deadline) -> asio::awaitable<bool> {
    // A free slot is taken without queueing.
    if (state->free > 0) {
      --state->free;
      co_return true;
    }
    auto waiter = std::make_shared<State::Waiter>(state->strand);
    waiter->timer.expires_at(deadline);
    state->waiters.push_back(waiter);
    // The wait ends at the deadline or when Release cancels the timer; as_tuple keeps the cancel
    // from throwing.
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Granted even when the deadline passed in the same moment: the slot is ours now.
    if (waiter->granted) co_return true;
    // A waiter that gave up leaves the queue, so no later Release hands it a slot.
    std::erase(state->waiters, waiter);
    co_return false;
  };
  return asio::co_spawn(state_->strand, onStrand(state_, deadline), asio::use_awaitable);
}

// The work is posted to the strand, so Release may be called from any thread.
void LookupSlots::Release() {
  asio::post(state_->strand, [state = state_] {
    // Nobody is waiting, so the slot goes back to the count.
    if (state->waiters.empty()) {
      ++state->free;
      return;
    }
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    // The slot passes straight to the waiter and free is left unchanged, so a newcomer cannot take
    // it first.
    next->granted = true;
    next->timer.cancel();
  });
}

}  // namespace resolver
