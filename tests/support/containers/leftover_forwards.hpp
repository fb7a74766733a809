#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/containers/podman_host.hpp"
#include "support/process/run_process.hpp"

// Host-port forwards that the runtime's network tool left behind for containers that are gone.
// They come from a container removed from outside the mount namespace it was started in (a run
// under with-private-opt that was cut short, its containers removed later): the runtime cannot
// enter the container's network namespace then and skips the forwards' teardown. The leftover
// rule sits before the rule of any later container that publishes the same port and sends the
// connection to the gone container's address, which fails with "No route to host" after the
// neighbour lookup gives up.
namespace testcontainers {

namespace leftoverdetail {

// A rule line of `iptables -S` as arguments, double-quoted ones joined and unquoted.
inline std::vector<std::string> RuleWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

inline std::string WordAfter(const std::vector<std::string>& words, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) return words[i + 1];
  }
  return "";
}

inline testsupport::ProcessResult Iptables(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/iptables", "-t", "nat"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv, testsupport::EnvironmentWithout({}), std::chrono::seconds(30));
}

}  // namespace leftoverdetail

// Removes the host-port forwards whose containers are all gone; the ports they held, ascending.
// Leaves everything alone when the rules or the containers cannot be listed.
inline std::vector<int> RemoveLeftoverForwards() {
  namespace d = leftoverdetail;
  auto rules = d::Iptables({"-S"});
  if (rules.status != 0) return {};
  // Listed after the rules, so that a container whose forward is already there is listed too.
  auto listed = Podman({"ps", "-a", "--no-trunc", "--format", "{{.ID}}"});
  if (listed.status != 0) return {};
  std::set<std::string> known;
  std::istringstream ids(listed.out);
  for (std::string id; std::getline(ids, id);) known.insert(id);

  // Per published port: whether some container that still exists has a forward for it.
  std::map<std::string, bool> held;
  std::vector<std::vector<std::string>> forwardRules;
  std::istringstream lines(rules.out);
  for (std::string line; std::getline(lines, line);) {
    auto words = d::RuleWords(line);
    if (words.size() < 2 || words[0] != "-A" || words[1].rfind("NETAVARK-", 0) != 0) continue;
    std::string port = d::WordAfter(words, "--dport");
    if (port.empty()) continue;
    forwardRules.push_back(words);
    if (words[1] != "NETAVARK-HOSTPORT-DNAT") continue;
    std::string comment = d::WordAfter(words, "--comment");
    auto at = comment.rfind(" id: ");
    bool alive = at == std::string::npos || known.count(comment.substr(at + 5)) > 0;
    held[port] = held[port] || alive;
  }
  std::vector<int> removed;
  for (const auto& [port, alive] : held) {
    if (alive) continue;
    for (const auto& words : forwardRules) {
      if (d::WordAfter(words, "--dport") != port) continue;
      std::vector<std::string> args{"-D"};
      args.insert(args.end(), words.begin() + 1, words.end());
      d::Iptables(args);
    }
    removed.push_back(std::stoi(port));
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace testcontainers
