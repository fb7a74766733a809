/*
 * Implements ReadFull over any Reader, plus the in-memory sink and source that the encoders and
 * tests can use.
 */
#include "secsh/io.hpp"

#include <algorithm>

namespace secsh {

errors::Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto [n, err] = reader.Read(buffer.subspan(got));
    // min keeps a reader that claims more than it was asked from overrunning the count.
    got += std::min(n, buffer.size() - got);
    // Checked before the error, so bytes that complete the buffer together with Eof still count as
    // success.
    if (got == buffer.size()) return {};
    if (err) {
      if (err.Is(errors::Eof())) return got == 0 ? errors::Eof() : errors::UnexpectedEof();
      return err;
    }
  }
  return {};
}

errors::Error BufferWriter::Write(std::span<const std::uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

errors::Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buffer) {
  // An empty buffer gets 0 with no error, even at end of input.
  if (buffer.empty()) return {0, {}};
  if (rest_.empty()) return {0, errors::Eof()};
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buffer.begin());
  rest_ = rest_.subspan(n);
  return {n, {}};
}

}  // namespace secsh
