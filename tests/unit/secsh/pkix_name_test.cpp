#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "secsh/pkix_name.hpp"

namespace {

using secsh::ObjectIdentifier;
using secsh::ParsePKIXName;
using secsh::PKIXNameToString;

TEST(ParsePKIXName, NamedFieldsAndAttributesInOrder) {
  auto [name, err] = ParsePKIXName("OU=Gateway one/CN=host1", "/", '\\');
  ASSERT_FALSE(err);
  EXPECT_EQ(name.OrganizationalUnit, std::vector<std::string>{"Gateway one"});
  EXPECT_EQ(name.CommonName, "host1");
  ASSERT_EQ(name.Attributes.size(), 2u);
  EXPECT_EQ(name.Attributes[0].Type, (ObjectIdentifier{2, 5, 4, 11}));
  EXPECT_EQ(name.Attributes[1].Type, (ObjectIdentifier{2, 5, 4, 3}));
}

TEST(ParsePKIXName, EveryNamedField) {
  auto [name, err] = ParsePKIXName(
      "C=DE/C=AT/ST=Bavaria/L=Munich/streetAddress=Main 1/postalCode=80331/O=Org/O=Org2/OU=Unit/"
      "CN=cn/serialNumber=42/title=Boss",
      "/", '\\');
  ASSERT_FALSE(err);
  EXPECT_EQ(name.Country, (std::vector<std::string>{"DE", "AT"}));
  EXPECT_EQ(name.Province, std::vector<std::string>{"Bavaria"});
  EXPECT_EQ(name.Locality, std::vector<std::string>{"Munich"});
  EXPECT_EQ(name.StreetAddress, std::vector<std::string>{"Main 1"});
  EXPECT_EQ(name.PostalCode, std::vector<std::string>{"80331"});
  EXPECT_EQ(name.Organization, (std::vector<std::string>{"Org", "Org2"}));
  EXPECT_EQ(name.OrganizationalUnit, std::vector<std::string>{"Unit"});
  EXPECT_EQ(name.CommonName, "cn");
  EXPECT_EQ(name.SerialNumber, "42");
  EXPECT_EQ(name.Attributes.size(), 12u);
}

struct ParseCase {
  const char* text;
  const char* commonName;
  size_t attributes;
};

class ParseAccepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, GivesTheCommonName) {
  auto [name, err] = ParsePKIXName(GetParam().text, "/", '\\');
  ASSERT_FALSE(err) << GetParam().text;
  EXPECT_EQ(name.CommonName, GetParam().commonName);
  EXPECT_EQ(name.Attributes.size(), GetParam().attributes);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseAccepts,
                         testing::Values(ParseCase{"CN=a\\/b", "a/b", 1}, ParseCase{"CN=x=y", "x=y", 1},
                                         ParseCase{"2.5.4.3=name", "name", 1},
                                         ParseCase{"CN=a/CN=b", "b", 2},
                                         ParseCase{"CN=a\\", "", 0},
                                         ParseCase{"CN=", "", 1},
                                         ParseCase{"CN=a\\/b\\/c/OU=u", "a/b/c", 2},
                                         ParseCase{"2.5.4.003=lead", "lead", 1},
                                         ParseCase{"1.2.3.4=v", "", 1}));

class ParseRejects : public testing::TestWithParam<const char*> {};

