#include "logging/queued_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records what reaches it; holds the writer inside Write while the gate is closed.
class GatedSink final : public logging::Sink {
 public:
  void Write(logging::Level, std::string_view, std::string_view line) override {
    std::unique_lock lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the writer is inside Write with `n` lines received.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(QueuedSink, DropsWhenFullAndReportsTheCountBeforeTheNextLine) {
  auto inner = std::make_shared<GatedSink>();
  logging::QueuedSink sink(inner, 2);
  sink.Write(logging::Level::Info, "S", "held\n");
  ASSERT_TRUE(inner->WaitFor(1));
  // The writer is stuck on "held": two lines wait, three are dropped, and none of it blocks.
  for (const char* line : {"a\n", "b\n", "c\n", "d\n", "e\n"}) sink.Write(logging::Level::Info, "S", line);
  EXPECT_FALSE(sink.Drain(10ms));
  inner->Open();
  ASSERT_TRUE(sink.Drain(10s));
  sink.Write(logging::Level::Info, "S", "f\n");
  ASSERT_TRUE(sink.Drain(10s));
  EXPECT_EQ(inner->Lines(),
            (std::vector<std::string>{"held\n",
                                      "[WARNING] 3 log lines were dropped: the syslog connection did not keep up\n",
                                      "a\n", "b\n", "f\n"}));
}

TEST(QueuedSink, WritesWhatIsQueuedBeforeItStops) {
  auto inner = std::make_shared<GatedSink>();
  inner->Open();
  {
    logging::QueuedSink sink(inner);
    for (int i = 0; i < 100; ++i) sink.Write(logging::Level::Debug, "S", std::to_string(i));
  }
  auto lines = inner->Lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "99");
}

namespace {

// Slow enough that an exit which does not wait would lose the line.
class SlowStderrSink final : public logging::Sink {
 public:
  void Write(logging::Level, std::string_view, std::string_view line) override {
    std::this_thread::sleep_for(200ms);
    std::fprintf(stderr, "sink got: %.*s", static_cast<int>(line.size()), line.data());
  }
};

}  // namespace

TEST(QueuedSinkDeathTest, TheFatalLineReachesTheSinkBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logging::SetShouldWeLogToStdout(false);
        logging::SetSink(std::make_shared<logging::QueuedSink>(std::make_shared<SlowStderrSink>()));
        logging::Fatalf("last words");
      },
      testing::ExitedWithCode(1), "sink got: \\[FATAL\\] last words\n");
}
