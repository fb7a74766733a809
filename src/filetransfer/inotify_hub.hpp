#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace filetransfer {

// Hears the events of one watched directory, on the hub's strand.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // `mask` holds the inotify event bits; `name` is the entry's name in the directory.
  virtual void OnEvent(std::string_view name, std::uint32_t mask) = 0;
};

// The process's one inotify instance, read by one coroutine on its own strand: a watched
// directory costs one watch and no thread, and the instance limit of the host is never met
// however many sessions run. Everything but Get runs on Strand().
class InotifyHub {
 public:
  // The hub, made at first use; an error when the host gives no inotify instance.
  static errors::Result<InotifyHub*> Get();

  const boost::asio::any_io_executor& Strand() const { return strand_; }

  // Watches the directory held open by `dirFd` (not its subdirectories) for entries created,
  // written or moved in, and hands them to `sink`. A directory watched twice shares its watch.
  errors::Result<int> Add(int dirFd, std::shared_ptr<WatchSink> sink);
  // Stops handing events of `wd` to `sink`; the watch goes with its last sink.
  void Remove(int wd, const WatchSink* sink);

 private:
  InotifyHub(int fd, boost::asio::any_io_executor strand);
  boost::asio::awaitable<void> readEvents();
  void dispatch(const char* events, std::size_t size);

  boost::asio::any_io_executor strand_;
  boost::asio::posix::stream_descriptor fd_;
  std::map<int, std::vector<std::shared_ptr<WatchSink>>> sinks_;
};

}  // namespace filetransfer
