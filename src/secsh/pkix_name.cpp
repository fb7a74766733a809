/*
 * Converts distinguished names between a one-line text form, OpenSSL's X509_NAME and the Name
 * record. Text parsing splits at a separator with an escape character, maps short labels to OIDs
 * through a fixed table, and hands the attributes to Name::FillFromAttributes. Printing walks
 * Name::Attributes and maps OIDs back to labels. Reading an X509_NAME keeps entries whose OID
 * reads as dotted arcs, turning text-typed values into UTF-8 and others into "#" and hex. Writing
 * an X509_NAME uses only the named fields, not Attributes, so attributes outside them are not
 * carried over on that path.
 */
#include "secsh/pkix_name.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <utility>

#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"

namespace secsh {
namespace {

struct Label {
  std::string_view oid;
  std::string_view label;
};

// Label lookups go both ways over this table; an OID with no entry is printed in dotted form, and
// a label with no entry is tried as a dotted OID.
constexpr std::array<Label, 19> kLabels{{
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "serialNumber"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "streetAddress"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "title"},
    {"2.5.4.17", "postalCode"},
    {"2.5.4.42", "GN"},
    {"2.5.4.43", "initials"},
    {"2.5.4.44", "generationQualifier"},
    {"2.5.4.46", "dnQualifier"},
    {"2.5.4.65", "pseudonym"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"0.9.2342.19200300.100.1.1", "userid"},
}};

std::string_view OIDForLabel(std::string_view label) {
  for (const auto& l : kLabels) {
    if (l.label == label) return l.oid;
  }
  return label;
}

std::string LabelForOID(const std::string& oid) {
  for (const auto& l : kLabels) {
    if (l.oid == oid) return std::string(l.label);
  }
  return oid;
}

// Built once on first use and returned by reference, so every failure of ParsePKIXName hands back
// the same error object.
const errors::Error& InvalidDN() {
  static const errors::Error err = errors::New("Invalid x509 dn string");
  return err;
}

// The separator must not be empty, since an empty one is found at position 0 every time; both
// callers check for that. At least one piece always comes back: "a//b" split at "/" gives "a", "",
// "b", and an empty input gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size())) {
    pieces.push_back(s.substr(0, at));
  }
  pieces.push_back(s);
  return pieces;
}

// Two lowercase digits per byte, high nibble first: bytes 0x0A 0xFF give "0aff".
std::string Hex(const unsigned char* data, int length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// The ASN.1 string types whose contents NameFromX509 converts to UTF-8 text; any other type is
// rendered as hex.
bool IsTextType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string OIDString(const ObjectIdentifier& oid) {
  std::string out;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

void Name::FillFromAttributes(const std::vector<AttributeTypeAndValue>& attributes) {
  // CommonName and SerialNumber are single strings, so a later attribute of that type overwrites
  // an earlier one, while the list fields collect every occurrence.
  for (const auto& a : attributes) {
    Attributes.push_back(a);
    if (!a.IsText) continue;
    const auto& t = a.Type;
    if (t.size() != 4 || t[0] != 2 || t[1] != 5 || t[2] != 4) continue;
    switch (t[3]) {
      case 3: CommonName = a.Value; break;
      case 5: SerialNumber = a.Value; break;
      case 6: Country.push_back(a.Value); break;
      case 7: Locality.push_back(a.Value); break;
      case 8: Province.push_back(a.Value); break;
      case 9: StreetAddress.push_back(a.Value); break;
      case 10: Organization.push_back(a.Value); break;
      case 11: OrganizationalUnit.push_back(a.Value); break;
      case 17: PostalCode.push_back(a.Value); break;
      default: break;
    }
  }
}

errors::Result<ObjectIdentifier> parseOIDIdString(std::string_view text) {
  ObjectIdentifier oid;
  for (std::string_view piece : Split(text, ".")) {
    // An empty arc, as in "2..5" or after a trailing dot, is a syntax error; an empty text gives
    // one empty piece and so fails too.
    if (piece.empty()) {
      return {{}, textfmt::Errorf("parsing %q: invalid syntax", piece)};
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : piece) {
      if (c < '0' || c > '9') return {{}, textfmt::Errorf("parsing %q: invalid syntax", piece)};
      // Once the value passes 0xFFFFFFFF it is pinned there, so further digits cannot overflow the
      // 64-bit accumulator. The range error waits until the whole piece has been checked, so a
      // non-digit anywhere reports invalid syntax instead.
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFFFFFFu) {
        overflow = true;
        value = 0xFFFFFFFFu;
      }
    }
    if (overflow) return {{}, textfmt::Errorf("parsing %q: value out of range", piece)};
    oid.push_back(static_cast<std::uint32_t>(value));
  }
  return {std::move(oid), {}};
}

errors::Result<Name> ParsePKIXName(std::string_view text, std::string_view separator, char escape) {
  if (separator.empty()) return {{}, InvalidDN()};
  std::vector<std::string> elements;
  std::string pending;
  for (std::string_view piece : Split(text, separator)) {
    // A piece ending in the escape character is joined to the next piece with the separator it
    // stood before, and the escape is dropped: with "/" and "\", "O=a\/b/CN=c" becomes "O=a/b" and
    // "CN=c".
    if (!piece.empty() && piece.back() == escape) {
      pending.append(piece.substr(0, piece.size() - 1)).append(separator);
      continue;
    }
    // append returns the joined text, which is copied into elements before pending is cleared for
    // the next element.
    elements.push_back(pending.append(piece));
    pending.clear();
  }

  std::vector<AttributeTypeAndValue> attributes;
  for (const std::string& element : elements) {
    // Only the first '=' splits type from value, so a value may itself contain '='.
    size_t eq = element.find('=');
    if (eq == std::string::npos) return {{}, InvalidDN()};
    auto [oid, err] = parseOIDIdString(OIDForLabel(std::string_view(element).substr(0, eq)));
    // Any OID error, whatever its own text, is reported as the one invalid-DN error.
    if (err) return {{}, InvalidDN()};
    // Values from text are always marked as text, so FillFromAttributes can copy them into the
    // named fields.
    attributes.push_back({std::move(oid), element.substr(eq + 1), true});
  }
  Name name;
  name.FillFromAttributes(attributes);
  return {std::move(name), {}};
}

std::string PKIXNameToString(std::string_view separator, char escape, const Name& name) {
  std::string out;
  for (size_t i = 0; i < name.Attributes.size(); ++i) {
    const auto& a = name.Attributes[i];
    if (i > 0) out += separator;
    // Known OIDs get their short label and others the dotted form, which ParsePKIXName accepts
    // back.
    out += LabelForOID(OIDString(a.Type));
    out += '=';
    if (separator.empty()) {
      out += a.Value;
      continue;
    }
    // Each separator inside a value is preceded by the escape, the inverse of the joining in
    // ParsePKIXName: the value "a/b" with "/" and "\" is written "a\/b".
    auto pieces = Split(a.Value, separator);
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) out.append(1, escape).append(separator);
      out += pieces[k];
    }
  }
  return out;
}

