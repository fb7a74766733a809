/*
 * Keeps the process-wide log settings in one record behind a shared mutex. The record is filled
 * from the environment when the program loads and changed by the setters. Emit copies the settings
 * under a shared lock and builds one line: the tag, the call site in some cases, the context's
 * debug text for DEBUG and ERROR lines, then the text. It writes the line to standard error while
 * echo is on, and to the sink when one is set. ExitProcess gives the sink a short time to drain,
 * flushes, and ends the process without running destructors.
 */
#include "logging/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "logging/sink.hpp"
#include "logging/stderr_log.hpp"

namespace logging {
namespace {

struct Settings {
  std::shared_mutex m;
  // Any value other than the four names gives Info.
  Level level = LevelFromEnvironment(std::getenv("ZET_LOG_LEVEL"));
  int trace = TraceFromEnvironment(std::getenv("ZET_TRACE"));
  std::string service;
  bool echo = true;
  std::shared_ptr<Sink> sink;
};

Settings& settings() {
  // Never destroyed: io threads and syslog set-up threads may still log while the process exits.
  static Settings& s = *new Settings;
  return s;
}

// The environment is read when the program is loaded, before the entry point runs.
const bool loaded = (settings(), true);

std::string_view BaseName(std::string_view path) {
  // For example, "src/a/b.cpp" gives "b.cpp".
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Trace lines reach the sink at Debug level, and Fatal lines at Error level.
Level SinkLevel(detail::Tag tag) {
  switch (tag) {
    case detail::Tag::Debug:
    case detail::Tag::Trace: return Level::Debug;
    case detail::Tag::Info: return Level::Info;
    case detail::Tag::Warning: return Level::Warning;
    case detail::Tag::Error:
    case detail::Tag::Fatal: break;
  }
  return Level::Error;
}

}  // namespace

Level LevelFromEnvironment(const char* value) {
  // The match is exact and case-sensitive, so "debug" gives Info.
  std::string_view v = value ? value : "";
  if (v == "DEBUG") return Level::Debug;
  if (v == "WARNING") return Level::Warning;
  if (v == "ERROR") return Level::Error;
  return Level::Info;
}

int TraceFromEnvironment(const char* value) {
  std::string_view v = value ? value : "";
  // More than two characters gives 0, so "010" gives 0. A value of "11" passes here but gives 0 at
  // the range test below.
  if (v.empty() || v.size() > 2) return 0;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 10 ? n : 0;
}

void SetLoggingLevel(std::string_view name) {
  Level level;
  if (name == "DEBUG" || name == "INFO" || name == "WARNING" || name == "ERROR") {
    // A valid name goes through the same parser. Any other name falls back to the environment
    // variable, not to the current level.
    level = LevelFromEnvironment(std::string(name).c_str());
  } else {
    level = LevelFromEnvironment(std::getenv("ZET_LOG_LEVEL"));
  }
  std::unique_lock lock(settings().m);
  settings().level = level;
}

void SetServiceName(std::string name) {
  std::unique_lock lock(settings().m);
  settings().service = std::move(name);
}

Level GetLevel() {
  std::shared_lock lock(settings().m);
  return settings().level;
}

bool GetShouldWeLogToStdout() {
  std::shared_lock lock(settings().m);
  return settings().echo;
}

void SetShouldWeLogToStdout(bool on) {
  std::unique_lock lock(settings().m);
  settings().echo = on;
}

void SetSink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(settings().m);
  settings().sink = std::move(sink);
}

namespace detail {

// Errorf and Fatalf never call this, so their lines are written at every level.
bool Passes(Level level) { return level >= GetLevel(); }

bool TracePasses(int n) {
  std::shared_lock lock(settings().m);
  return settings().trace >= n;
}

void Emit(Tag tag, int trace, const Context* ctx, const Located& text, bool formatted,
          std::span<const textfmt::Arg> args) {
  (void)loaded;
  std::string service;
  Level level;
  bool echo;
  std::shared_ptr<Sink> sink;
  {
    // The settings are copied so that the writes below happen without the lock held.
    std::shared_lock lock(settings().m);
    level = settings().level;
    echo = settings().echo;
    sink = settings().sink;
    // Only a sink names the service.
    if (sink) service = settings().service;
  }

  std::string line;
  // Most lines fit: one allocation instead of one per growth.
  line.reserve(text.text.size() + 128);
  line += "[";
  switch (tag) {
    case Tag::Debug: line += "DEBUG"; break;
    case Tag::Info: line += "INFO"; break;
    case Tag::Warning: line += "WARNING"; break;
    case Tag::Error: line += "ERROR"; break;
    case Tag::Fatal: line += "FATAL"; break;
    case Tag::Trace: line += std::to_string(trace); break;
  }
  line += "] ";
  // The call site is shown at Debug level, and for trace lines of exactly level 3.
  if (level == Level::Debug || (tag == Tag::Trace && trace == 3)) {
    line.append(BaseName(text.where.file_name())).append(":").append(std::to_string(text.where.line())).append(" ");
  }

  std::string prefixed;
  std::string_view body = text.text;
  // Only DEBUG and ERROR lines from the context forms get the prefix, and only when the debug text
  // is not empty.
  if (ctx && ctx->Data() && (tag == Tag::Debug || tag == Tag::Error)) {
    if (std::string debug = ctx->Data()->Debug(); !debug.empty()) {
      prefixed = "[" + debug + "] " + std::string(body);
      body = prefixed;
    }
  }
  // A call with no arguments writes the text as it stands, without formatting.
  if (formatted) {
    line += textfmt::Format(body, args);
  } else {
    line += body;
  }
  line += '\n';

  if (echo) WriteStderr(line);
  if (sink) sink->Write(SinkLevel(tag), service, line);
}

void Exit() { ExitProcess(1); }

}  // namespace detail

void ExitProcess(int status) {
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(settings().m);
    sink = settings().sink;
  }
  // This waits at most 2 seconds for queued lines.
  if (sink) sink->Drain(std::chrono::seconds(2));
  std::cout.flush();
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors.
  std::_Exit(status);
}
}  // namespace logging
