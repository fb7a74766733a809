#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "errors/error.hpp"

namespace secsh {

// A byte sink: writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::span<const std::uint8_t> data) = 0;
};

// A byte source. Read gives at least one byte for a non-empty buffer, or an error:
// errors::Eof() once the input has ended. It may return bytes together with Eof().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// Fills the whole buffer. Fails with errors::Eof() when no byte was left and with
// errors::UnexpectedEof() when only some were; other reader errors come back unchanged.
errors::Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer);

// A growable in-memory sink.
class BufferWriter final : public Writer {
 public:
  errors::Error Write(std::span<const std::uint8_t> data) override;
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads from a byte span that outlives it.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  errors::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace secsh
