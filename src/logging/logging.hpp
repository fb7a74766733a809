#pragma once

#include <span>
#include <string>
#include <string_view>

#include "logging/context.hpp"
#include "textfmt/textfmt.hpp"

// The diagnostic log. A call with only a text prints it as it stands; a call with more
// arguments fills the text as a format. Nothing is formatted when the level test fails.
namespace logging {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Where a log call is. Not std::source_location: clang 14 cannot provide it with libstdc++ 12,
// and the fuzz build uses clang.
struct CallSite {
  const char* file;
  unsigned int lineNumber;
  const char* file_name() const { return file; }
  unsigned int line() const { return lineNumber; }
};

// The first argument of every log call: the text and where the call is.
struct Located {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Located(const S& text, const char* file = __builtin_FILE(), unsigned int line = __builtin_LINE())
      : text(text), where{file, line} {}
  std::string_view text;
  CallSite where;
};

// ZET_LOG_LEVEL: exactly "DEBUG", "INFO", "WARNING" or "ERROR", anything else gives INFO.
Level LevelFromEnvironment(const char* value);
// ZET_TRACE: 0 to 10, anything else gives 0.
int TraceFromEnvironment(const char* value);

void SetLoggingLevel(std::string_view name);
void SetServiceName(std::string name);
Level GetLevel();

// The echo switch: while it is on, every line also goes to standard error. On from the start.
bool GetShouldWeLogToStdout();
void SetShouldWeLogToStdout(bool on);

namespace detail {
enum class Tag { Debug, Info, Warning, Error, Fatal, Trace };
bool Passes(Level level);
bool TracePasses(int n);
void Emit(Tag tag, int trace, const Context* ctx, const Located& text, bool formatted,
          std::span<const textfmt::Arg> args);
[[noreturn]] void Exit();

template <class... A>
void Log(Tag tag, int trace, const Context* ctx, const Located& text, const A&... args) {
  std::array<textfmt::Arg, sizeof...(A)> list{textfmt::MakeArg(args)...};
  Emit(tag, trace, ctx, text, sizeof...(A) > 0, list);
}
}  // namespace detail

template <class... A>
void Debugf(Located text, const A&... args) {
  if (detail::Passes(Level::Debug)) detail::Log(detail::Tag::Debug, 0, nullptr, text, args...);
}
template <class... A>
void Infof(Located text, const A&... args) {
  if (detail::Passes(Level::Info)) detail::Log(detail::Tag::Info, 0, nullptr, text, args...);
}
template <class... A>
void Warningf(Located text, const A&... args) {
  if (detail::Passes(Level::Warning)) detail::Log(detail::Tag::Warning, 0, nullptr, text, args...);
}
template <class... A>
void Errorf(Located text, const A&... args) {
  detail::Log(detail::Tag::Error, 0, nullptr, text, args...);
}
// Logs with the tag FATAL and ends the process with status 1.
template <class... A>
[[noreturn]] void Fatalf(Located text, const A&... args) {
  detail::Log(detail::Tag::Fatal, 0, nullptr, text, args...);
  detail::Exit();
}
// Logs when the trace level is at least `level`; the tag is the number.
template <class... A>
void ZETTrace(int level, Located text, const A&... args) {
  if (detail::TracePasses(level)) detail::Log(detail::Tag::Trace, level, nullptr, text, args...);
}

// The request-context forms: the context's debug text goes in front of DEBUG and ERROR lines.
template <class... A>
void Debugf(const Context& ctx, Located text, const A&... args) {
  if (detail::Passes(Level::Debug)) detail::Log(detail::Tag::Debug, 0, &ctx, text, args...);
}
template <class... A>
void Infof(const Context& ctx, Located text, const A&... args) {
  if (detail::Passes(Level::Info)) detail::Log(detail::Tag::Info, 0, &ctx, text, args...);
}
template <class... A>
void Warningf(const Context& ctx, Located text, const A&... args) {
  if (detail::Passes(Level::Warning)) detail::Log(detail::Tag::Warning, 0, &ctx, text, args...);
}
template <class... A>
void Errorf(const Context& ctx, Located text, const A&... args) {
  detail::Log(detail::Tag::Error, 0, &ctx, text, args...);
}

}  // namespace logging
