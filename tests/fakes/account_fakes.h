// Loopback fakes of the online account's services, speaking their wire formats:
//  - FakeHostedProject: the hosted project's auth API ("/auth/v1/": sign-up,
//    password, refresh-token rotation, PKCE, recover, logout, the provider
//    authorize page) and its REST API ("/rest/v1/") in PostgREST's query
//    syntax (select, eq/gt filters, order, limit, on_conflict upserts with
//    merge-duplicates, PATCH, DELETE, the rpc delete_my_account), with its own
//    tables and the row rules of the project's setup script (supabase/setup.sql)
//    enforced for the bearer's user; also the product
//    site's "/signin.html", which returns to the app's callback with a fresh
//    refresh token of the site user.
//  - FakeGoogle: Google's OAuth endpoints (authorize with PKCE S256, token,
//    revoke, user info) and Drive v3's app-data folder (resumable upload,
//    list, download, delete).
//  - BrowserStub: stands in for the user's browser: follows a sign-in address
//    through its redirects to the loopback callback, on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

using OJson = nlohmann::ordered_json;

// "a=1&b=x+y" decoded ('+' is a space); repeated keys keep the first value.
std::multimap<std::string, std::string> ParseForm(std::string_view body);
std::string PercentDecode(std::string_view s, bool plus_is_space = true);

class FakeHostedProject {
 public:
  FakeHostedProject();
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string URL() const { return server_.URL(); }
  FakeServer& server() { return server_; }

  // The publishable key the project accepts.
  static constexpr const char* kKey = "sb_publishable_TestKeyOfTheLoopbackFakeXyz01";

  // Adds a confirmed user; returns the id.
  std::string AddUser(const std::string& email, const std::string& password,
                      const std::string& name = "");
  // New sign-ups wait for e-mail confirmation (no session in the reply).
  void SetConfirmSignups(bool on);
  // The user the provider authorize page and the site sign-in page sign in.
  void SetBrowserUser(const std::string& id);
  // A fresh refresh token of `id`, as another device would hold.
  std::string MintRefresh(const std::string& id);
  // Lifetime of new access tokens, seconds.
  void SetAccessTTL(int64_t s);
  // Refresh requests wait this long before answering (to overlap callers).
  void SetRefreshDelay(std::chrono::milliseconds d);
  // The next refresh answers `status` with `body`.
  void FailNextRefresh(int status, std::string body);
  int RefreshRequests() const { return refreshes_.load(); }
  // Revokes every token of `id`, as a sign-out elsewhere does.
  void RevokeUser(const std::string& id);

  // Table rows as stored (for checks and for rows other devices write).
  std::vector<OJson> Rows(const std::string& table) const;
  void Insert(const std::string& table, OJson row);
  // A table the project lacks: every request on it gets PostgREST's 404.
  void DropTable(const std::string& table);

 private:
  struct UserRec {
    std::string id, email, password, name;
    bool confirmed = true;
  };
  struct Token {
    std::string user;
    std::chrono::steady_clock::time_point until;
  };
  Reply Auth(const Request& r);
  Reply Rest(const Request& r);
  OJson SessionFor(const std::string& user_id);  // REQUIRES: mu_
  OJson UserJSON(const UserRec& u) const;
  // The caller's user id from the bearer token, or "" (REQUIRES: mu_).
  std::string Caller(const Request& r);
  // The rules of the project's row-level security policies (REQUIRES: mu_):
  // a row is the user's when its `user_id` (a profile: its `id`) is the
  // user's id; a row may be written when it is the user's and, for commands
  // and remote sessions, names one of the user's own devices.
  bool Owns(const std::string& table, const OJson& row, const std::string& user);
  bool MayWrite(const std::string& table, const OJson& row, const std::string& user);

  FakeServer server_;
  mutable std::mutex mu_;                       // guards everything below
  std::map<std::string, UserRec> users_;        // id → user
  std::map<std::string, Token> access_;         // access token → user
  std::map<std::string, std::string> refresh_;  // refresh token → user (live ones)
  std::map<std::string, std::pair<std::string, std::string>> codes_;  // code → (challenge, user)
  std::map<std::string, std::vector<OJson>> tables_;
  std::set<std::string> dropped_;
  bool confirm_ = false;
  std::string browser_user_;
  int64_t ttl_ = 3600;
  std::chrono::milliseconds refresh_delay_{0};
  int fail_status_ = 0;
  std::string fail_body_;
  std::atomic<int> refreshes_{0};
  int seq_ = 0;
};

class FakeGoogle {
 public:
  FakeGoogle();
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string URL() const { return server_.URL(); }
  FakeServer& server() { return server_; }

  static constexpr const char* kClientID = "1234-test.apps.googleusercontent.com";

  // The account the authorize page signs in.
  void SetUser(std::string email, std::string name, std::string sub);
  void SetAccessTTL(int64_t s);
  // The upload session address answered by upload init; "" = the fake's own.
  void SetUploadLocation(std::string location);
  // The next token request answers 400 with this "error".
  void FailNextToken(std::string error);
  int TokenRequests() const { return tokens_.load(); }
  int PutRequests() const { return puts_.load(); }
  bool Revoked(const std::string& refresh) const;
  // Stored files: id → (name, bytes).
  size_t FileCount() const;
  // Adds a file with a given modification time (seconds since the epoch).
  void AddFile(std::string name, std::string data, int64_t modified);

 private:
  struct File {
    std::string id, name, data;
    int64_t modified = 0;
  };
  bool Bearer(const Request& r);  // REQUIRES: mu_
  Reply Token(const Request& r);

  FakeServer server_;
  mutable std::mutex mu_;
  std::string email_ = "user@example.com", name_ = "Test User", sub_ = "1001";
  int64_t ttl_ = 3600;
  std::string upload_location_;
  std::string fail_;
  std::map<std::string, std::pair<std::string, std::string>>
      codes_;  // code → (challenge, redirect)
  std::set<std::string> access_, refresh_, revoked_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> uploads_;  // upload id → name
  std::atomic<int> tokens_{0}, puts_{0};
  int seq_ = 0;
};

class BrowserStub {
 public:
  ~BrowserStub();
  // The open function: records the address and follows it on a thread.
  void Open(const std::string& url);
  // Changes the loopback callback address before it is requested (e.g. a
  // wrong state); identity unless set.
  std::function<std::string(std::string)> Tamper;
  // Records the address but never visits it (a user who leaves the tab).
  bool Idle = false;
  std::vector<std::string> Opened() const;
  // The bodies of the callback pages the browser received.
  std::vector<std::string> Pages() const;
  // Waits for the followed addresses to finish.
  void Join();
  // Requests `url` once (GET), returning (status, body).
  static std::pair<int, std::string> Get(const std::string& url);

 private:
  void Follow(std::string url);
  mutable std::mutex mu_;
  std::vector<std::string> opened_, pages_;
  std::vector<std::thread> threads_;
};

}  // namespace ardun::fakes
