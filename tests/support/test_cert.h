#pragma once
// A self-signed certificate made for one test run: EC P-256, CA:TRUE, valid from
// now for a few days, for IP 127.0.0.1 and DNS localhost. Clients trust it as an
// extra anchor (cert_file), so TLS verification stays on in every test.

#include <filesystem>
#include <string>

namespace testsupport {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_file;  // <dir>/test-cert.pem
  std::filesystem::path key_file;   // <dir>/test-key.pem (owner-only)
};

// Makes a fresh key and certificate and writes both as PEM files into dir (which
// must exist). Throws std::runtime_error when OpenSSL or the file writes fail.
TestCertificate make_test_certificate(const std::filesystem::path& dir);

}  // namespace testsupport
