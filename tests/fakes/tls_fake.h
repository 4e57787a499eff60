// Test-only TLS pieces made at run time, never checked in: a certificate
// authority with a server certificate for 127.0.0.1, an HTTPS server on
// loopback that answers scripted replies (reusing the plain fake's Request,
// Reply and Handler), and Ed25519 signing keys.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

// PEM files of a fresh test authority and a server certificate it signed for
// "127.0.0.1" and "localhost" (one day, P-256).
struct TestPKI {
  std::string ca_file;    // the authority's certificate: what a client trusts
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Writes the three files into `dir` (which must exist). False on any failure.
bool MakeTestPKI(const std::string& dir, TestPKI* out);

// A fresh Ed25519 key pair: the 64-byte private key (seed then public key)
// and the 32-byte public key.
std::pair<std::string, std::string> NewEd25519Key();

// An HTTPS server on 127.0.0.1 with routes like FakeServer's: exact paths, or a
// prefix with a trailing "*"; later routes win. A Reply with `stream` is sent
// chunked (no Content-Length). Unknown paths answer 404.
class TLSServer {
 public:
  explicit TLSServer(const TestPKI& pki);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // Binds a free loopback port and serves on a thread of its own.
  bool Start();
  void Stop();
  // "https://127.0.0.1:PORT"
  std::string URL() const;

  void Handle(std::string method, std::string path, Handler handler);
  // The requests received so far whose path is `path`.
  std::vector<Request> RequestsTo(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardun::fakes
