// What the agent reads from the runtime's answers and writes on its start line.
#include <gtest/gtest.h>

#include "containers/runtime_text.hpp"

namespace {

using containers::ParseDockerVersion;

// ParseDockerVersion keeps the first capitalized "Version:" value after a "Client:" heading and
// after a "Server:" heading, ignoring versions that come before any heading. A client part is
// always followed by a space, even when no server part comes after it.
TEST(DockerVersionTest, ClientAndServerPartsAsTheOutputHasThem) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // In this sample the containerd block under Server also has a Version line; only the Engine's
  // earlier one is kept.
  const std::string docker =
      "Client: Docker Engine - Community\n Version:           24.0.7\n API version:       1.43\n\n"
      "Server: Docker Engine - Community\n Engine:\n  Version:          24.0.7\n  API version:      1.43 (minimum "
      "version 1.12)\n containerd:\n  Version:          1.6.26\n";
  // "Client:\nVersion: 1\n" is 19 bytes, so the last two rows feed 3019 bytes and exactly 2048
  // bytes: output of 2048 bytes is still parsed, and a longer one yields an empty result.
  const Case cases[] = {
      {"both parts, first version of each wins", docker, "Client: 24.0.7 Server: 24.0.7"},
      {"client only ends in a space", "Client:\nVersion: 4.3.1\nAPI Version: 4.3.1\n", "Client: 4.3.1 "},
      {"server only", "Server:\n Version: 20.10\n", "Server: 20.10"},
      {"versions before any part are dropped", "Version: 1\nClient:\nVersion: 2\n", "Client: 2 "},
      {"lower-case version does not count", "Client:\nversion: 9\n", ""},
      {"empty", "", ""},
      {"3000 bytes give nothing", "Client:\nVersion: 1\n" + std::string(3000, ' '), ""},
      {"2048 bytes are still read", "Client:\nVersion: 1\n" + std::string(2048 - 19, ' '), "Client: 1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDockerVersion(c.output), c.want) << c.name;
}

// A reply is accepted only as one even-length run of hexadecimal digits, upper or lower case, with
// at most one line feed after it. Empty output or a lone line feed is reported as no container
// found. Anything else, including a second line or shell text, fails hex decoding.
TEST(ContainerIdTest, OneHexadecimalWordWithAtMostOneLineFeed) {
  struct Case {
    std::string output;
    std::string id;  // empty: an error
    std::string err;
  };
  const Case cases[] = {
      {"6a21dd227c66\n", "6a21dd227c66", ""},
      {"ABCDEF01", "ABCDEF01", ""},
      {"", "", "No container found. Launching new one."},
      {"\n", "", "No container found. Launching new one."},
      {"6a21dd227c66\n\n", "", "invalid hexadecimal byte"},
      {"6a21dd227c66\n744114dd0aa9\n", "", "invalid hexadecimal byte"},
      {"abc", "", "odd length"},
      {"abcg", "", "invalid hexadecimal byte"},
      {"ab; rm -rf /", "", "invalid hexadecimal byte"},
  };
  for (const auto& c : cases) {
    auto [id, err] = containers::resolveContainerIDFromResponse(c.output);
    EXPECT_EQ(id, c.id) << c.output;
    // Finding an empty string always succeeds, so this line only constrains the failing rows; the
    // next line checks that an error is set exactly when one is expected.
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.output << ": " << err.Message();
    EXPECT_EQ(static_cast<bool>(err), !c.err.empty()) << c.output;
  }
}

// Here several lines are allowed, but each must be a hex ID. A blank line between or after IDs is
// an "empty line" error, and any bad line fails the whole lookup with no IDs returned.
TEST(ContainerIdTest, LookupListsEveryContainerTheFilterMatched) {
  struct Case {
    std::string output;
    std::vector<std::string> ids;  // empty: an error
    std::string err;
  };
  const Case cases[] = {
      {"6a21dd227c66\n", {"6a21dd227c66"}, ""},
      {"6a21dd227c66\n744114dd0aa9\n", {"6a21dd227c66", "744114dd0aa9"}, ""},
      {"", {}, "No container found. Launching new one."},
      {"\n", {}, "No container found. Launching new one."},
      {"6a21dd227c66\n\n", {}, "empty line"},
      {"6a21dd227c66\n\n744114dd0aa9", {}, "empty line"},
      {"6a21dd227c66\nabc\n", {}, "odd length"},
      {"6a21dd227c66\nab; rm -rf /\n", {}, "invalid hexadecimal byte"},
  };
  for (const auto& c : cases) {
    auto [ids, err] = containers::ContainerIDsFromLookup(c.output);
    EXPECT_EQ(ids, c.ids) << c.output;
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.output << ": " << err.Message();
    EXPECT_EQ(static_cast<bool>(err), !c.err.empty()) << c.output;
  }
}

// One leading slash and one trailing line feed are removed; a second line feed stays in the name.
TEST(ContainerNameTest, InspectedNameWithoutDockersSlash) {
  EXPECT_EQ(containers::InspectedName("/morvane-session-gw-abc12\n"), "morvane-session-gw-abc12");
  EXPECT_EQ(containers::InspectedName("morvane-session-gw-abc12\n"), "morvane-session-gw-abc12");
  EXPECT_EQ(containers::InspectedName("morvane-session-gw-abc12\n\n"), "morvane-session-gw-abc12\n");
  EXPECT_EQ(containers::InspectedName(""), "");
}

// The port is read after the last colon, or from the whole text when there is none. 65535 is
// accepted, while 65536, an empty answer, a non-number, a doubled line feed and a negative value
// are all rejected.
TEST(ContainerPortTest, LastPieceOfTheAnswerAsAPort) {
  struct Case {
    std::string output;
    int port;  // -1: an error
  };
  const Case cases[] = {
      {"3389/tcp -> 127.0.0.1:14001\n", 14001}, {"14001", 14001},   {"65535\n", 65535},
      {"3389/tcp -> 127.0.0.1:65536\n", -1},    {"", -1},            {"3389/tcp -> [::1]:x\n", -1},
      {"3389/tcp -> 127.0.0.1:14001\n\n", -1},  {"-1", -1},
  };
  for (const auto& c : cases) {
    auto [port, err] = containers::ParseContainerPort(c.output);
    if (c.port < 0) {
      EXPECT_TRUE(err) << c.output;
    } else {
      EXPECT_FALSE(err) << c.output << ": " << err.Message();
      EXPECT_EQ(port, c.port) << c.output;
    }
  }
}

// Each quoted line lists mappings separated by commas, and the host port is taken from the part
// before "->". A mapping without "->", an empty line, a non-numeric host port or a mapping with
// two arrows adds nothing, and valid mappings on the same line are still kept. The IPv4 and IPv6
// entries for 8080 collapse into one set member.
TEST(PortsInUseTest, HostPortsOfEveryPublishedMapping) {
  std::string output =
      "'127.0.0.1:14555->3389/tcp'\n"
      "'0.0.0.0:8080->80/tcp, :::8080->80/tcp'\n"
      "''\n"
      "'5000/tcp'\n"
      "'127.0.0.1:x->1/tcp, a->b->c, 127.0.0.1:9000->9000/udp'\n";
  EXPECT_EQ(containers::ParsePortsInUse(output), (std::set<int>{8080, 9000, 14555}));
}

// The range is inclusive at both ends: 14000 to 14004 minus 14001 and 14003 leaves three ports,
// and 9999, being outside the range, changes nothing. When every port in the range is taken, the
// call fails.
TEST(FreePortsTest, RangeWithoutThePortsInUse) {
  auto [free, err] = containers::FreePorts({14000, 14004}, {14001, 14003, 9999});
  ASSERT_FALSE(err);
  EXPECT_EQ(free, (std::vector<int>{14000, 14002, 14004}));
  auto [none, noneErr] = containers::FreePorts({14000, 14001}, {14000, 14001});
  EXPECT_EQ(noneErr.Message(), "No available port");
}

// Semicolons, ampersands, pipes, backticks, both quote marks and line feeds are dropped, while
// spaces and dollar signs stay; a non-empty result gets one trailing space.
TEST(ValidateParamTest, ShellCharactersGoAndASpaceFollows) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"--cpus=2", "--cpus=2 "},
      {"--a;--b", "--a--b "},
      {"x & y | z", "x  y  z "},
      {"`id`\"$HOME\"'q'\nnext", "id$HOMEqnext "},
  };
  for (const auto& c : cases) EXPECT_EQ(containers::validateParam(c.in), c.want) << c.in;
}

