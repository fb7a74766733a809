/*
 * Turns bytes from the server or network into OpenSSL objects without I/O. The CA list path runs
 * JSON parsing, a lenient per-record field check, a strict padded Base64 decoder and DER
 * certificate parsing, and one failing record fails the whole list. The CRL path parses DER,
 * refuses trailing bytes and rejects a list whose next update has passed.
 */
#include "extenderutil/cert_decode.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"

namespace extenderutil {
namespace {

// Maps one character of the standard alphabet to its 6-bit value; anything else, '=' included,
// gives -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; line breaks are skipped.
errors::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  unsigned quad[4];
  int filled = 0, padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int v = Base64Value(c);
    // '=' is accepted only as the third or fourth character of a group; once one is seen, any
    // following non-padding character fails.
    if (c == '=' && filled >= 2) {
      ++padding;
      v = 0;
    } else if (v < 0 || padding > 0) {
      return {{}, textfmt::Errorf("illegal base64 data at input byte %d", static_cast<int>(i))};
    }
    quad[filled++] = static_cast<unsigned>(v);
    if (filled < 4) continue;
    // Four 6-bit values make 24 bits, or three bytes; one '=' drops the last byte and two drop the
    // last two, so "xx==" yields one byte and "xxx=" yields two.
    unsigned bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
    out += static_cast<char>(bits >> 16);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
    filled = 0;
    if (padding > 0) padding = 3;  // nothing may follow the padded group
  }
  // A group cut short, such as six characters in all, is reported at the end of the input.
  if (filled != 0) return {{}, textfmt::Errorf("illegal base64 data at input byte %d", static_cast<int>(text.size()))};
  return {std::move(out), {}};
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct ApiCA {
  std::string ID;
  std::string X509Certificate;
};

// One CA record; keys match without regard to case, unknown keys are ignored and the known
// ones must have their types.
errors::Result<ApiCA> DecodeCA(const boost::json::value& v) {
  ApiCA ca;
  // A null record gives an empty record rather than an error.
  if (v.is_null()) return {ca, {}};
  if (!v.is_object()) return {{}, errors::New("a CA record is not a JSON object")};
  static const char* const textKeys[] = {"id", "group_id", "type", "public_key", "comment", "public_key_string",
                                         "x509_certificate"};
  for (const auto& [key, value] : v.as_object()) {
    if (EqualFold(key, "size")) {
      // "size" is only validated, never stored: null or a number that fits a signed 64-bit integer
      // passes.
      bool integer = value.is_int64() || (value.is_uint64() && value.as_uint64() <= INT64_MAX);
      if (!value.is_null() && !integer) return {{}, errors::New("CA field \"size\" is not an integer")};
      continue;
    }
    for (const char* known : textKeys) {
      if (!EqualFold(key, known)) continue;
      // A null value for a known key is accepted and leaves the field empty.
      if (value.is_null()) break;
      if (!value.is_string()) return {{}, textfmt::Errorf("CA field %q is not a string", known)};
      // Only the identifier and the certificate are kept; when two keys differ only in case, the
      // later one in the object wins.
      if (std::strcmp(known, "id") == 0) ca.ID = value.as_string();
      if (std::strcmp(known, "x509_certificate") == 0) ca.X509Certificate = value.as_string();
    }
  }
  return {std::move(ca), {}};
}

// An old list replayed over plain http must not vouch for a revoked certificate.
errors::Error CheckCurrent(const X509_CRL* crl) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // A list without a next update, or whose next update is still ahead, is current.
  if (!next || X509_cmp_current_time(next) > 0) return {};
  std::tm due{};
  char text[32] = "an unreadable time";
  if (ASN1_TIME_to_tm(next, &due) == 1) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &due);
  ERR_clear_error();
  return textfmt::Errorf("CRL has expired: its next update was due at %s", text);
}

}  // namespace

errors::Result<CAMap> decodeCAs(std::string_view body) {
  CAMap cas;
  // An empty body, like a JSON null, gives an empty map rather than an error.
  if (body.empty()) return {std::move(cas), {}};
  boost::system::error_code ec;
  boost::json::value list = boost::json::parse(body, ec);
  if (ec) return {{}, textfmt::Errorf("failed to decode ca certs: %s", ec.message())};
  if (list.is_null()) return {std::move(cas), {}};
  if (!list.is_array()) return {{}, errors::New("failed to decode ca certs: the CA list is not a JSON array")};
  for (const auto& entry : list.as_array()) {
    auto [ca, err] = DecodeCA(entry);
    if (err) return {{}, textfmt::Errorf("failed to decode ca certs: %w", err)};
    auto [der, b64Err] = DecodeBase64(ca.X509Certificate);
    if (b64Err) return {{}, textfmt::Errorf("failed to decode ca certs: %w", b64Err)};
    auto [cert, certErr] = parseDERCertificate(der);
    if (certErr) return {{}, textfmt::Errorf("failed to decode ca certs: %w", certErr)};
    // A repeated identifier replaces the earlier certificate.
    cas[ca.ID] = std::move(cert);
  }
  return {std::move(cas), {}};
}

errors::Result<tlsbase::X509CrlPtr> decodeCRL(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances p past the bytes it consumed, which the trailing-data test below relies on.
  tlsbase::X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) {
    return {nullptr,
            textfmt::Errorf("failed to decode CRL: %s", tlsbase::OpenSSLErrorText("malformed revocation list"))};
  }
  // A list decodes even when one of its extensions does not, leaving that complaint queued.
  ERR_clear_error();
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return {nullptr, errors::New("failed to decode CRL: trailing data")};
  }
  if (auto err = CheckCurrent(crl.get())) return {nullptr, err};
  return {std::move(crl), {}};
}

}  // namespace extenderutil
