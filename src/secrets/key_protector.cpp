#include "secrets/key_protector.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"

namespace ardun::secrets {
namespace {

// A blob is "ss1:" + handle (32 hex digits) + ":" + nonce (12 bytes) + the
// AES-256-GCM sealing of the data under a wrapping key that only the keyring
// holds, looked up by the handle. The entropy is the associated data.
constexpr std::string_view kBlobPrefix = "ss1:";
constexpr size_t kHandleHex = 32;
constexpr size_t kNonce = 12;
constexpr size_t kHead = kBlobPrefix.size() + kHandleHex + 1;

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.ardun.ArdunAI.VaultKey",
      SECRET_SCHEMA_NONE,
      {{"handle", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// The handle of a blob made by this protector, or "" for any other bytes.
std::string HandleOf(std::string_view blob) {
  if (blob.size() < kHead + kNonce || !blob.starts_with(kBlobPrefix) || blob[kHead - 1] != ':') {
    return "";
  }
  return std::string(blob.substr(kBlobPrefix.size(), kHandleHex));
}

KeyStoreError Unreachable(std::string_view what) {
  return {KeyStoreFailure::kUnreachable, "key store: " + std::string(what)};
}
KeyStoreError Locked() { return {KeyStoreFailure::kLocked, "key store: the keyring is locked"}; }
KeyStoreError Rejected(std::string_view what) {
  return {KeyStoreFailure::kRejected, "key store: " + std::string(what)};
}

// Owners for the GLib values a call makes.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref>;
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemsFree>;
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

std::string Text(const GErrorPtr& e) { return e ? e->message : "unknown failure"; }

Attributes HandleAttributes(const std::string& handle) {
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("handle"), g_strdup(handle.c_str()));
  return attrs;
}

// The stored items of `handle` in any collection, locked ones included, with
// the secrets of the unlocked ones loaded. Without SECRET_SEARCH_UNLOCK the
// search never asks the service to unlock anything, so a locked keyring
// answers at once instead of raising a prompt that nobody may answer.
KeyStoreResult<ItemList> Search(SecretService* service, const std::string& handle,
                                GCancellable* cancel, bool load_secrets) {
  Attributes attrs = HandleAttributes(handle);
  GError* raw = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  ItemList items(secret_service_search_sync(service, Schema(), attrs.get(), flags, cancel, &raw));
  GErrorPtr error(raw);
  if (error) return Unreachable(Text(error));
  return items;
}

// Whether the default collection is locked; a failure or a missing default
// collection is unreachable (nothing to store into without creating one,
// which would prompt).
KeyStoreResult<GRef<SecretCollection>> DefaultCollection(SecretService* service,
                                                         GCancellable* cancel) {
  GError* raw = nullptr;
  GRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
  GErrorPtr error(raw);
  if (error) return Unreachable(Text(error));
  if (!collection) return Unreachable("the keyring has no default collection");
  return collection;
}

// What a job does once its connection and service are open. It owns copies
// of everything it reads: its caller may be gone by the time it runs.
using Work = std::function<KeyStoreResult<std::string>(SecretService*, GCancellable*)>;

struct Job {
  explicit Job(Work w) : work(std::move(w)), cancellable(g_cancellable_new()) {}
  ~Job() { g_object_unref(cancellable); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const Work work;
  GCancellable* const cancellable;  // cancelled by a caller that stopped waiting
  std::mutex mu;                    // guards result
  std::condition_variable done;
  std::optional<KeyStoreResult<std::string>> result;
};

struct JobQueue {
  std::mutex mu;  // guards jobs and stop
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs;
  bool stop = false;
};

// Opens a service proxy with a session, runs the job, and drops the proxy, so
// a restarted keyring costs nothing. The proxy always rides on GLib's shared
// session bus connection (libsecret offers no other), which by default ends
// the whole process with SIGTERM when the bus goes away; that is turned off,
// as a lost bus must only make the key store unreachable.
KeyStoreResult<std::string> RunJob(const Job& job) {
  GError* raw = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, job.cancellable, &raw));
  GErrorPtr error(raw);
  if (error) return Unreachable(Text(error));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  raw = nullptr;
  GRef<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, job.cancellable, &raw));
  error.reset(raw);
  if (error) return Unreachable(Text(error));
  return job.work(service.get(), job.cancellable);
}

