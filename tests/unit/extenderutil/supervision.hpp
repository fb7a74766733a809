#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "extenderutil/connect.hpp"
#include "extenderutil/ha_registry.hpp"
#include "logging/logging.hpp"
#include "scripted.hpp"

namespace supervisortest {

// A supervisor on a private io context, driven in virtual time by this thread alone: between
// two steps of the clock everything runs until nothing is left to do.
class Sim {
 public:
  Sim() = default;
  ~Sim() {
    // The registry outlives the test; take out what this one filed.
    for (const auto& c : factory->made) extenderutil::DeleteAppId(c->id);
  }

  void StartPlain() {
    extenderutil::StartSupervisor({nullptr, 0s, factory, "extender-service"},
                                  {io.get_executor(), clock});
  }
  void StartHA(const std::string& protocol, std::chrono::seconds refresh) {
    extenderutil::StartSupervisor({resolver, refresh, factory, protocol},
                                  {io.get_executor(), clock});
  }

  // Moves the clock forward by d, waking each sleeper at its own deadline.
  void RunFor(std::chrono::seconds d) {
    TimePoint end = clock->Now() + d;
    Settle();
    for (auto next = clock->NextDeadline(); next && *next <= end; next = clock->NextDeadline()) {
      clock->AdvanceTo(*next);
      Settle();
    }
    clock->AdvanceTo(end);
    Settle();
  }

  // Seconds since the start of the simulation.
  long At(TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
  }
  std::vector<long> At(const std::vector<TimePoint>& ts) const {
    std::vector<long> out;
    for (auto t : ts) out.push_back(At(t));
    return out;
  }

  // Declared before the io context so that the coroutines it destroys can still reach it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(TimePoint{} + 1000h);
  const TimePoint start = clock->start;
  asio::io_context io;
  std::shared_ptr<ScriptedFactory> factory =
      std::make_shared<ScriptedFactory>(*clock, io.get_executor());
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>(*clock);

 private:
  void Settle() {
    io.restart();
    io.poll();
  }
};

// A simulation with the diagnostic log, at DEBUG level, captured for the whole test.
class Supervision : public testing::Test {
 protected:
  void SetUp() override {
    logging::SetShouldWeLogToStdout(true);
    logging::SetLoggingLevel("DEBUG");
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    Log();
    logging::SetLoggingLevel("INFO");
  }

  // The log so far; the capture ends with the first call.
  const std::string& Log() {
    if (!log_) log_ = testing::internal::GetCapturedStderr();
    return *log_;
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  // A line at `level` that ends with `text` (at DEBUG level the source location comes between).
  bool LoggedAt(const std::string& level, const std::string& text) {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[" + level + "] ") != std::string::npos && line.ends_with(text)) return true;
    }
    return false;
  }

  Sim sim;

 private:
  std::optional<std::string> log_;
};

}  // namespace supervisortest
