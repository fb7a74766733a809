/*
 * Starts a program as a child process with stdin read from /dev/null and both stdout and stderr
 * written to a freshly truncated log file. Returns the child's pid, or -1 if either file cannot be
 * opened.
 */
#include "logged_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace benchsupport {

pid_t StartLoggedChild(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Both descriptors are opened close-on-exec, so after execve the child keeps only the dup2
  // copies on 0, 1 and 2.
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The child is killed if this process dies. execve does no PATH search, and a failed exec
    // exits with 127.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(in);
  return pid;
}

}  // namespace benchsupport
