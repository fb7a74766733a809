// Loaded with LD_PRELOAD: MORVANE_TIME_SCALE=N makes the monotonic clocks of the process run N
// times faster than real time, from the moment it starts. Waits measured against them (timerfd,
// nanosleep, condition variables) shrink by the same factor, so a program that waits a minute
// of its own time waits 60/N real seconds and sees a minute pass. The wall clock stays true, so
// certificates and log stamps are unaffected.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t scale = 1;
std::int64_t origin = 0;  // real CLOCK_MONOTONIC at load, in ns; warped time starts equal

template <class F>
F* Next(const char* name) {
  return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

std::int64_t ToNanos(const timespec& t) { return t.tv_sec * kNanos + t.tv_nsec; }

timespec FromNanos(std::int64_t n) { return {static_cast<time_t>(n / kNanos), static_cast<long>(n % kNanos)}; }

bool Warped(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
         clock == CLOCK_BOOTTIME;
}

// A duration of the program's time as real time; what is not zero stays so.
timespec Shorter(const timespec& d) {
  std::int64_t n = ToNanos(d);
  return FromNanos(n > 0 ? (n + scale - 1) / scale : n);
}

// A point of the program's time on the real clock.
timespec RealPoint(const timespec& t) { return FromNanos(origin + (ToNanos(t) - origin) / scale); }

// What a sleep interrupted with `error` has left, in the program's time.
void Longer(int error, timespec* rem) {
  if (error == EINTR && rem) *rem = FromNanos(ToNanos(*rem) * scale);
}

__attribute__((constructor)) void Load() {
  const char* text = std::getenv("MORVANE_TIME_SCALE");
  long n = text ? std::strtol(text, nullptr, 10) : 1;
  scale = n > 1 ? n : 1;
  timespec now{};
  Next<int(clockid_t, timespec*)>("clock_gettime")(CLOCK_MONOTONIC, &now);
  origin = ToNanos(now);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* t) {
  static auto real = Next<int(clockid_t, timespec*)>("clock_gettime");
  int r = real(clock, t);
  if (r == 0 && Warped(clock) && scale > 1) *t = FromNanos(origin + (ToNanos(*t) - origin) * scale);
  return r;
}

// Asio's one timer descriptor counts monotonic time (it has no other timers here).
int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  static auto real = Next<int(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  if (scale == 1 || !value) return real(fd, flags, value, old);
  itimerspec v = *value;
  v.it_interval = Shorter(v.it_interval);
  if (v.it_value.tv_sec != 0 || v.it_value.tv_nsec != 0) {
    v.it_value = (flags & TFD_TIMER_ABSTIME) ? RealPoint(v.it_value) : Shorter(v.it_value);
  }
  return real(fd, flags, &v, old);
}

int nanosleep(const timespec* d, timespec* rem) {
  static auto real = Next<int(const timespec*, timespec*)>("nanosleep");
  if (scale == 1 || !d) return real(d, rem);
  timespec shorter = Shorter(*d);
  int r = real(&shorter, rem);
  Longer(r == 0 ? 0 : errno, rem);
  return r;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* t, timespec* rem) {
  static auto real = Next<int(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  if (scale == 1 || !t || !Warped(clock)) return real(clock, flags, t, rem);
  bool absolute = flags & TIMER_ABSTIME;
  timespec v = absolute ? RealPoint(*t) : Shorter(*t);
  int r = real(clock, flags, &v, rem);
  if (!absolute) Longer(r, rem);
  return r;
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const timespec* at) {
  static auto real = Next<int(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>("pthread_cond_clockwait");
  if (scale == 1 || !Warped(clock)) return real(cond, mutex, clock, at);
  timespec v = RealPoint(*at);
  return real(cond, mutex, clock, &v);
}

}  // extern "C"