Name NameFromX509(const X509_NAME* x509Name) {
  std::vector<AttributeTypeAndValue> attributes;
  for (int i = 0; i < X509_NAME_entry_count(x509Name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(x509Name, i);
    char oidText[256];
    int n = OBJ_obj2txt(oidText, sizeof oidText, X509_NAME_ENTRY_get_object(entry), 1);
    // OBJ_obj2txt returns the full length it needs, so an OID text that is empty or would not fit
    // in 256 characters is skipped rather than cut off.
    if (n <= 0 || n >= static_cast<int>(sizeof oidText)) continue;
    auto [oid, err] = parseOIDIdString(oidText);
    // Entries whose OID text does not parse as 32-bit arcs are skipped.
    if (err) continue;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    AttributeTypeAndValue a{std::move(oid), {}, IsTextType(ASN1_STRING_type(data))};
    unsigned char* utf8 = nullptr;
    // Non-text types take length -1 and go straight to the hex branch; a failed conversion goes
    // there too and clears IsText.
    int length = a.IsText ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length >= 0) {
      a.Value.assign(reinterpret_cast<char*>(utf8), length);
      OPENSSL_free(utf8);
    } else {
      a.IsText = false;
      // An entry holding the bytes 0x01 0x02 gets the Value "#0102".
      a.Value = "#" + Hex(ASN1_STRING_get0_data(data), ASN1_STRING_length(data));
    }
    attributes.push_back(std::move(a));
  }
  Name name;
  name.FillFromAttributes(attributes);
  return name;
}

errors::Result<tlsbase::X509NamePtr> NameToX509(const Name& name) {
  // CommonName and SerialNumber become lists of one or none, so every field goes through the same
  // loop and an empty one adds no entry.
  const std::pair<const char*, std::vector<std::string>> fields[] = {
      {"2.5.4.6", name.Country},
      {"2.5.4.8", name.Province},
      {"2.5.4.7", name.Locality},
      {"2.5.4.9", name.StreetAddress},
      {"2.5.4.17", name.PostalCode},
      {"2.5.4.10", name.Organization},
      {"2.5.4.11", name.OrganizationalUnit},
      {"2.5.4.3", name.CommonName.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{name.CommonName}},
      {"2.5.4.5", name.SerialNumber.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{name.SerialNumber}},
  };
  tlsbase::X509NamePtr out(X509_NAME_new());
  if (!out) return {nullptr, errors::New("out of memory")};
  for (const auto& [oidText, values] : fields) {
    // A null oid is caught at the add call below, so a field with no values never fails because of
    // it.
    tlsbase::Asn1ObjectPtr oid(OBJ_txt2obj(oidText, 1));
    for (size_t i = 0; i < values.size(); ++i) {
      const auto& v = values[i];
      ASN1_STRING* raw = nullptr;
      // PrintableString when the text allows it, UTF8String otherwise; invalid UTF-8 is refused.
      if (ASN1_mbstring_copy(&raw, reinterpret_cast<const unsigned char*>(v.data()),
                             static_cast<int>(v.size()), MBSTRING_UTF8,
                             B_ASN1_PRINTABLESTRING | B_ASN1_UTF8STRING) < 0) {
        // The queued OpenSSL error is discarded because the returned message names the value
        // instead.
        ERR_clear_error();
        return {nullptr, textfmt::Errorf("invalid name value %q", v)};
      }
      tlsbase::Asn1StringPtr value(raw);
      // Values of one field share one relative distinguished name.
      if (!oid || X509_NAME_add_entry_by_OBJ(out.get(), oid.get(), ASN1_STRING_type(value.get()),
                                             ASN1_STRING_get0_data(value.get()),
                                             ASN1_STRING_length(value.get()), -1, i == 0 ? 0 : -1) != 1) {
        return {nullptr, errors::New(tlsbase::OpenSSLErrorText("cannot encode name"))};
      }
    }
  }
  return {std::move(out), {}};
}

}  // namespace secsh
