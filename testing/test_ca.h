// A throw-away certificate authority for the TLS test doubles: a CA and one leaf certificate
// for the given host names, made fresh in memory with OpenSSL (no key ever reaches the disk
// or the repository). Plain values; make one per test fixture or harness run.
#pragma once

#include <string>
#include <vector>

namespace kelvane::testing {

struct TestCA {
  std::string caPEM;       // trust anchor for the fetcher (FetcherOptions::caPEM)
  std::string leafPEM;     // server certificate, signed by the CA
  std::string leafKeyPEM;  // its private key
};

// Aborts the test process when OpenSSL fails: nothing meaningful can run without it.
[[nodiscard]] TestCA makeTestCA(const std::vector<std::string>& hostNames);

}  // namespace kelvane::testing
