#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "errors/error.hpp"

namespace upgrade {

// The largest package the agent accepts.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// Unless a caller says otherwise, at most this many bytes come out of a payload.
inline constexpr std::uint64_t kDefaultUnpackLimit = 4 * kMaxPackageBytes;

// Recreates every entry of the cpio archive `payload`, compressed with `compressor` ("gzip",
// "bzip2", "xz", "lzma", "zstd" or "uncompressed"), beneath `directory`. Nothing is written
// outside it or through a link in it. When more than `limit` bytes come out of the payload, or
// any entry fails, what this call made is removed again and the error returned.
errors::Error UnpackPayload(std::span<const std::uint8_t> payload, const std::string& compressor,
                            const std::string& directory, std::uint64_t limit);

}  // namespace upgrade
