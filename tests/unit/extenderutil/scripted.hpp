/*
 * Test doubles for the supervisor that run in the virtual time of a ManualClock. The factory
 * builds each ScriptedConnection from a copy of its identifier's script and keeps every connection
 * it makes. A test can then look up, oldest first, when each was attempted, whether it failed, its
 * cookie and its status texts. The resolver hands out queued resolution and verification answers
 * and records when each was asked for. Tests fill in scripts and answers before starting a
 * supervisor.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extenderutil/client_connection.hpp"
#include "haresolver/resolver.hpp"
#include "manual_clock.hpp"

namespace supervisortest {

using haresolver::Cookie;
using namespace std::chrono_literals;

// What one Run of a scripted connection does: refused, or up for a while and then ended.
struct Outcome {
  // Empty means refused; otherwise this is how long the connection stays up before it ends
  // normally.
  std::optional<std::chrono::seconds> up;
};
inline const Outcome kRefused{};
inline Outcome Up(std::chrono::seconds d) { return Outcome{d}; }

// A service connection that follows its script; once the script is used up it is refused.
class ScriptedConnection final : public extenderutil::ClientConnection {
 public:
  ScriptedConnection(ManualClock& clock, asio::any_io_executor ex, std::string id,
                     std::optional<Cookie> cookie, std::deque<Outcome> script, bool echo)
      : id(std::move(id)),
        cookie(std::move(cookie)),
        script_(std::move(script)),
        echo_(echo),
        clock_(clock),
        closed_(ex, 1) {}

  const std::string id;
  std::optional<Cookie> cookie;
  std::vector<TimePoint> attempts;
  std::vector<std::string> statusTexts;
  bool failed = false;

  // Each call records its time and consumes one script entry. Past the end of the script, or once
  // failed, it returns a refusal at once.
  asio::awaitable<errors::Error> Run() override {
    using namespace asio::experimental::awaitable_operators;
    attempts.push_back(clock_.Now());
    // For death tests, whose only report is what the child writes.
    if (echo_)
      std::fprintf(stderr, "attempt %zu at %lds\n", attempts.size(), clock_.SecondsSinceStart());
    Outcome next = kRefused;
    if (!script_.empty()) {
      next = script_.front();
      script_.pop_front();
    }
    if (!next.up || failed) co_return errors::New("connection refused");
    // Whichever finishes first, the sleep on the manual clock or a Fail signal, ends the wait and
    // cancels the other. Either way the run counts as a normal end.
    co_await (clock_.SleepUntil(clock_.Now() + *next.up) ||
              closed_.async_receive(asio::as_tuple(asio::use_awaitable)));
    co_return errors::Error{};
  }

  void Fail() override {
    failed = true;
    // The channel holds one signal, so Fail takes effect even when no Run is waiting. A later Run
    // never reaches that signal, because failed refuses the Run first.
    closed_.try_send(boost::system::error_code{});
  }

  asio::awaitable<void> StatusUpdate(std::string text) override {
    statusTexts.push_back(std::move(text));
    co_return;
  }

  std::optional<Cookie> GetSessionCookie() override { return cookie; }
  void SetSessionCookie(std::optional<Cookie> c) override { cookie = std::move(c); }

 private:
  std::deque<Outcome> script_;
  bool echo_;
  ManualClock& clock_;
  asio::experimental::channel<void(boost::system::error_code)> closed_;
};

class ScriptedFactory final : public extenderutil::ClientConnectionFactory {
 public:
  ScriptedFactory(ManualClock& clock, asio::any_io_executor ex)
      : clock_(clock), ex_(std::move(ex)) {}

  // The script of each new connection, by identifier.
  std::map<std::string, std::deque<Outcome>> scripts;
  bool echoAttempts = false;
  std::vector<std::shared_ptr<ScriptedConnection>> made;

  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(
      const std::string& id, std::optional<Cookie> cookie) override {
    // scripts[id] copies the script, so each new connection for an identifier starts the script
    // from the beginning. An identifier without a script gets an empty one and is always refused.
    made.push_back(std::make_shared<ScriptedConnection>(clock_, ex_, id, std::move(cookie),
                                                        scripts[id], echoAttempts));
    return made.back();
  }

  // The connections made for one identifier, oldest first.
  std::vector<std::shared_ptr<ScriptedConnection>> For(const std::string& id) const {
    std::vector<std::shared_ptr<ScriptedConnection>> out;
    for (const auto& c : made) {
      if (c->id == id) out.push_back(c);
    }
    return out;
  }

 private:
  ManualClock& clock_;
  asio::any_io_executor ex_;
};

class ScriptedResolver final : public haresolver::Resolver {
 public:
  explicit ScriptedResolver(ManualClock& clock) : clock_(clock) {}

  // Answers in turn; the last one keeps being given.
  std::deque<errors::Result<haresolver::Instances>> answers;
  // Verification answers per identifier in turn; without one the cookie is confirmed as it is.
  std::map<std::string, std::deque<errors::Result<std::optional<Cookie>>>> verifications;
  std::vector<TimePoint> resolutions;
  std::vector<std::pair<std::string, TimePoint>> verified;

  asio::awaitable<errors::Result<haresolver::Instances>> ResolveHAInstances() override {
    resolutions.push_back(clock_.Now());
    // Needs at least one queued answer. The last answer is kept and repeated for every later
    // resolution.
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return answer;
  }

  asio::awaitable<errors::Result<std::optional<Cookie>>> VerifyHAInstance(
      std::string appId, std::optional<Cookie> cookie) override {
    // Recorded before the answer is chosen, so a verification that fails is still listed.
    verified.emplace_back(appId, clock_.Now());
    auto& queue = verifications[appId];
    if (queue.empty()) co_return errors::Result<std::optional<Cookie>>{cookie, {}};
    auto answer = queue.front();
    queue.pop_front();
    co_return answer;
  }

 private:
  ManualClock& clock_;
};

}  // namespace supervisortest
