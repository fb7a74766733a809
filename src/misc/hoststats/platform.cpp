/*
 * Identifies the Linux distribution from os-release text: ID becomes the name, VERSION_ID the
 * version, and the family comes from a fixed table looked up by ID and, failing that, by each word
 * of ID_LIKE. ReadPlatform only chooses the file; ParseOsRelease does all the parsing, so it can
 * be given any text.
 */
#include "misc/hoststats/platform.hpp"

#include <utility>

#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"

namespace misc {
namespace {

// Matched exactly and case-sensitively against whole IDs.
constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
    {"debian", "debian"},      {"ubuntu", "debian"},       {"linuxmint", "debian"},  {"raspbian", "debian"},
    {"kali", "debian"},        {"pop", "debian"},          {"devuan", "debian"},     {"cumulus-linux", "debian"},
    {"rhel", "rhel"},          {"centos", "rhel"},         {"rocky", "rhel"},        {"almalinux", "rhel"},
    {"ol", "rhel"},            {"oracle", "rhel"},         {"scientific", "rhel"},   {"amzn", "rhel"},
    {"cloudlinux", "rhel"},    {"xenserver", "rhel"},      {"fedora", "fedora"},     {"suse", "suse"},
    {"opensuse", "suse"},      {"opensuse-leap", "suse"},  {"opensuse-tumbleweed", "suse"},
    {"sles", "suse"},          {"sled", "suse"},           {"arch", "arch"},         {"archlinux", "arch"},
    {"manjaro", "arch"},       {"alpine", "alpine"},       {"gentoo", "gentoo"},     {"slackware", "slackware"},
    {"coreos", "coreos"},      {"solus", "solus"},
};

std::string_view FamilyOf(std::string_view id) {
  for (const auto& [name, family] : kFamilies) {
    if (name == id) return family;
  }
  return {};
}

// os-release values may be quoted; inside double quotes a backslash escapes the next character.
std::string Unquote(std::string_view value) {
  // Values shorter than two characters, unquoted values, and values whose last character differs
  // from the first are returned unchanged.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
    return std::string(value);
  }
  char quote = value.front();
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it kept, so a backslash-quote pair yields a
    // quote; single quotes take everything literally, and a backslash just before the closing
    // quote stays.
    if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

Platform ParseOsRelease(std::string_view text) {
  Platform platform;
  std::string like;
  for (std::string_view line : SplitAll(text, '\n')) {
    line = TrimSpace(line);
    auto eq = line.find('=');
    // Blank lines, comments and lines without '=' are skipped; nothing around '=' is trimmed, so
    // "ID = x" does not set the name.
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = Unquote(line.substr(eq + 1));
    // A key repeated later overwrites the earlier value.
    if (key == "ID") {
      platform.name = value;
    } else if (key == "ID_LIKE") {
      like = value;
    } else if (key == "VERSION_ID") {
      platform.version = value;
    }
  }
  // ID wins; otherwise the ID_LIKE words are tried in order, e.g. ID=neon with ID_LIKE="ubuntu
  // debian" gets debian from ubuntu.
  platform.family = FamilyOf(platform.name);
  for (std::string_view word : SplitAll(like, ' ')) {
    if (!platform.family.empty()) break;
    platform.family = FamilyOf(word);
  }
  return platform;
}

Platform ReadPlatform(const std::filesystem::path& root) {
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    // The first file that can be read is used even when it sets nothing; the second is tried only
    // when the first cannot be read.
    if (auto [text, err] = ReadTextFile(root / file); !err) return ParseOsRelease(text);
  }
  return {};
}

}  // namespace misc
