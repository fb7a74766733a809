#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

// The vector a message is read into. One larger than a few KiB comes from a pool of vectors
// that keep their length, so a stream of bulk messages reads without an allocation and without
// zeroing memory for each; a reader done with a message's bytes gives them back.
namespace wstransport {

// Keeps `data` for a later message's read; one far larger than a relay's message goes.
void RecycleMessageData(std::vector<std::uint8_t>&& data);

// A dynamic buffer (the Asio v1 kind, which the WebSocket stream reads into) over `data`, whose
// own length may run ahead of what it holds until Finish().
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::vector<std::uint8_t>& data) : data_(data) { data_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return data_.max_size(); }
  std::size_t capacity() const { return std::max(data_.size(), data_.capacity()); }
  const_buffers_type data() const { return {data_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n);
  void commit(std::size_t n) { size_ += std::min(n, data_.size() - size_); }
  void consume(std::size_t n);
  // Cuts the vector to what has been committed.
  void Finish() { data_.resize(size_); }

 private:
  std::vector<std::uint8_t>& data_;
  std::size_t size_ = 0;
};

}  // namespace wstransport
