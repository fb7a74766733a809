/*
 * Checks the subject of a verified client certificate against a required name. Common name and
 * serial number must match exactly, and each listed attribute must hold every required value after
 * case folding. Also builds the store of client trust anchors from the configured file.
 */
#include "https/client_cert_policy.hpp"

#include "config/config.hpp"
#include "misc/text/read_text_file.hpp"
#include "misc/text/simple_case_fold.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/trust_anchors.hpp"

namespace https {
namespace {

// Past the last code point: a byte that does not decode stands for itself and meets no letter.
constexpr char32_t kUndecoded = 0x110000;

// Code points of UTF-8 text, each folded.
std::u32string FoldCase(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx
    // four; a continuation or invalid lead byte gives 0.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    char32_t c = byte;
    if (length > 1 && i + length <= text.size()) {
      // Masks off the length marker and shifts in six bits per following byte: C3 A9 gives (0x03
      // << 6) | 0x29 = 0xE9.
      c = byte & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    } else if (length != 1) {
      length = 1;
      c = kUndecoded + byte;
    }
    i += length;
    out.push_back(misc::SimpleCaseFold(c));
  }
  return out;
}

}  // namespace

bool stringArrayContainsAll(const std::vector<std::string>& required, const std::vector<std::string>& present) {
  std::vector<std::u32string> folded;
  folded.reserve(present.size());
  // Present values are folded once, not once per required value.
  for (const auto& value : present) folded.push_back(FoldCase(value));
  for (const auto& value : required) {
    auto want = FoldCase(value);
    bool found = false;
    // Compares whole values, not substrings; an empty required list passes, and one present value
    // may satisfy several required ones.
    for (const auto& have : folded) found = found || have == want;
    if (!found) return false;
  }
  return true;
}

errors::Result<tlsbase::X509StorePtr> getClientTrustAnchorPool() {
  std::string file = config::GetString("restapi.client_trust_anchors_file");
  if (file.empty()) return {nullptr, errors::New("trust anchors file unspecified")};
  auto [pem, err] = misc::ReadTextFile(file);
  if (err) return {nullptr, err};
  tlsbase::X509StorePtr pool(X509_STORE_new());
  // Fails both when the store cannot be made and when AddPemCertificates reports no certificate
  // added from the file.
  if (!pool || tlsbase::AddPemCertificates(pool.get(), pem) == 0) return {nullptr, errors::New("failed to parse cert")};
  return {std::move(pool), {}};
}

errors::Error clientCertValidator(const STACK_OF(X509) * verifiedChain, const secsh::Name& required) {
  if (!verifiedChain) return {};
  if (sk_X509_num(verifiedChain) == 0) return errors::New("invalid certificate chain");
  X509* client = sk_X509_value(verifiedChain, 0);
  secsh::Name subject = secsh::NameFromX509(X509_get_subject_name(client));
  auto notAllowed = textfmt::Errorf("certificate subject '%s' not allowed", secsh::PKIXNameToString("/", '\\', subject));

  // Common name and serial number compare byte for byte with no case folding; an empty required
  // value skips the check.
  if (!required.CommonName.empty() && required.CommonName != subject.CommonName) {
    return textfmt::Errorf("common name mismatch: %w", notAllowed);
  }
  if (!required.SerialNumber.empty() && required.SerialNumber != subject.SerialNumber) {
    return textfmt::Errorf("serial number mismatch: %w", notAllowed);
  }
  struct ListRule {
    const std::vector<std::string>& required;
    const std::vector<std::string>& present;
    const char* message;
  };
  const ListRule rules[] = {
      {required.OrganizationalUnit, subject.OrganizationalUnit, "organizational unit mismatch: %w"},
      {required.Organization, subject.Organization, "organization mismatch: %w"},
      {required.StreetAddress, subject.StreetAddress, "street address mismatch: %w"},
      {required.PostalCode, subject.PostalCode, "postal code mismatch: %w"},
      {required.Province, subject.Province, "province mismatch: %w"},
      {required.Locality, subject.Locality, "locality mismatch: %w"},
      {required.Country, subject.Country, "country mismatch: %w"},
  };
  // Checks run in the table's order and the first mismatch is returned, wrapping the subject
  // message so both texts reach the caller.
  for (const auto& rule : rules) {
    if (!rule.required.empty() && !stringArrayContainsAll(rule.required, rule.present)) {
      return textfmt::Errorf(rule.message, notAllowed);
    }
  }
  return {};
}

}  // namespace https
