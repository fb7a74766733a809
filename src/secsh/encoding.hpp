#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "errors/error.hpp"
#include "secsh/bigint.hpp"
#include "secsh/io.hpp"

namespace secsh {

// The one scratch buffer of a top-level call; every fixed-width number passes through it.
using Scratch = std::array<std::uint8_t, 128>;

// Writers; each returns the sink's error unchanged.
errors::Error EncodeInt32(Writer& w, std::int32_t v);
// A 4-byte big-endian length, then the bytes.
errors::Error EncodeData(Writer& w, std::span<const std::uint8_t> data);
errors::Error EncodeString(Writer& w, std::string_view text);
// A length, then the magnitude without leading zeros, with one 0x00 in front when its first
// byte has the high bit set. Zero is length 0; the sign is not written.
errors::Error EncodeBigInt(Writer& w, const BigInt& v);
errors::Error WriteUint32(Writer& w, Scratch& scratch, std::uint32_t v);
errors::Error WriteInt64(Writer& w, Scratch& scratch, std::int64_t v);
errors::Error WriteUint64(Writer& w, Scratch& scratch, std::uint64_t v);
// The low `width` bytes (1, 2, 4 or 8) of `v`, big-endian, in one write.
errors::Error WriteBigEndian(Writer& w, Scratch& scratch, std::uint64_t v, std::size_t width);

// Fill the whole buffer (1, 2, 4 or 8 bytes) and return it as one big-endian number,
// without sign extension.
errors::Result<std::int64_t> ReadInt(Reader& r, std::span<std::uint8_t> buffer);
errors::Result<std::uint64_t> ReadUint(Reader& r, std::span<std::uint8_t> buffer);

}  // namespace secsh