TEST_P(ParseRejects, WithTheOneError) {
  auto [name, err] = ParsePKIXName(GetParam(), "/", '\\');
  ASSERT_TRUE(err) << GetParam();
  EXPECT_EQ(err.Message(), "Invalid x509 dn string");
  EXPECT_TRUE(name.Attributes.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseRejects,
                         testing::Values("cn=name", "", "/CN=a", "CN=a/", " CN=a", "CN=a//CN=b", "CN",
                                         "4294967296.1=x", "1..2=x", "1.-2=x", "=x", "1.2.=x"));

TEST(ParsePKIXName, UnnamedIdentifierStaysOnlyInAttributes) {
  auto [name, err] = ParsePKIXName("1.2.3.4=v", "/", '\\');
  ASSERT_FALSE(err);
  ASSERT_EQ(name.Attributes.size(), 1u);
  EXPECT_EQ(name.Attributes[0].Type, (ObjectIdentifier{1, 2, 3, 4}));
  EXPECT_EQ(name.Attributes[0].Value, "v");
}

TEST(ParseOIDIdString, ArcLimitsAndErrors) {
  auto [big, err] = secsh::parseOIDIdString("4294967295.0");
  ASSERT_FALSE(err);
  EXPECT_EQ(big, (ObjectIdentifier{4294967295u, 0}));

  EXPECT_EQ(secsh::parseOIDIdString("4294967296").err.Message(), "parsing \"4294967296\": value out of range");
  EXPECT_EQ(secsh::parseOIDIdString("1.+2").err.Message(), "parsing \"+2\": invalid syntax");
  EXPECT_EQ(secsh::parseOIDIdString("").err.Message(), "parsing \"\": invalid syntax");
  EXPECT_FALSE(secsh::parseOIDIdString("00000000000000000000001").err);
}

TEST(PKIXNameToString, EscapesTheSeparatorOnly) {
  auto [name, err] = ParsePKIXName("CN=a\\/b", "/", '\\');
  ASSERT_FALSE(err);
  EXPECT_EQ(PKIXNameToString("/", '\\', name), "CN=a\\/b");

  secsh::Name odd;
  odd.FillFromAttributes({{{2, 5, 4, 3}, "x=y\\", true}, {{1, 2, 3}, "v/w", true}, {{2, 5, 4, 11}, "u", true}});
  // "=" and the escape itself pass unchanged, so a value ending in the escape does not parse back.
  EXPECT_EQ(PKIXNameToString("/", '\\', odd), "CN=x=y\\/1.2.3=v\\/w/OU=u");
  EXPECT_EQ(PKIXNameToString("/", '\\', secsh::Name{}), "");
}

TEST(PKIXNameToString, RoundTripsThroughTheParser) {
  const char* text = "C=DE/O=Org/OU=A\\/B/CN=host/0.9.2342.19200300.100.1.25=dc/emailAddress=a@b";
  auto [name, err] = ParsePKIXName(text, "/", '\\');
  ASSERT_FALSE(err);
  EXPECT_EQ(PKIXNameToString("/", '\\', name),
            "C=DE/O=Org/OU=A\\/B/CN=host/DC=dc/emailAddress=a@b");
}

TEST(NameX509, SubjectOrderAndMultiValuedFields) {
  auto [name, err] = ParsePKIXName("CN=host/OU=u1/OU=u2/C=DE/serialNumber=7", "/", '\\');
  ASSERT_FALSE(err);
  auto [x509, xerr] = secsh::NameToX509(name);
  ASSERT_FALSE(xerr) << xerr.Message();
  // C, then both OUs in one RDN, then CN, then serialNumber.
  ASSERT_EQ(X509_NAME_entry_count(x509.get()), 5);
  auto nid = [&](int i) { return OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(x509.get(), i))); };
  auto set = [&](int i) { return X509_NAME_ENTRY_set(X509_NAME_get_entry(x509.get(), i)); };
  EXPECT_EQ(nid(0), NID_countryName);
  EXPECT_EQ(nid(1), NID_organizationalUnitName);
  EXPECT_EQ(nid(2), NID_organizationalUnitName);
  EXPECT_EQ(set(1), set(2));
  EXPECT_EQ(nid(3), NID_commonName);
  EXPECT_EQ(nid(4), NID_serialNumber);
  EXPECT_EQ(set(4), 3);

  auto back = secsh::NameFromX509(x509.get());
  EXPECT_EQ(back.OrganizationalUnit, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(back.CommonName, "host");
  EXPECT_EQ(PKIXNameToString("/", '\\', back), "C=DE/OU=u1/OU=u2/CN=host/serialNumber=7");
}

TEST(NameX509, UnnamedAttributesAreNotEncodedAndBadUtf8IsRefused) {
  auto [name, err] = ParsePKIXName("1.2.3.4=v/CN=ü", "/", '\\');
  ASSERT_FALSE(err);
  auto [x509, xerr] = secsh::NameToX509(name);
  ASSERT_FALSE(xerr);
  ASSERT_EQ(X509_NAME_entry_count(x509.get()), 1);
  EXPECT_EQ(secsh::NameFromX509(x509.get()).CommonName, "ü");

  secsh::Name bad;
  bad.CommonName = "\xff";
  EXPECT_TRUE(secsh::NameToX509(bad).err);
}

}  // namespace
