/*
 * Runs a private rsyslogd for tests. The constructor makes a temporary directory with a config
 * that listens on loopback UDP and TCP ports and writes each raw message as a line to
 * received.log. Start spawns the daemon with its output going to a file in that directory, then
 * waits until a probe datagram shows up in received.log. Freeze pauses or resumes the daemon with
 * signals, and Stop ends it with a bounded wait before killing it. Received and Lines read the
 * file back, and the destructor stops the daemon and removes the directory.
 */
#include "rsyslog_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_peers.hpp"

namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be read gives empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port that is free now; rsyslogd binds it a moment later.
int FreePort(int type) {
  // Binding to port 0 lets the kernel choose a port, which is read back before the socket closes
  // at the end of scope.
  testsupport::Fd fd(::socket(AF_INET, type, 0));
  sockaddr_in a = testsupport::Loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return testsupport::BoundPort(fd.get());
}

// A TCP connect that succeeds shows the imtcp input is accepting.
bool Connects(int port) {
  testsupport::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = testsupport::Loopback(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void SendDatagram(int port, const std::string& text) {
  testsupport::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = testsupport::Loopback(port);
  ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

RsyslogDaemon::RsyslogDaemon() {
  char pattern[] = "/tmp/morvane-rsyslogd-XXXXXX";
  // mkdtemp replaces the XXXXXX in the pattern and creates the directory; work holds rsyslogd's
  // working files.
  dir_ = ::mkdtemp(pattern);
  std::filesystem::create_directory(dir_ + "/work");
  udpPort_ = FreePort(SOCK_DGRAM);
  tcpPort_ = FreePort(SOCK_STREAM);
  // The raw template writes each message as received plus a newline, so Received can match on text
  // the test sent.
  std::ofstream(dir_ + "/rsyslog.conf")
      << "global(workDirectory=\"" << dir_ << "/work\" maxMessageSize=\"1m\")\n"
      << "module(load=\"imudp\")\n"
      << "module(load=\"imtcp\")\n"
      << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udpPort_ << "\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcpPort_ << "\")\n"
      << "*.* action(type=\"omfile\" file=\"" << dir_ << "/received.log\" template=\"raw\")\n";
}

RsyslogDaemon::~RsyslogDaemon() {
  Stop();
  std::filesystem::remove_all(dir_);
}

testing::AssertionResult RsyslogDaemon::Start() {
  std::string conf = dir_ + "/rsyslog.conf";
  std::string pidfile = dir_ + "/rsyslogd.pid";
  std::string log = dir_ + "/rsyslogd.out";
  // -n keeps rsyslogd in the foreground, so pid_ is the daemon itself and waitpid can see it exit.
  const char* argv[] = {"rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout and stderr both go to rsyslogd.out, which the failure messages quote.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Uses /usr/sbin/rsyslogd when present, since that directory may not be on PATH, and otherwise
  // searches PATH.
  std::string exe = std::filesystem::exists("/usr/sbin/rsyslogd") ? "/usr/sbin/rsyslogd" : "rsyslogd";
  // posix_spawnp returns an error number rather than setting errno, which is why rc goes to
  // strerror.
  int rc = ::posix_spawnp(&pid_, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return testing::AssertionFailure() << "cannot start rsyslogd: " << std::strerror(rc);
  }
  return WaitUntilListening();
}

testing::AssertionResult RsyslogDaemon::WaitUntilListening() {
  // Each wait uses a new probe text, so a probe left in the file from an earlier start cannot
  // satisfy it.
  std::string probe = "<14>rsyslogd-ready-" + std::to_string(++probes_);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool tcp = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // If the daemon has exited, for example on a bad config, the wait fails at once and shows its
    // output.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return testing::AssertionFailure() << "rsyslogd exited: " << ReadFile(dir_ + "/rsyslogd.out");
    }
    // TCP is tried until it accepts once and then stays true. Only after that are UDP probes sent,
    // one per round, until one appears in the file.
    tcp = tcp || Connects(tcpPort_);
    if (tcp) {
      SendDatagram(udpPort_, probe);
      if (!Received(probe).empty()) return testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(50ms);
  }
  return testing::AssertionFailure() << "rsyslogd is not listening: " << ReadFile(dir_ + "/rsyslogd.out");
}

void RsyslogDaemon::Freeze(bool frozen) {
  // SIGSTOP holds the daemon so that messages wait unread until SIGCONT; this does nothing when no
  // daemon runs.
  if (pid_ >= 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

// SIGCONT comes first so a frozen daemon can act on SIGTERM; after 20s the daemon is killed and
// reaped.
void RsyslogDaemon::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

// Rereads the whole file on each call and returns the matching lines in file order.
std::vector<std::string> RsyslogDaemon::Received(std::string_view marker) const {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(dir_ + "/received.log"));
  for (std::string line; std::getline(text, line);) {
    if (line.find(marker) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Returns as soon as count lines match, or whatever has matched after 30s, so the caller must
// check the size.
std::vector<std::string> RsyslogDaemon::Lines(std::string_view marker, size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto lines = Received(marker);
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(20ms);
  }
}
