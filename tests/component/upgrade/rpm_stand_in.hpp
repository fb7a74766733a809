#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_tree.hpp"

// A script named rpm in a directory of its own, at the head of PATH while it lives (or the whole
// of PATH, so that no other rpm is found): the real tool cannot be made to hang, to warn or to
// attack its input on demand. Its files live beside it.
class RpmStandIn {
 public:
  enum class Path { First, Only };

  explicit RpmStandIn(Path path = Path::First) {
    std::filesystem::create_directories(bin_);
    if (const char* saved = std::getenv("PATH")) saved_ = saved;
    std::string value = path == Path::Only ? bin_.string() : bin_.string() + ":" + saved_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~RpmStandIn() { ::setenv("PATH", saved_.c_str(), 1); }
  RpmStandIn(const RpmStandIn&) = delete;
  RpmStandIn& operator=(const RpmStandIn&) = delete;

  // The script's body, run by /bin/sh with rpm's arguments.
  void Script(const std::string& body) {
    std::filesystem::path script = bin_ / "rpm";
    WriteWholeFile(script, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
  }

  std::filesystem::path operator/(const std::string& name) const { return tree_ / name; }

 private:
  TempTree tree_;
  std::filesystem::path bin_ = tree_ / "bin";
  std::string saved_;
};