// The worker: one thread per protector runs every job in turn with its own
// main context as the thread default, so libsecret's replies are dispatched
// here and nowhere else.
void Serve(std::shared_ptr<JobQueue> queue) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(queue->mu);
      queue->wake.wait(lock, [&] { return queue->stop || !queue->jobs.empty(); });
      if (queue->stop) break;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    auto result = g_cancellable_is_cancelled(job->cancellable)
                      ? KeyStoreResult<std::string>(Unreachable("the call was given up"))
                      : RunJob(*job);
    // Let the dropped proxies deliver their last callbacks before the next job.
    while (g_main_context_iteration(context, FALSE)) {
    }
    {
      std::lock_guard lock(job->mu);
      job->result = std::move(result);
    }
    job->done.notify_all();
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Why a worker thread and not a watchdog that cancels the caller's own call,
// nor a child process: a libsecret call that is cancelled can still stay
// blocked inside the library (a prompt that nobody answers, a frozen peer),
// and so would its caller. A child process would have to be a separate
// executable, since a forked copy of a threaded process may only make
// async-signal-safe calls. Here the caller waits for the worker's answer with
// a deadline and, past it, cancels the job and returns; the job and the
// queue are shared and reference-counted, the worker owns every GLib object
// it uses, so a late answer lands in memory that is still alive and nobody
// waits for it. A stuck worker delays only later key store calls, which then
// time out the same way.
class SecretServiceProtector final : public KeyProtector {
 public:
  explicit SecretServiceProtector(std::chrono::milliseconds timeout)
      : timeout_(timeout), queue_(std::make_shared<JobQueue>()) {
    std::thread(Serve, queue_).detach();
  }
  // Only stops the worker; it may still finish a job that a caller gave up.
  ~SecretServiceProtector() override {
    {
      std::lock_guard lock(queue_->mu);
      queue_->stop = true;
    }
    queue_->wake.notify_all();
  }
  SecretServiceProtector(const SecretServiceProtector&) = delete;
  SecretServiceProtector& operator=(const SecretServiceProtector&) = delete;

  // Runs `work` on the worker and waits at most the timeout for its answer.
  KeyStoreResult<std::string> Call(Work work) {
    auto job = std::make_shared<Job>(std::move(work));
    {
      std::lock_guard lock(queue_->mu);
      queue_->jobs.push_back(job);
    }
    queue_->wake.notify_one();
    {
      std::unique_lock lock(job->mu);
      if (job->done.wait_for(lock, timeout_, [&] { return job->result.has_value(); })) {
        return std::move(*job->result);
      }
    }
    // Cancelling a plain bus call only drops its reply on our side; the jobs
    // never start a prompt, whose dismissal would reach the service.
    g_cancellable_cancel(job->cancellable);
    return Unreachable("the keyring did not answer within " + std::to_string(timeout_.count()) +
                       " ms");
  }

