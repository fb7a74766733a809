/*
 * Reads process figures from getrusage and /proc files, each call independent, and raises the
 * open-descriptor limit. Readers that cannot open their /proc source return 0.
 */
#include "process_figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace benchsupport {

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  // Joins seconds and microseconds, e.g. 3 s and 250000 us give 3.25.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double NamedThreadsCpuSeconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  long ticks = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not threads.
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "tid (comm) state ..." where comm may hold spaces; utime and stime are fields 14 and 15.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name) continue;
    // Skipping ") " puts the stream at field 3, the state.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Discards fields 3 to 13 so that utime and stime come next.
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  closedir(dir);
  // Fields are in clock ticks; dividing by ticks per second gives seconds.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKiB(const std::string& pid) {
  long pages = 0, resident = 0;
  // The second statm field is resident pages; a failed read leaves it 0.
  std::ifstream("/proc/" + pid + "/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors(const std::string& pid) {
  DIR* dir = opendir(("/proc/" + pid + "/fd").c_str());
  if (!dir) return 0;
  int n = 0;
  while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

int Threads(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoi skips the tab after "Threads:".
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  limit = {wanted, std::max(wanted, limit.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // The failed call overwrote nothing, but rereading gets the current hard limit to fall back
    // to.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Rereads so the caller sees the soft limit actually in force, whichever branch ran.
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace benchsupport
