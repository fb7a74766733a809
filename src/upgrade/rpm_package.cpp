/*
 * Parses an RPM file's layout and reads tags from it through librpm. ReadRpmPackage checks the
 * fixed-size lead, imports the signature header right after it, then imports the main header after
 * the signature's padding and records where that header ends. The other functions read the
 * imported headers that RpmPackage owns. importHeader checks all bounds from the header's own
 * length fields before librpm sees any byte.
 */
#include "upgrade/rpm_package.hpp"

#include <rpm/header.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmtd.h>

#include <algorithm>
#include <array>

#include "textfmt/textfmt.hpp"

namespace upgrade {

void HeaderFree::operator()(headerToken_s* h) const { headerFree(h); }

namespace {

constexpr std::size_t kLeadSize = 96;
constexpr std::array<std::uint8_t, 4> kLeadMagic{0xed, 0xab, 0xee, 0xdb};
constexpr std::array<std::uint8_t, 8> kHeaderMagic{0x8e, 0xad, 0xe8, 0x01, 0, 0, 0, 0};
// Magic, index length and data length.
constexpr std::size_t kHeaderIntro = 16;
constexpr std::size_t kIndexEntrySize = 16;
// Far above any real header; keeps the size within what librpm takes.
constexpr std::uint64_t kMaxHeaderSize = 1ull << 30;

// Reads four bytes with the most significant first: 00 00 01 02 gives 258.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct HeaderAt {
  HeaderPtr header;
  std::size_t size = 0;
};

// The header structure at `offset`; librpm checks its index and data, we check its bounds.
errors::Result<HeaderAt> importHeader(std::span<const std::uint8_t> bytes, std::size_t offset, const char* which) {
  // The first test keeps the subtraction from wrapping when offset lies past the end.
  if (bytes.size() < offset || bytes.size() - offset < kHeaderIntro) {
    return textfmt::Errorf("%s header is truncated", which);
  }
  const std::uint8_t* start = bytes.data() + offset;
  if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), start)) {
    return textfmt::Errorf("%s header has a bad magic number", which);
  }
  // The lengths are widened to 64 bits, so size stays below 2^37 and cannot overflow; for example,
  // 3 entries and 40 data bytes give 16 + 48 + 40 = 104.
  std::uint64_t entries = bigEndian32(start + 8);
  std::uint64_t dataLength = bigEndian32(start + 12);
  std::uint64_t size = kHeaderIntro + entries * kIndexEntrySize + dataLength;
  if (size > kMaxHeaderSize) return textfmt::Errorf("%s header is too large", which);
  if (size > bytes.size() - offset) return textfmt::Errorf("%s header is truncated", which);
  // The blob librpm takes begins after the magic; it copies it and leaves ours alone.
  Header h = headerImport(const_cast<std::uint8_t*>(start + 8), static_cast<unsigned int>(size - 8), HEADERIMPORT_COPY);
  if (!h) return textfmt::Errorf("%s header is malformed", which);
  return HeaderAt{HeaderPtr(h), static_cast<std::size_t>(size)};
}

struct TagData {
  TagData() : td(rpmtdNew()) {}
  ~TagData() { rpmtdFree(td); }
  // Copying is refused so that each rpmtd is freed once.
  TagData(const TagData&) = delete;
  TagData& operator=(const TagData&) = delete;
  rpmtd td;
};

}  // namespace

errors::Result<RpmPackage> ReadRpmPackage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLeadSize) return errors::New("file is too short for an RPM lead");
  if (!std::equal(kLeadMagic.begin(), kLeadMagic.end(), bytes.begin())) {
    return errors::New("not an RPM package: bad lead magic number");
  }
  auto [signature, sigErr] = importHeader(bytes, kLeadSize, "signature");
  if (sigErr) return sigErr;
  // The signature header is padded to a multiple of 8 bytes.
  std::size_t mainOffset = kLeadSize + (signature.size + 7) / 8 * 8;
  auto [main, mainErr] = importHeader(bytes, mainOffset, "main");
  if (mainErr) return mainErr;
  // The last value is the offset just past the main header.
  return RpmPackage{std::move(signature.header), std::move(main.header), mainOffset + main.size};
}

errors::Result<PackageMetadata> ReadMetadata(const RpmPackage& pkg) {
  Header h = pkg.main.get();
  PackageMetadata meta;
  const std::array<std::pair<rpmTagVal, std::string*>, 4> texts{{{RPMTAG_NAME, &meta.Name},
                                                                  {RPMTAG_VERSION, &meta.Version},
                                                                  {RPMTAG_RELEASE, &meta.Release},
                                                                  {RPMTAG_ARCH, &meta.Arch}}};
  // All four text tags must be present; the error names the first one that is missing.
  for (const auto& [tag, field] : texts) {
    const char* value = headerGetString(h, tag);
    if (!value) return textfmt::Errorf("RPM header has no %s", rpmTagGetName(tag));
    *field = value;
  }
  meta.Epoch = headerGetNumber(h, RPMTAG_EPOCH);
  return meta;
}

errors::Result<std::vector<std::string>> ReadTagStrings(const RpmPackage& pkg, std::uint32_t tag) {
  TagData data;
  // With HEADERGET_MINMEM the data may point into the header, so the values are copied into
  // strings before td is freed.
  if (!headerGet(pkg.main.get(), tag, data.td, HEADERGET_MINMEM)) {
    return textfmt::Errorf("RPM header has no tag %d", tag);
  }
  if (rpmtdClass(data.td) != RPM_STRING_CLASS) return textfmt::Errorf("RPM header tag %d is not text", tag);
  std::vector<std::string> values;
  while (const char* value = rpmtdNextString(data.td)) values.emplace_back(value);
  return values;
}

bool HasBinarySignatureTag(const RpmPackage& pkg, std::uint32_t tag) {
  TagData data;
  // A tag counts only when its data is binary; the same tag with another type gives false.
  return headerGet(pkg.signature.get(), tag, data.td, HEADERGET_MINMEM) && rpmtdType(data.td) == RPM_BIN_TYPE;
}

bool HasMainHeaderTag(const RpmPackage& pkg, std::uint32_t tag) { return headerIsEntry(pkg.main.get(), tag) != 0; }

std::string PayloadCompressor(const RpmPackage& pkg) {
  const char* name = headerGetString(pkg.main.get(), RPMTAG_PAYLOADCOMPRESSOR);
  // A header without a compressor tag is taken as gzip.
  return name ? name : "gzip";
}

}  // namespace upgrade
