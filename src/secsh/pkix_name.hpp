#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "tlsbase/openssl_ptr.hpp"

// Distinguished names and their one-line text form, e.g. "OU=Gateway one/CN=host1".
namespace secsh {

using ObjectIdentifier = std::vector<std::uint32_t>;

// The arcs in decimal joined by ".".
std::string OIDString(const ObjectIdentifier& oid);

struct AttributeTypeAndValue {
  ObjectIdentifier Type;
  // The text; for a value that is not text, its rendering ("#" and the hex of its bytes).
  std::string Value;
  bool IsText = true;
};

struct Name {
  std::vector<std::string> Country, Organization, OrganizationalUnit;
  std::vector<std::string> Locality, Province, StreetAddress, PostalCode;
  std::string SerialNumber, CommonName;
  // Every attribute, in order, named or not.
  std::vector<AttributeTypeAndValue> Attributes;

  // Appends the attributes, copying text values of the nine named types into their fields.
  void FillFromAttributes(const std::vector<AttributeTypeAndValue>& attributes);
};

// Parses "LABEL=value" elements split at `separator`; an element may hold the separator when it
// is preceded by `escape`. Fails with "Invalid x509 dn string".
errors::Result<Name> ParsePKIXName(std::string_view text, std::string_view separator, char escape);

// The inverse: labels from the label table, the separator escaped inside values. Never fails.
std::string PKIXNameToString(std::string_view separator, char escape, const Name& name);

// "2.5.4.3" into its arcs; each arc an unsigned 32-bit decimal number.
errors::Result<ObjectIdentifier> parseOIDIdString(std::string_view text);

// The name of a parsed certificate or request, attribute by attribute.
Name NameFromX509(const X509_NAME* name);

// The named fields as a certificate subject, one relative distinguished name per field in the
// order C, ST, L, street, postalCode, O, OU, CN, serialNumber; other attributes are not encoded.
errors::Result<tlsbase::X509NamePtr> NameToX509(const Name& name);

}  // namespace secsh
