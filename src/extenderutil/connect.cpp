/*
 * Runs one supervisor coroutine per service. The supervisor keeps a table of connection instances
 * keyed by identifier, starts each on its own task and restarts it on the back-off that
 * clientInstance keeps. With an HA resolver, the table follows the resolver's answer, refreshed
 * each CookieRefreshInterval, and each retry is first verified with the resolver. Without one, a
 * single instance "1" is kept, and a fatal error is logged once it is given up. The loop waits for
 * whichever comes first: the earliest retry, the next resolution or an instance end signalled
 * through an unbuffered channel.
 */
#include "extenderutil/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

#include "extenderutil/client_instance.hpp"
#include "extenderutil/ha_registry.hpp"
#include "extenderutil/status_reporter.hpp"
#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"

namespace extenderutil {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Carries no value: an ended instance only wakes its supervisor, which rereads every state.
using endChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::chrono::seconds kIdleWait = std::chrono::hours(1);
// A mismatching identifier brings the next resolution this close, so its replacement is picked up
// soon.
constexpr std::chrono::seconds kResolveAfterMismatch{5};

// One connection lifetime of an instance; the end is handed over without a buffer, so the
// task waits while its supervisor is busy.
asio::awaitable<void> runInstance(std::shared_ptr<clientInstance> instance,
                                  std::shared_ptr<endChannel> ends, std::shared_ptr<Clock> clock) {
  errors::Error err = co_await instance->conn->Run();
  instance->finish(err, clock->Now());
  // The send's error code is taken as a tuple and dropped, so a failed send does not throw out of
  // the detached task.
  co_await ends->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

// The supervisor task of one service. Its table is touched by its own coroutine only.
class supervisor {
 public:
  supervisor(ClientConnectParameters params, SupervisorRuntime runtime)
      : params_(std::move(params)),
        runtime_(std::move(runtime)),
        ends_(std::make_shared<endChannel>(runtime_.Executor, 0)) {}

  asio::awaitable<void> clientConnectionHandler();

 private:
  void start(const std::shared_ptr<clientInstance>& instance);
  // The earliest next attempt, at most an hour away; instances past their last retry are
  // given up on the way.
  TimePoint retryDeadline();
  asio::awaitable<void> retryDueInstances();
  asio::awaitable<void> resolveInstances();

  Clock& clock() { return *runtime_.Clock; }

  ClientConnectParameters params_;
  SupervisorRuntime runtime_;
  std::shared_ptr<endChannel> ends_;
  std::map<std::string, std::shared_ptr<clientInstance>> instances_;
  // None means: due one refresh interval after the last resolution.
  std::optional<TimePoint> resolveDeadline_;
};

asio::awaitable<void> supervisor::clientConnectionHandler() {
  startStatusReporting(runtime_.Executor, runtime_.Clock);

  TimePoint lastResolution = clock().Now();
  if (params_.Resolver) {
    // The first resolution is due at once; with a resolver, instances are only ever made from its
    // answer.
    resolveDeadline_ = lastResolution;
  } else {
    auto instance = newClientInstance(*params_.Factory, "1", std::nullopt);
    instances_.emplace(instance->serviceIdentifier, instance);
    start(instance);
  }

  for (;;) {
    if (!resolveDeadline_) {
      resolveDeadline_ =
          Later(lastResolution, params_.Resolver ? params_.CookieRefreshInterval : kIdleWait);
    }
    TimePoint retryAt = retryDeadline();
    if (!params_.Resolver && instances_.empty()) {
      logging::Fatalf("All client connections disconnected from Morvane server");
    }

    // A retry and a resolution due at the same time go to the retry; the resolution follows on the
    // next round.
    bool retryFirst = retryAt <= *resolveDeadline_;
    auto woke = co_await (clock().SleepUntil(retryFirst ? retryAt : *resolveDeadline_) ||
                          ends_->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) continue;  // the ended instance's next retry now lies ahead

    if (retryFirst) {
      co_await retryDueInstances();
    } else {
      lastResolution = clock().Now();
      // Without a resolver this branch only moves lastResolution on, as resolveInstances returns
      // at once.
      co_await resolveInstances();
      // Cleared so the next round takes a fresh deadline from the new lastResolution.
      resolveDeadline_.reset();
    }
  }
}

void supervisor::start(const std::shared_ptr<clientInstance>& instance) {
  // Marked before the task is spawned, so the supervisor never sees a due retry for an instance
  // that is about to run.
  instance->markRunning();
  // The task runs on the runtime's executor rather than the supervisor's strand, which is why the
  // instance guards its state with a mutex and ends go through a concurrent channel.
  asio::co_spawn(runtime_.Executor, runInstance(instance, ends_, runtime_.Clock), asio::detached);
}

TimePoint supervisor::retryDeadline() {
  TimePoint deadline = Later(clock().Now(), kIdleWait);
  for (auto it = instances_.begin(); it != instances_.end();) {
    clientInstance& instance = *it->second;
    // The count is read first: an instance that ends in between shows a due retry, which
    // retryDueInstances skips by its count.
    unsigned count = instance.errorCount();
    if (count > maxRetries) {
      logging::Errorf("Connection to Morvane server '%s' has permanently failed after %d retries",
                      textfmt::Clip(instance.serviceIdentifier), count - 1);
      instance.conn->Fail();
      it = instances_.erase(it);
      continue;
    }
    TimePoint next = instance.getNextRetry();
    if (next != TimePoint{} && next < deadline) deadline = next;
    ++it;
  }
  return deadline;
}

asio::awaitable<void> supervisor::retryDueInstances() {
  TimePoint now = clock().Now();
  for (auto it = instances_.begin(); it != instances_.end();) {
    // The shared pointer is copied so that the instance, and id, which refers into it, stay alive
    // after the entry is erased below.
    auto instance = it->second;
    const std::string& id = instance->serviceIdentifier;
    // A timer may fire exactly at the deadline, so "due" includes now.
    TimePoint next = instance->getNextRetry();
    if (next == TimePoint{} || now < next || instance->errorCount() > maxRetries) {
      ++it;
      continue;
    }
    if (params_.Resolver) {
      auto [cookie, err] =
          co_await params_.Resolver->VerifyHAInstance(id, instance->conn->GetSessionCookie());
      if (err.Is(haresolver::ErrMismatchingAppID())) {
        logging::Errorf("Connection '%s' could not be verified: %v", textfmt::Clip(id), err);
        // A mismatch drops the instance for good: it leaves the table and the registry, and its
        // connection is given up.
        it = instances_.erase(it);
        DeleteAppId(id);
        instance->conn->Fail();
        resolveDeadline_ = now + kResolveAfterMismatch;
        continue;
      }
      if (err) {
        logging::Errorf("Failed to verify connection '%s': %v", textfmt::Clip(id), err);
        // Any other verification error counts as a failure, which pushes the next attempt down the
        // back-off and can lead to the instance being given up.
        instance->countFailure(clock().Now());
        ++it;
        continue;
      }
      // The verified cookie goes on the connection before it is started again, and it is filed for
      // the status reporter.
      instance->conn->SetSessionCookie(cookie);
      StoreAppId(*instance, params_.Protocol, cookie);
    }
    metrics::Process().CountReconnect(params_.Protocol);
    start(instance);
    ++it;
  }
}

asio::awaitable<void> supervisor::resolveInstances() {
  if (!params_.Resolver) co_return;
  auto [answer, err] = co_await params_.Resolver->ResolveHAInstances();
  if (err) co_return;  // the resolver has logged it; the instances stay as they are

  for (auto it = instances_.begin(); it != instances_.end();) {
    auto& [id, instance] = *it;
    // Instances still in the answer keep running and only take the new cookie; those missing from
    // it are given up and removed from the registry.
    if (auto found = answer.find(id); found != answer.end()) {
      instance->conn->SetSessionCookie(found->second);
      StoreAppId(*instance, params_.Protocol, found->second);
      ++it;
      continue;
    }
    logging::Infof("Deleting connection '%s'", textfmt::Clip(id));
    instance->conn->Fail();
    DeleteAppId(id);
    it = instances_.erase(it);
  }
  // Identifiers new in the answer each get a fresh instance, started at once and filed with its
  // cookie.
  for (const auto& [id, cookie] : answer) {
    if (instances_.contains(id)) continue;
    auto instance = newClientInstance(*params_.Factory, id, cookie);
    instances_.emplace(id, instance);
    start(instance);
    StoreAppId(*instance, params_.Protocol, cookie);
  }
}

asio::awaitable<void> clientConnectionHandler(ClientConnectParameters params,
                                              SupervisorRuntime runtime) {
  // The supervisor lives in this coroutine's frame, so it lasts as long as its loop runs.
  supervisor s(std::move(params), std::move(runtime));
  co_await s.clientConnectionHandler();
}

}  // namespace

void StartSupervisor(ClientConnectParameters params, SupervisorRuntime runtime) {
  // The strand keeps the supervisor's own steps in sequence, even on a multi-threaded executor.
  auto strand = asio::make_strand(runtime.Executor);
  asio::co_spawn(strand, clientConnectionHandler(std::move(params), std::move(runtime)),
                 asio::detached);
}

void Connect(const std::vector<ClientConnectParameters>& list) {
  for (const auto& params : list) {
    StartSupervisor(params, SupervisorRuntime{net::Io().get_executor(), SteadyClock()});
  }
}

}  // namespace extenderutil