TEST(StartArgumentsTest, LineSplitAtSingleSpaces) {
  containers::StartLine line{"/opt/morvane/tmp/.envfile-1", "morvane-session-gw-s1", 14002, "", "", "", "img:1"};
  EXPECT_EQ(containers::StartArguments(line),
            (std::vector<std::string>{"run", "--env-file", "/opt/morvane/tmp/.envfile-1", "--rm", "--network", "bridge",
                                      "--name", "morvane-session-gw-s1", "-p", "127.0.0.1:14002:3389",
                                      "--shm-size=1gb", "-d", "img:1"}));
  // Removing the semicolon leaves two spaces between the options, which the single collapsing pass
  // turns into one, so no empty argument appears here.
  line.extraParams = containers::validateParam("--cpus=2;  --memory=1g");
  line.debugOption = "--log-level=debug ";
  line.volume = "-v /t/s1:/home/.morvane/Downloads:z ";
  EXPECT_EQ(containers::StartArguments(line),
            (std::vector<std::string>{"run", "--env-file", "/opt/morvane/tmp/.envfile-1", "--rm", "--network", "bridge",
                                      "--name", "morvane-session-gw-s1", "-p", "127.0.0.1:14002:3389", "--cpus=2",
                                      "--memory=1g", "--log-level=debug", "--shm-size=1gb", "-v",
                                      "/t/s1:/home/.morvane/Downloads:z", "-d", "img:1"}));
  // Three spaces become two after one pass, and so an empty argument.
  line = {"f", "n", 1, "a   b ", "", "", "i"};
  auto args = containers::StartArguments(line);
  EXPECT_NE(std::find(args.begin(), args.end(), ""), args.end());
}

}  // namespace
