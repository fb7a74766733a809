/*
 * Checks the client-certificate policy. stringArrayContainsAll compares strings under simple
 * Unicode case folding. clientCertValidator matches a required PKIX subject against the subject of
 * the certificate in a chain and reports the first attribute that differs. For each case a test CA
 * issues a certificate with a fresh EC key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "https/client_cert_policy.hpp"
#include "support/certs/test_ca.hpp"

namespace {

using testing::StartsWith;

TEST(ClientCertPolicyTest, StringArrayContainsAllFoldsCase) {
  struct Case {
    std::vector<std::string> required, present;
    bool contains;
  };
  // One present string may satisfy a repeated requirement, and an empty requirement holds even
  // against an empty list. Folding maps one character to one, so "ß" does not match the two
  // letters "ss".
  const std::vector<Case> cases = {
      {{"deploy"}, {"other", "DEPLOY"}, true},
      {{}, {}, true},
      {{"a"}, {}, false},
      {{"a", "a"}, {"A"}, true},
      {{"a", "b"}, {"A"}, false},
      {{"MÜNCHEN"}, {"münchen"}, true},
      {{"Ω"}, {"ω"}, true},
      // Simple folding: the long s folds to s, the Kelvin sign to k.
      {{"\u017F"}, {"S"}, true},
      {{"k"}, {"\u212A"}, true},
      {{"ss"}, {"\u00DF"}, false},
      // The dotless and the dotted i fold only under Turkish rules, which are not these.
      {{"IT"}, {"\u0131t"}, false},
      {{"it"}, {"\u0130T"}, false},
      {{"\u03C2"}, {"\u03A3"}, true},
      // Cherokee small letters fold to the capitals; Deseret takes four bytes.
      {{"\u13A0"}, {"\uAB70"}, true},
      {{"\U00010400"}, {"\U00010428"}, true},
      // A byte that is no UTF-8 is not the letter of its value.
      {{"\xC0"}, {"\u00E0"}, false},
      {{"\xC0"}, {"\xC0"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(https::stringArrayContainsAll(c.required, c.present), c.contains)
        << testing::PrintToString(c.required) << " in " << testing::PrintToString(c.present);
  }
}

TEST(ClientCertPolicyTest, ComparesTheRequiredSubjectInOrder) {
  testca::TestCA ca;
  struct Case {
    std::string required, subject, error;
  };
  // When several attributes differ, the common name is reported first. Each required
  // organizational unit must be among the certificate's, whatever its letter case, and attributes
  // outside the checked set, such as title, are ignored.
  const std::vector<Case> cases = {
      {"OU=deploy", "/OU=DEPLOY/OU=other/CN=h", ""},
      {"CN=host1", "/CN=host1", ""},
      {"CN=host1", "/CN=Host1", "common name mismatch: certificate subject 'CN=Host1' not allowed"},
      {"CN=a/OU=x", "/OU=y/CN=b", "common name mismatch: "},
      {"serialNumber=42", "/CN=a/serialNumber=43", "serial number mismatch: "},
      {"OU=a/OU=b", "/OU=B/CN=x", "organizational unit mismatch: "},
      {"O=Acme/OU=deploy", "/O=acme/OU=Deploy/CN=x", ""},
      {"O=Acme/OU=deploy", "/O=Other/OU=deploy/CN=x", "organization mismatch: "},
      {"streetAddress=Main 1", "/street=Main 2/CN=x", "street address mismatch: "},
      {"postalCode=80331", "/postalCode=80333/CN=x", "postal code mismatch: "},
      {"ST=Bayern", "/ST=Hessen/CN=x", "province mismatch: "},
      {"L=München", "/L=MÜNCHEN/CN=x", ""},
      {"O=Istanbul", "/O=\u0131stanbul/CN=x", "organization mismatch: "},
      {"L=Berlin", "/L=Bonn/CN=x", "locality mismatch: "},
      {"C=DE", "/C=FR/CN=x", "country mismatch: "},
      // Other attributes of the required subject place no requirement.
      {"title=boss", "/CN=x", ""},
  };
  for (const auto& c : cases) {
    // The required subject is parsed with "/" between attributes and a backslash as the escape
    // character.
    auto [required, parseErr] = secsh::ParsePKIXName(c.required, "/", '\\');
    ASSERT_FALSE(parseErr) << c.required;
    testca::CertSpec spec;
    spec.subject = c.subject;
    spec.key = testca::NewEcKey();
    auto issued = ca.Issue(spec);
    // The chain holds only the issued certificate; sk_X509_free frees the stack but not the
    // certificate, which stays owned by `issued`.
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, issued.cert.get());
    auto err = https::clientCertValidator(chain, required);
    sk_X509_free(chain);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.required << " / " << c.subject << ": " << err.Message();
    } else {
      // Only the start and the end are fixed, because the quoted subject between them varies from
      // case to case.
      EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.required << " / " << c.subject;
      EXPECT_THAT(err.Message(), testing::EndsWith("' not allowed")) << c.required << " / " << c.subject;
    }
  }
}

TEST(ClientCertPolicyTest, NoChainPassesAnEmptyOneDoesNot) {
  auto [required, parseErr] = secsh::ParsePKIXName("CN=host1", "/", '\\');
  ASSERT_FALSE(parseErr);
  // A null chain passes the check, but an empty stack is refused as an invalid chain.
  EXPECT_FALSE(https::clientCertValidator(nullptr, required));
  STACK_OF(X509)* empty = sk_X509_new_null();
  EXPECT_EQ(https::clientCertValidator(empty, required).Message(), "invalid certificate chain");
  sk_X509_free(empty);
}

}  // namespace
