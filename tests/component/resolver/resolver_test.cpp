/*
 * Tests the resolver against the test name server answering by TestZone. Each lookup runs as a
 * coroutine on the shared I/O threads, and the test waits on its future. The tests cover literal
 * addresses, localhost and hosts-file names answered without asking the server, answers in both
 * families, refusal of malformed names, the time limit of a silent lookup, and the cap on
 * concurrent lookups with waiting for a free slot.
 */
#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "dns_responder.hpp"
#include "net/runtime.hpp"
#include "private_net.hpp"
#include "support/run_sync.hpp"

namespace {

using namespace std::chrono_literals;
using dnstest::Answer;
using dnstest::kTypeA;
using dnstest::kTypeAAAA;
using Clock = std::chrono::steady_clock;
using Outcome = errors::Result<resolver::Addresses>;

std::vector<std::string> Texts(const resolver::Addresses& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// Starts the I/O threads and spawns Lookup on them with the given limit, 5s unless the caller says
// otherwise; the future holds the result once the coroutine ends.
std::future<Outcome> Start(resolver::Resolver& r, std::string host, resolver::clock::duration limit = 5s) {
  net::StartIoThreads();
  return boost::asio::co_spawn(net::Io(), r.Lookup(std::move(host), limit), boost::asio::use_future);
}

// "slow.test" is never answered; "a.test" and "b.test" have one address each, "both.test" one
// of each family; anything else does not exist.
Answer TestZone(const std::string& name, std::uint16_t type, int) {
  if (name == "slow.test") return {Answer::Drop};
  if (name == "a.test") return {Answer::Addresses, {"127.0.0.10"}};
  if (name == "b.test") return {Answer::Addresses, {"127.0.0.11"}};
  if (name == "both.test") return {Answer::Addresses, {"127.0.0.12", "fd00::12"}};
  (void)type;
  return {Answer::NoSuchName};
}

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HasPrivateNameServer()) GTEST_SKIP() << "no private network and resolv.conf";
    ASSERT_TRUE(dns.Bound());
  }
  // Each test builds its own resolver on the shared executor, with the given options replacing the
  // defaults.
  std::shared_ptr<resolver::Resolver> New(resolver::Options options = {}) {
    return resolver::Resolver::New(net::Io().get_executor(), options);
  }

  // The member binds port 53 when the fixture is built, before SetUp checks Bound.
  dnstest::Responder dns{TestZone};
};

TEST_F(ResolverTest, Answers) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
    std::string error;
    bool asksNameServer;
  };
  auto r = New();
  // Literal addresses, localhost names in any case or with a trailing dot, and the hosts-file name
  // never reach the server. The empty name, a 300-character name and a 12-byte name with an
  // embedded NUL are refused before any lookup.
  for (const auto& c : std::vector<Case>{
           {"192.0.2.7", {"192.0.2.7"}, "", false},
           {"2001:db8::7", {"2001:db8::7"}, "", false},
           {"localhost", {"127.0.0.1", "::1"}, "", false},
           {"LocalHost.", {"127.0.0.1", "::1"}, "", false},
           {"db.localhost", {"127.0.0.1", "::1"}, "", false},
           {kHostsFileName, {"127.0.0.3"}, "", false},
           {"a.test", {"127.0.0.10"}, "", true},
           {"both.test", {"127.0.0.12", "fd00::12"}, "", true},
           {"missing.test", {}, "Domain name not found", true},
           {"", {}, "invalid host name", false},
           {std::string(300, 'x'), {}, "invalid host name", false},
           {std::string("a.test\0.evil", 12), {}, "invalid host name", false},
       }) {
    SCOPED_TRACE(c.host);
    // Comparing the A-question count before and after the lookup tells whether this lookup asked
    // the server.
    int before = dns.Questions(c.host, kTypeA);
    auto [addresses, err] = Start(*r, c.host).get();
    EXPECT_EQ(err.Message(), c.error);
    auto got = Texts(addresses);
    // Both lists are sorted, so only the set of addresses is checked, not their order.
    std::sort(got.begin(), got.end());
    auto want = c.addresses;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(dns.Questions(c.host, kTypeA) > before, c.asksNameServer);
  }
  // The one lookup of both.test asked the AAAA question exactly once as well.
  EXPECT_EQ(dns.Questions("both.test", kTypeAAAA), 1);
}

TEST_F(ResolverTest, ASilentNameServerEndsTheLookupAtItsLimitAndHoldsUpNoOther) {
  auto r = New();
  auto start = Clock::now();
  // slow.test has an 800ms limit. a.test starts 50ms later and must finish within 500ms of the
  // start, which shows that it did not queue behind the silent one.
  auto slow = Start(*r, "slow.test", 800ms);
  std::this_thread::sleep_for(50ms);
  auto [fast, fastErr] = Start(*r, "a.test").get();
  EXPECT_FALSE(fastErr) << fastErr.Message();
  EXPECT_LT(Clock::now() - start, 500ms) << "the quick name waited for the slow one";
  auto [none, err] = slow.get();
  EXPECT_EQ(err.Message(), "timed out after 800ms");
  // The slow lookup ends no sooner than its own 800ms and well before the 3s a single try would
  // take.
  EXPECT_GE(Clock::now() - start, 800ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_GE(dns.Questions("slow.test", kTypeA), 1);
}

TEST_F(ResolverTest, LookupsBeyondTheCapWaitForASlot) {
  // With two slots, the two slow.test lookups hold both slots for up to 1s each.
  auto r = New({.timeLimit = 5s, .maxConcurrent = 2});
  auto slow1 = Start(*r, "slow.test", 1s);
  auto slow2 = Start(*r, "slow.test", 1s);
  std::this_thread::sleep_for(100ms);
  // Both slots are taken: a lookup that may not wait long gives up without asking.
  auto [none, err] = Start(*r, "a.test", 300ms).get();
  EXPECT_EQ(err.Message(), "too many name lookups in progress");
  EXPECT_EQ(dns.Questions("a.test", kTypeA), 0);
  // One that may wait gets a slot when the first slow one ends.
  auto start = Clock::now();
  auto [waited, waitedErr] = Start(*r, "b.test", 3s).get();
  EXPECT_FALSE(waitedErr) << waitedErr.Message();
  // start is taken about 400ms in (the 100ms pause plus the 300ms a.test wait), and a slot frees
  // when slow1 ends at about 1s, so b.test waits roughly 600ms; 400ms is a safe floor.
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(slow1.get().err.Message(), "timed out after 1s");
  EXPECT_EQ(slow2.get().err.Message(), "timed out after 1s");
}

TEST_F(ResolverTest, ManyLookupsAtOnceAllComplete) {
  auto r = New({.timeLimit = 10s, .maxConcurrent = 8});
  std::vector<std::future<Outcome>> lookups;
  // 200 lookups share 8 slots, alternating a.test and both.test with 10s each. All must succeed,
  // so lookups waiting for a slot each get one in turn.
  for (int i = 0; i < 200; ++i) lookups.push_back(Start(*r, i % 2 ? "a.test" : "both.test", 10s));
  int ok = 0;
  for (auto& f : lookups) ok += f.get().err ? 0 : 1;
  EXPECT_EQ(ok, 200);
}

}  // namespace
