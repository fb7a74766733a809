#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace carrier {

// Where environment files are made; it must exist.
inline constexpr const char* kEnvFileDirectory = "/opt/morvane/tmp";

// Removes the environment files left in `directory` by launches cut short (the process killed or
// ended mid-launch); they hold the kiosk password, credentials and the agent's private key.
// Only for the start, before any launch. Blocking.
void RemoveStaleEnvFiles(const std::string& directory = kEnvFileDirectory);

// A container's environment file: a new file of the owner's only, removed when this goes.
// Blocking.
class EnvFile {
 public:
  // Creates ".envfile-<random>" in `directory`, never reusing an existing file.
  static errors::Result<std::unique_ptr<EnvFile>> Create(const std::string& directory = kEnvFileDirectory);
  ~EnvFile();
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;

  const std::string& Path() const { return path_; }
  errors::Error Write(std::string_view text);

 private:
  EnvFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace carrier
