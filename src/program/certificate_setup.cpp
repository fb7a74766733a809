/*
 * Decides at start-up whether the stored certificate and key are kept or a new certificate request
 * is prepared. prepareCertificate derives the file paths from the agent name and publishes a
 * CertContext for them. An existing pair is kept only if it passes the validity check against the
 * server's CA list URL and the key-match check. Otherwise it builds the subject from the variant's
 * unit text, the agent name and the host name, picks configured or resolved alternative names, and
 * has the context make the request on the bulk lane of the blocking pool.
 */
#include "program/certificate_setup.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>

#include "config/config.hpp"
#include "extenderutil/cert_context.hpp"
#include "extenderutil/cert_expiry.hpp"
#include "extenderutil/cert_pair.hpp"
#include "extenderutil/cert_san.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "misc/text/strip_invalid_chars.hpp"
#include "misc/text/text.hpp"
#include "net/runtime.hpp"
#include "program/variant.hpp"
#include "textfmt/textfmt.hpp"

namespace program {
namespace {

constexpr size_t kMaxHostnameBytes = 64;

// The variant selects which configuration key names the agent.
std::string agentName() { return config::GetString(IsCarrier() ? "carrier_name" : "extender_name"); }

std::optional<std::string> hostname() {
  // The buffer is zeroed and one byte is kept back, so the text stays terminated even if
  // gethostname truncates without a terminator.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// The server's CA list below the public endpoint's path.
errors::Result<std::string> caListURL() {
  std::string endpoint = config::GetString("morvane_public_endpoint");
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return {{}, textfmt::Errorf("parse %q: %s", endpoint, parsed.error().message())};
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path + "/authorizer/api/v1/extender/cas");
  return {std::string(url.buffer()), {}};
}

// The first "%s" of a configured path takes the name; a path without one is used as it is,
// and no other text of it is read as a format.
std::string fillPlaceholder(const std::string& pattern, std::string_view name) {
  std::string out = pattern;
  // Only the first placeholder is filled, so "a/%s/%s.crt" with "x" gives "a/x/%s.crt".
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

boost::asio::awaitable<std::vector<std::string>> subjectAltNames() {
  std::string configured = config::GetString("certificate_subject_alt_names");
  // With nothing configured, the names are resolved on the blocking pool.
  if (configured.empty()) {
    auto resolved = co_await net::OnBlockingPool(extenderutil::resolveSubjectAltNames);
    logging::Infof("Using resolved certificate_subject_alt_names: %v", resolved);
    co_return resolved;
  }
  std::vector<std::string> names;
  for (auto name : misc::SplitAll(configured, ',')) names.emplace_back(misc::TrimSpace(name));
  logging::Infof("Using configured certificate_subject_alt_names: %v", names);
  co_return names;
}

}  // namespace

CertificateFiles certificateFiles(std::string_view name) {
  // The cleaned name, not the raw one, goes into both paths.
  std::string cleaned = misc::StripInvalidChars(name, "");
  std::string dir = IsCarrier() ? "/opt/morvane/carrier" : "/opt/morvane/extender";
  return {fillPlaceholder(config::GetStringWithDefault("certificate_file", dir + "/%s.crt"), cleaned),
          fillPlaceholder(config::GetStringWithDefault("private_key_file", dir + "/%s.key"), cleaned)};
}

errors::Result<secsh::Name> certificateSubject(std::string_view unitText, std::string_view agent,
                                               const std::optional<std::string>& host) {
  std::string unit(unitText), commonName(agent);
  // A missing host name, or one longer than 64 bytes, keeps the plain form:
  // "OU=<unit>/CN=<agent>".
  if (host && host->size() <= kMaxHostnameBytes) {
    unit = textfmt::Sprintf("%s %s", unitText, agent);
    commonName = *host;
  }
  return secsh::ParsePKIXName(textfmt::Sprintf("OU=%s/CN=%s", unit, commonName), "/", '\\');
}

boost::asio::awaitable<errors::Error> prepareCertificate() {
  std::string agent = agentName();
  auto files = certificateFiles(agent);
  logging::Debugf("certFilename: %s", files.cert);
  // Published before any check, so the context exists for these files whichever way the checks
  // end.
  auto context = std::make_shared<extenderutil::CertContext>(files.cert, files.key);
  extenderutil::SetCertContext(context);

  bool usable = false;
  auto look = [&files] { return extenderutil::checkIfHTTPSCertificatesExist(files.cert, files.key); };
  // The file checks run on the blocking pool, off the caller's thread.
  if (co_await net::OnBlockingPool(look)) {
    logging::Infof("Checking certificate validity");
    auto [url, urlErr] = caListURL();
    if (urlErr) co_return urlErr;
    auto err = co_await context->CheckCertificateValidity(url, config::GetString("API_CA_CRT"), agent,
                                                          config::GetBoolWithDefault("tls.insecure", false));
    // A crash while the pair was written can leave a new key beside the old certificate.
    if (!err) {
      // The key match runs only after the validity check has passed.
      auto match = [&files] { return extenderutil::checkStoredKeyMatches(files.cert, files.key); };
      err = co_await net::OnBlockingPool(match);
    }
    // Any failure is only logged; control falls through to a new request.
    if (err) {
      logging::Infof("%s", err.Message());
    } else {
      logging::Infof("Using existing tls certificate");
      usable = true;
      auto read = [&files] { return misc::ReadTextFile(files.cert); };
      auto [pem, readErr] = co_await net::OnBlockingPool(read);
      // A failed read only skips publishing the expiry; the certificate is still used.
      if (!readErr) extenderutil::publishCertificateExpiry(pem);
    }
  } else {
    logging::Infof("No existing tls certificate found");
  }
  if (usable) co_return errors::Error{};

  auto [subject, subjectErr] =
      certificateSubject(IsCarrier() ? "Morvane Carrier" : "Morvane Zirovize", agent, hostname());
  if (subjectErr) co_return subjectErr;
  auto altNames = co_await subjectAltNames();
  logging::Infof("Requesting TLS certificate");
  // Captures subject and altNames by reference; both stay alive because the coroutine awaits the
  // call.
  auto generate = [&] { return context->RequestCertificate(&subject, altNames); };
  auto err = co_await net::OnBlockingPool(generate, net::Lane::Bulk);
  // A failed request is logged and still reported as success.
  if (err) {
    logging::Errorf("Unable to generate private key and certificate request: %v", err);
  }
  co_return errors::Error{};
}

}  // namespace program