  KeyStoreResult<std::string> Protect(std::string_view data, std::string_view entropy) override {
    std::string handle = crypto::RandomHex(kHandleHex / 2);
    std::string wrap = crypto::RandomBytes(32);
    auto stored =
        Call([handle, wrap_hex = encoding::HexEncode(wrap)](
                 SecretService* service, GCancellable* cancel) -> KeyStoreResult<std::string> {
          // Checked first because storing into a locked collection makes the
          // service raise an unlock prompt.
          auto collection = DefaultCollection(service, cancel);
          if (!collection) return collection.error();
          if (secret_collection_get_locked(collection->get())) return Locked();
          Attributes attrs = HandleAttributes(handle);
          SecretValue* value = secret_value_new(wrap_hex.c_str(), -1, "text/plain");
          GError* raw = nullptr;
          bool ok = secret_service_store_sync(
              service, Schema(), attrs.get(),
              g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection->get())), "Ardun AI vault key",
              value, cancel, &raw);
          secret_value_unref(value);
          GErrorPtr error(raw);
          if (!ok) return Unreachable(Text(error));
          return std::string();
        });
    if (!stored) {
      OPENSSL_cleanse(wrap.data(), wrap.size());
      return stored.error();
    }
    std::string nonce = crypto::RandomBytes(kNonce);
    auto sealed = crypto::SealAESGCM(wrap, nonce, data, entropy);
    OPENSSL_cleanse(wrap.data(), wrap.size());
    if (!sealed) return Unreachable(sealed.error().message());
    return std::string(kBlobPrefix) + handle + ":" + nonce + *sealed;
  }

  KeyStoreResult<std::string> Unprotect(std::string_view blob, std::string_view entropy) override {
    std::string handle = HandleOf(blob);
    if (handle.empty()) return Rejected("the key file is not sealed by this key store");
    auto found =
        Call([handle](SecretService* service, GCancellable* cancel) -> KeyStoreResult<std::string> {
          auto items = Search(service, handle, cancel, /*load_secrets=*/true);
          if (!items) return items.error();
          bool locked = false;
          for (GList* l = items->get(); l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
              locked = true;
              continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) continue;
            gsize size = 0;
            const gchar* bytes = secret_value_get(value, &size);
            std::string out(bytes, size);
            secret_value_unref(value);
            return out;
          }
          if (locked) return Locked();
          // A service may leave the items of a locked collection out of the
          // search; then "not there" cannot be told from "locked".
          auto collection = DefaultCollection(service, cancel);
          if (collection && secret_collection_get_locked(collection->get())) return Locked();
          return Rejected("the sealing key is not in this keyring");
        });
    if (!found) return found.error();
    auto wrap = encoding::HexDecode(*found);
    OPENSSL_cleanse(found->data(), found->size());
    if (!wrap || wrap->size() != 32) return Rejected("the sealing key is damaged");
    auto opened =
        crypto::OpenAESGCM(*wrap, blob.substr(kHead, kNonce), blob.substr(kHead + kNonce), entropy);
    OPENSSL_cleanse(wrap->data(), wrap->size());
    if (!opened) return Rejected("the key file does not open with its sealing key");
    return std::move(*opened);
  }

  KeyStoreResult<void> Forget(std::string_view blob) override {
    std::string handle = HandleOf(blob);
    if (handle.empty()) return {};
    auto done =
        Call([handle](SecretService* service, GCancellable* cancel) -> KeyStoreResult<std::string> {
          auto items = Search(service, handle, cancel, /*load_secrets=*/false);
          if (!items) return items.error();
          for (GList* l = items->get(); l != nullptr; l = l->next) {
            // Deleting from a locked collection would prompt.
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return Locked();
          }
          for (GList* l = items->get(); l != nullptr; l = l->next) {
            GError* raw = nullptr;
            secret_item_delete_sync(static_cast<SecretItem*>(l->data), cancel, &raw);
            GErrorPtr error(raw);
            if (error) return Unreachable(Text(error));
          }
          return std::string();
        });
    if (!done) return done.error();
    return {};
  }

 private:
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<JobQueue> queue_;  // shared with the worker, which may outlive us
};

}  // namespace

std::unique_ptr<KeyProtector> NewSecretServiceProtector(std::chrono::milliseconds timeout) {
  // Without a configured session bus GLib would try to autolaunch one; a
  // desktop session always exports the address, so its absence means "none".
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return nullptr;
  std::unique_ptr<SecretServiceProtector> protector;
  try {
    protector = std::make_unique<SecretServiceProtector>(timeout);
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: no key store in this run
  }
  // Opening a session is a real round trip to the service; a bus without a
  // keyring fails here.
  auto probe = protector->Call(
      [](SecretService*, GCancellable*) -> KeyStoreResult<std::string> { return std::string(); });
  if (!probe) return nullptr;
  return protector;
}

}  // namespace ardun::secrets
