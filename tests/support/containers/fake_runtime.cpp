// A stand-in for the container runtime executable. Each call appends its arguments (separated by
// \x1f) to <plan>/calls and the descriptors it inherited beyond the standard three to
// <plan>/fds, then answers from the plan directory named by FAKE_RUNTIME_PLAN. The answer of the
// n-th call of a command (its first argument, or "network-<second>") comes from
// <command>.<n>.<part> when that exists, else <command>.<part>, for the parts "out", "err",
// "status" (exit status) and "sleep" (seconds to wait first, with a child that waits too and
// whose pid goes to <command>.pid). A start's environment file is copied to <plan>/envfile, with
// its access mode in <plan>/envfile.mode, as the runtime would read it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string plan;

bool readPart(const std::string& command, int n, const std::string& part, std::string& into) {
  for (const std::string& name : {command + "." + std::to_string(n) + "." + part, command + "." + part}) {
    std::ifstream in(plan + "/" + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    into = text.str();
    return true;
  }
  return false;
}

void append(const std::string& file, const std::string& line) {
  int fd = ::open((plan + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string inheritedDescriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
    list += std::string(list.empty() ? "" : " ") + e->d_name;
  }
  ::closedir(dir);
  return list;
}

// The how-many-th call of `command` this is.
int countCall(const std::string& command) {
  int fd = ::open((plan + "/" + command + ".count").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  ::flock(fd, LOCK_EX);
  char buffer[32] = {};
  (void)!::read(fd, buffer, sizeof buffer - 1);
  int n = std::atoi(buffer) + 1;
  std::string text = std::to_string(n);
  (void)!::pwrite(fd, text.data(), text.size(), 0);
  ::close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_RUNTIME_PLAN");
  if (!dir) {
    std::fprintf(stderr, "FAKE_RUNTIME_PLAN is not set\n");
    return 2;
  }
  plan = dir;
  std::string fds = inheritedDescriptors() + "\n";
  std::string call;
  for (int i = 1; i < argc; ++i) call += std::string(i > 1 ? "\x1f" : "") + argv[i];
  append("fds", fds);
  append("calls", call + "\n");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--env-file") continue;
    std::ifstream in(argv[i + 1], std::ios::binary);
    std::ofstream(plan + "/envfile", std::ios::binary | std::ios::trunc) << in.rdbuf();
    struct stat st;
    if (::stat(argv[i + 1], &st) == 0) {
      std::ofstream mode(plan + "/envfile.mode");
      mode << std::oct << (st.st_mode & 07777);
    }
  }
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "network" && argc > 2) command += std::string("-") + argv[2];
  int n = countCall(command);

  std::string text;
  if (readPart(command, n, "sleep", text)) {
    unsigned seconds = static_cast<unsigned>(std::atoi(text.c_str()));
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(seconds);
      std::_Exit(0);
    }
    append(command + ".pid", std::to_string(child) + "\n");
    ::sleep(seconds);
  }
  if (readPart(command, n, "out", text)) std::fwrite(text.data(), 1, text.size(), stdout);
  if (readPart(command, n, "err", text)) std::fwrite(text.data(), 1, text.size(), stderr);
  if (readPart(command, n, "status", text)) return std::atoi(text.c_str());
  return 0;
}
