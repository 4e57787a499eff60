/*
 * Creates a throwaway certificate authority with a server certificate, generates Ed25519 keys, and
 * runs an HTTPS server on loopback that answers from registered handlers. MakeTestPKI has to write
 * its PEM files before a TLSServer is constructed, since the constructor hands their paths to the
 * SSL server. httplib passes GET and POST requests to Impl::Serve, which records them, picks a
 * route and turns the handler's Reply into a plain or chunked response. Routes and recorded
 * requests are shared between the test's thread and the serving threads under Impl::mu.
 */
#include "tls_fake.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <thread>

namespace ardun::fakes {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey NewP256() { return PKey(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Adds one extension given in OpenSSL's text syntax. The context supplies the certificates that
// values such as "hash" and "keyid" are computed from, so the subject's public key must be set
// before this is called.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs a certificate; a null issuer and issuer_key make it self-signed. Returns null
// when an extension or the signature fails.
Cert NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
             bool ca) {
  Cert cert(X509_new(), &X509_free);
  X509* c = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // In the self-signed case the issuer is the certificate's own subject, so the common name must
  // have been added before this copy is taken.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c;
  // A client that connects by address checks it against the IP entry of the alternative name, so
  // that entry is needed besides the common name. "keyid" copies the issuer's subject key
  // identifier, which is why the CA branch adds one.
  bool ok = ca ? AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     AddExt(c, signer, NID_subject_key_identifier, "hash")
               : AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                     AddExt(c, signer, NID_ext_key_usage, "serverAuth") &&
                     AddExt(c, signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return Cert(nullptr, &X509_free);
  }
  return cert;
}

// Writes the certificate when there is one, else the private key, unencrypted.
bool WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs first so that the file is closed even after a failed write. Its result counts too,
  // since buffered data may only fail to reach the disk at this point.
  return std::fclose(f) == 0 && ok;
}

struct TLSRoute {
  std::string method, path;
  bool prefix = false;
  Handler handler;
};

// Passes a handler's streamed pieces to httplib's sink. Cut only sets a flag: later writes are
// refused, and Serve reads the flag once the handler returns.
class ChunkWriter : public Writer {
 public:
  explicit ChunkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (cut_) return false;
    // Empty data counts as written without reaching the sink, because a zero-length chunk marks
    // the end of a chunked body.
    return data.empty() || sink_.write(data.data(), data.size());
  }
  bool Sleep(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    return true;
  }
  void Cut() override { cut_ = true; }
  bool cut() const { return cut_; }

 private:
  httplib::DataSink& sink_;
  bool cut_ = false;
};

}  // namespace

// The CA comes first because its name, key identifier and private key go into the server
// certificate. The CA's key is never written out, so no further certificates can be issued from
// these files. The paths in `out` are set even when a write then fails.
bool MakeTestPKI(const std::string& dir, TestPKI* out) {
  PKey ca_key = NewP256();
  PKey srv_key = NewP256();
  if (!ca_key || !srv_key) return false;
  Cert ca = NewCert(ca_key.get(), "Ardun Test CA", 1, nullptr, nullptr, true);
  if (!ca) return false;
  Cert srv = NewCert(srv_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!srv) return false;
  out->ca_file = dir + "/test-ca.pem";
  out->cert_file = dir + "/server.pem";
  out->key_file = dir + "/server.key";
  return WritePEM(out->ca_file, ca.get(), nullptr) &&
         WritePEM(out->cert_file, srv.get(), nullptr) &&
         WritePEM(out->key_file, nullptr, srv_key.get());
}

// Returns the 64-byte private form (32 private bytes followed by the 32 public ones) and the
// public key alone, both as raw bytes. Both strings are empty on failure.
std::pair<std::string, std::string> NewEd25519Key() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  unsigned char priv[32], pub[32];
  size_t n1 = sizeof priv, n2 = sizeof pub;
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), priv, &n1) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub, &n2) != 1) {
    return {};
  }
  std::string p(reinterpret_cast<char*>(pub), n2);
  return {std::string(reinterpret_cast<char*>(priv), n1) + p, p};
}

struct TLSServer::Impl {
  explicit Impl(const TestPKI& pki) : server(pki.cert_file.c_str(), pki.key_file.c_str()) {}
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // guards routes, requests
  std::vector<TLSRoute> routes;
  std::vector<Request> requests;

  void Serve(const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    for (const auto& [k, v] : hreq.params) req.query[k] = v;
    for (const auto& [k, v] : hreq.headers) req.headers[LowerASCII(k)] = v;
    req.body = hreq.body;
    // The handler is copied out and called after the lock is released, so a slow handler does not
    // block other requests, and it may itself call Handle or RequestsTo.
    Handler handler;
    {
      std::lock_guard l(mu);
      // Recorded before routing, so requests that end in 404 are listed too.
      requests.push_back(req);
      // The newest route is tried first, so a later Handle call for the same method and path
      // replaces the earlier one.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != req.method) continue;
        if (it->prefix ? req.path.starts_with(it->path) : req.path == it->path) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) {
      hres.status = 404;
      hres.set_content("not found", "text/plain");
      return;
    }
    Reply reply = handler(req);
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
    if (!reply.stream) {
      hres.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after Serve has returned, so it must own the stream function; copies of
    // the lambda share this one object.
    auto stream = std::make_shared<std::function<void(Writer&)>>(std::move(reply.stream));
    hres.set_chunked_content_provider(reply.content_type,
                                      [stream](size_t, httplib::DataSink& sink) {
                                        ChunkWriter w(sink);
                                        (*stream)(w);
                                        // Returning false without done() drops the connection
                                        // before the final chunk, so the client sees a truncated
                                        // body. Otherwise one call sends the whole reply and
                                        // done() ends it properly.
                                        if (w.cut()) return false;
                                        sink.done();
                                        return true;
                                      });
  }
};

TLSServer::TLSServer(const TestPKI& pki) : impl_(std::make_unique<Impl>(pki)) {
  // Replies go out at once, not after the client's delayed ACK.
  impl_->server.set_tcp_nodelay(true);
  // The raw pointer stays valid because Impl lives on the heap and owns the server that holds
  // these lambdas.
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
}

TLSServer::~TLSServer() { Stop(); }

bool TLSServer::Start() {
  // Fails when the SSL context could not be set up, for example from missing PEM files.
  if (!impl_->server.is_valid()) return false;
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  // The port is bound before the thread starts, so URL() is settled by then. The loop below gives
  // the listener up to 5,000 sleeps of a millisecond to come up.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void TLSServer::Stop() {
  impl_->server.stop();
  // The joinable check lets Stop run twice, as when a test stops the server and the destructor
  // does so again, or before any Start.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TLSServer::URL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void TLSServer::Handle(std::string method, std::string path, Handler handler) {
  TLSRoute r;
  r.method = std::move(method);
  if (!path.empty() && path.back() == '*') {
    path.pop_back();
    r.prefix = true;
  }
  r.path = std::move(path);
  r.handler = std::move(handler);
  std::lock_guard l(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

// Matches the exact path without wildcards and returns copies in order of arrival, which stay
// valid while more requests come in.
std::vector<Request> TLSServer::RequestsTo(std::string_view path) const {
  std::lock_guard l(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace ardun::fakes
