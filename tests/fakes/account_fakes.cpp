#include "account_fakes.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <random>

namespace ardun::fakes {

namespace {

// Appends 24 hex digits to the prefix: 16 from a whole 64-bit draw and 8 from the low half of a
// second one. The generator is shared by all callers in the process, so it has its own mutex and
// does not depend on any object's mu_.
std::string RandomToken(const char* prefix) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard l(mu);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%016llx%08llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng() & 0xffffffff));
  return std::string(prefix) + buf;
}

// Turns a PKCE verifier into its S256 challenge: SHA-256, then base64 in the URL alphabet without
// padding. The 32-byte digest encodes to 44 characters ending in one '=', so the result has 43.
std::string S256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // EVP_EncodeBlock also writes a terminating NUL, so 32 input bytes need 45 bytes of room here.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, sizeof(d));
  std::string out(reinterpret_cast<char*>(b64), n);
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Gives an empty string when the header is absent or has another scheme. Issued tokens are never
// empty, so the lookups that use this result simply fail in that case.
std::string Bearer(const Request& r) {
  std::string h = r.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// An absent key and a key with an empty value look the same to the caller, which is why the routes
// test for empty() rather than for presence.
std::string First(const std::multimap<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// The query of a request target, decoded the way PostgREST does.
std::multimap<std::string, std::string> QueryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::multimap<std::string, std::string>{}
                                : ParseForm(std::string_view(target).substr(q + 1));
}

// Nanoseconds since the epoch of an RFC 3339 UTC time; -1 when it is not one.
int64_t ParseTime(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  int used = 0;
  // The %n stores how many characters were read but is not counted in sscanf's result, so six
  // means that all the fields were found and used is set.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) {
    return -1;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t ns = static_cast<int64_t>(timegm(&tm)) * 1000000000;
  size_t i = used;
  if (i < s.size() && s[i] == '.') {
    // The first fraction digit is worth 100000000 ns, so ".25" adds 200000000 + 50000000. After
    // nine digits scale reaches 0 and further digits are read but add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Only a closing 'Z' with nothing after it is accepted; a numeric offset such as "+00:00" gives
  // -1.
  if (i >= s.size() || s[i] != 'Z' || i + 1 != s.size()) return -1;
  return ns;
}

// Gives a JSON value the form it has in a query string: strings lose their quotes, while numbers
// and booleans keep their JSON spelling. Filters and sorting can then compare it with plain text.
std::string ValueText(const OJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

Reply PGError(int status, std::string code, std::string message) {
  return Reply::JSON(
      OJson{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}.dump(),
      status);
}

}  // namespace

// A '%' without two hex digits after it is copied as it stands, so "%4" stays "%4" while "%41"
// becomes "A". Malformed input therefore never makes stoi throw.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" inside a value does not
// break it apart. Repeated keys are all kept, and empty parts, as in "a=1&&b=2", are skipped.
std::multimap<std::string, std::string> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  // The bound includes body.size() so that the last part is handled: its amp is set to the size,
  // and pos then moves one past it and ends the loop. An empty body passes once and adds nothing.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view part = body.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string k = PercentDecode(part.substr(0, eq));
      // A key without '=' is kept with an empty value; eq + 1 would wrap to 0 for npos, hence the
      // test.
      std::string v = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
      out.emplace(std::move(k), std::move(v));
    }
    pos = amp + 1;
  }
  return out;
}

// ---------------------------------------------------------------- hosted project

FakeHostedProject::FakeHostedProject() {
  server_.Handle("POST", "/auth/v1/*", [this](const Request& r) { return Auth(r); });
  server_.Handle("GET", "/auth/v1/authorize", [this](const Request& r) {
    auto q = QueryOf(r.target);
    if (r.query.count("apikey") == 0 && First(q, "provider").empty()) {
      return Reply::JSON(R"({"message":"missing provider"})", 400);
    }
    std::lock_guard l(mu_);
    std::string method = First(q, "code_challenge_method");
    if (method != "s256" && method != "S256") {
      return Reply::JSON(R"({"message":"code challenge method must be s256"})", 400);
    }
    std::string code = RandomToken("code_");
    // Binds the code to the challenge and to whoever is the browser user now. A later
    // SetBrowserUser does not change whom this code signs in.
    codes_[code] = {First(q, "code_challenge"), browser_user_};
    std::string to = First(q, "redirect_to");
    // Joins the code with '&' when the redirect target already has a query, so "/cb?x=1" becomes
    // "/cb?x=1&code=..." and keeps its own parameters.
    return Reply::Redirect(to + (to.find('?') == std::string::npos ? "?" : "&") + "code=" + code);
  });
  // Acts as a hosted sign-in page that finishes at once: it mints a refresh token for the browser
  // user and sends it to /callback on the loopback port given in "app". No code or challenge takes
  // part in this path.
  server_.Handle("GET", "/signin.html", [this](const Request& r) {
    auto q = QueryOf(r.target);
    std::string token;
    {
      std::lock_guard l(mu_);
      token = RandomToken("rt_");
      refresh_[token] = browser_user_;
    }
    return Reply::Redirect("http://127.0.0.1:" + First(q, "app") + "/callback?state=" +
                           httplib::detail::encode_query_param(First(q, "state")) +
                           "&refresh_token=" + token);
  });
  auto rest = [this](const Request& r) { return Rest(r); };
  for (const char* m : {"GET", "POST", "PATCH", "DELETE"}) server_.Handle(m, "/rest/v1/*", rest);
}

// Users added here are confirmed from the start, unlike signups while confirm_ is on. The id joins
// a counter and a random token, and the first user becomes the browser user if none is set.
std::string FakeHostedProject::AddUser(const std::string& email, const std::string& password,
                                       const std::string& name) {
  std::lock_guard l(mu_);
  std::string id = "u" + std::to_string(++seq_) + "-" + RandomToken("");
  users_[id] = UserRec{id, email, password, name, true};
  if (browser_user_.empty()) browser_user_ = id;
  return id;
}

void FakeHostedProject::SetConfirmSignups(bool on) {
  std::lock_guard l(mu_);
  confirm_ = on;
}
void FakeHostedProject::SetBrowserUser(const std::string& id) {
  std::lock_guard l(mu_);
  browser_user_ = id;
}
// Gives a test a refresh token without any sign-in. It is stored like the issued ones, so it also
// works once and goes away with RevokeUser.
std::string FakeHostedProject::MintRefresh(const std::string& id) {
  std::lock_guard l(mu_);
  std::string t = RandomToken("rt_");
  refresh_[t] = id;
  return t;
}
// Applies to sessions issued from now on, because each access token stores its own end time when
// it is made.
void FakeHostedProject::SetAccessTTL(int64_t s) {
  std::lock_guard l(mu_);
  ttl_ = s;
}
void FakeHostedProject::SetRefreshDelay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  refresh_delay_ = d;
}
// Arms one failure: the next refresh that gets as far as the check answers with this status and
// body and then disarms it. Status 0 means that no failure is armed.
void FakeHostedProject::FailNextRefresh(int status, std::string body) {
  std::lock_guard l(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}
// Ends the user's sessions but keeps the account and its rows, so a password sign-in works again
// afterwards.
void FakeHostedProject::RevokeUser(const std::string& id) {
  std::lock_guard l(mu_);
  std::erase_if(access_, [&](const auto& kv) { return kv.second.user == id; });
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second == id; });
}
// Returns a copy, so the caller can read it after the lock is gone while requests go on changing
// the table. A dropped table's rows can still be read here.
std::vector<OJson> FakeHostedProject::Rows(const std::string& table) const {
  std::lock_guard l(mu_);
  auto it = tables_.find(table);
  return it == tables_.end() ? std::vector<OJson>{} : it->second;
}
// Stores the row as given, with no ownership check and no default columns, so a test can place
// rows for any user or rows that a POST would refuse.
void FakeHostedProject::Insert(const std::string& table, OJson row) {
  std::lock_guard l(mu_);
  tables_[table].push_back(std::move(row));
}
// Only makes Rest answer that the relation does not exist; the stored rows stay in tables_.
void FakeHostedProject::DropTable(const std::string& table) {
  std::lock_guard l(mu_);
  dropped_.insert(table);
}

OJson FakeHostedProject::UserJSON(const UserRec& u) const {
  OJson meta = OJson::object();
  if (!u.name.empty()) meta["full_name"] = u.name;
  return OJson{{"id", u.id},
               {"email", u.email},
               {"phone", ""},
               {"app_metadata", {{"provider", "email"}}},
               {"user_metadata", meta},
               {"identities", OJson::array()}};
}

// Issues a new access and refresh token pair and records both, so the caller must hold mu_.
// Earlier tokens of the same user stay valid, which lets one account have several sessions.
OJson FakeHostedProject::SessionFor(const std::string& user_id) {
  std::string at = RandomToken("at_"), rt = RandomToken("rt_");
  access_[at] = Token{user_id, std::chrono::steady_clock::now() + std::chrono::seconds(ttl_)};
  refresh_[rt] = user_id;
  return OJson{{"access_token", at},
               {"token_type", "bearer"},
               {"expires_in", ttl_},
               {"refresh_token", rt},
               {"user", UserJSON(users_[user_id])}};
}

// Maps the bearer token to a user id, or to an empty string when the token is unknown, has expired
// or belongs to a deleted account. Callers turn the empty string into a 401. Reads access_ and
// users_, so mu_ must be held.
std::string FakeHostedProject::Caller(const Request& r) {
  auto it = access_.find(Bearer(r));
  if (it == access_.end() || std::chrono::steady_clock::now() > it->second.until) return "";
  if (!users_.count(it->second.user)) return "";
  return it->second.user;
}

// Checks the key, then the headers, then the body, and only then picks the endpoint by path. Each
// branch takes mu_ for itself instead of the whole method, because the refresh branch has to sleep
// without it.
Reply FakeHostedProject::Auth(const Request& r) {
  if (r.Header("apikey") != kKey) return Reply::JSON(R"({"message":"Invalid API key"})", 401);
  // Logout is the only endpoint here that is called on behalf of a signed-in user; a bearer on any
  // other one is refused, so a client that sends a stale token while signing in or refreshing
  // shows up in the tests.
  if (r.HasHeader("Authorization") && r.path != "/auth/v1/logout") {
    return Reply::JSON(R"({"message":"unexpected bearer"})", 400);
  }
  OJson body = OJson::object();
  if (!r.body.empty()) {
    try {
      body = OJson::parse(r.body);
    } catch (const std::exception&) {
      return Reply::JSON(R"({"error":"bad_json","msg":"Could not parse request body as JSON"})",
                         400);
    }
  }
  // A missing field and a field that is not a string both read as empty, so the branches below
  // need no type checks of their own.
  auto str = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto q = QueryOf(r.target);
  if (r.path == "/auth/v1/signup") {
    std::lock_guard l(mu_);
    for (const auto& [id, u] : users_) {
      if (u.email == str("email")) {
        return Reply::JSON(R"({"code":422,"msg":"User already registered"})", 422);
      }
    }
    std::string id = "u" + std::to_string(++seq_) + "-" + RandomToken("");
    std::string name;
    if (auto d = body.find("data"); d != body.end() && d->is_object() && d->contains("full_name")) {
      name = (*d)["full_name"].get<std::string>();
    }
    users_[id] = UserRec{id, str("email"), str("password"), name, !confirm_};
    // With confirmation on, the reply is the bare user without tokens, and the password grant
    // refuses the account with "Email not confirmed". With it off, signup returns a session
    // straight away.
    if (confirm_) return Reply::JSON(UserJSON(users_[id]).dump());
    return Reply::JSON(SessionFor(id).dump());
  }
  if (r.path == "/auth/v1/recover") return Reply::JSON("{}");
  if (r.path == "/auth/v1/logout") {
    std::lock_guard l(mu_);
    std::string user = Caller(r);
    if (user.empty()) return Reply::JSON(R"({"message":"invalid JWT"})", 401);
    // Logout ends every session of the user, not just the one whose token was sent.
    std::erase_if(access_, [&](const auto& kv) { return kv.second.user == user; });
    std::erase_if(refresh_, [&](const auto& kv) { return kv.second == user; });
    return Reply{204, "", "", {}, nullptr};
  }
  if (r.path != "/auth/v1/token") return Reply::JSON(R"({"message":"not found"})", 404);
  std::string grant = First(q, "grant_type");
  if (grant == "password") {
    std::lock_guard l(mu_);
    for (const auto& [id, u] : users_) {
      if (u.email == str("email") && u.password == str("password")) {
        if (!u.confirmed) {
          return Reply::JSON(
              R"({"error":"invalid_grant","error_description":"Email not confirmed"})", 400);
        }
        return Reply::JSON(SessionFor(id).dump());
      }
    }
    return Reply::JSON(
        R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", 400);
  }
  if (grant == "refresh_token") {
    // Counted before the delay and before any check, so refused and injected-failure attempts are
    // included.
    ++refreshes_;
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(mu_);
      delay = refresh_delay_;
    }
    // Sleeps without mu_, so other requests go on and several refreshes can overlap. If two carry
    // the same token, the first to take the lock afterwards rotates it and the second gets
    // "Already Used".
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard l(mu_);
    // The armed failure is answered before the token is looked up, so the token is not used up and
    // a retry with it can still succeed.
    if (fail_status_ != 0) {
      Reply rep = Reply::JSON(fail_body_, fail_status_);
      fail_status_ = 0;
      return rep;
    }
    auto it = refresh_.find(str("refresh_token"));
    if (it == refresh_.end() || !users_.count(it->second)) {
      return Reply::JSON(
          R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})",
          400);
    }
    // Copied out because erase invalidates the iterator, and SessionFor needs the id after that.
    std::string user = it->second;
    refresh_.erase(it);  // rotation: a refresh token works once
    return Reply::JSON(SessionFor(user).dump());
  }
  if (grant == "pkce") {
    std::lock_guard l(mu_);
    auto it = codes_.find(str("auth_code"));
    if (it == codes_.end()) {
      return Reply::JSON(R"({"error":"invalid_grant","error_description":"invalid flow state"})",
                         400);
    }
    auto [challenge, user] = it->second;
    // The code is spent before the verifier is checked, so a wrong verifier uses it up and a
    // second try gets "invalid flow state".
    codes_.erase(it);
    if (S256(str("code_verifier")) != challenge) {
      return Reply::JSON(
          R"({"error":"invalid_grant","error_description":"code challenge does not match previously saved code verifier"})",
          400);
    }
    return Reply::JSON(SessionFor(user).dump());
  }
  return Reply::JSON(R"({"error":"unsupported_grant_type"})", 400);
}

// A profiles row is keyed by the account's own id, while other tables name their owner in user_id.
// A row whose owner column is missing or not a string belongs to nobody.
bool FakeHostedProject::Owns(const std::string& table, const OJson& row, const std::string& user) {
  auto it = row.find(table == "profiles" ? "id" : "user_id");
  return it != row.end() && it->is_string() && it->get<std::string>() == user;
}

// Decides whether the row, in the form it would be stored, is allowed. POST, merge and PATCH pass
// the resulting row, so a change of user_id or device_id is checked as well as a new row.
bool FakeHostedProject::MayWrite(const std::string& table, const OJson& row,
                                 const std::string& user) {
  if (!Owns(table, row, user)) return false;
  if (table != "commands" && table != "remote_sessions") return true;
  // Work for a device goes only to a device of the same account.
  auto it = row.find("device_id");
  if (it == row.end() || !it->is_string()) return false;
  for (const auto& d : tables_["devices"]) {
    if (d.value("id", "") == it->get<std::string>()) return d.value("user_id", "") == user;
  }
  // No device with that id is stored, so the row is refused: a devices row has to exist before
  // commands or remote_sessions can point to it. A PATCH of such a row also fails once its device
  // is gone.
  return false;
}

Reply FakeHostedProject::Rest(const Request& r) {
  if (r.Header("apikey") != kKey) {
    return Reply::JSON(R"({"message":"Invalid API key","hint":"Double check your key"})", 401);
  }
  // Held for the whole request, so each request is one atomic step to the others, and the rows
  // reference taken below is not changed by another thread.
  std::lock_guard l(mu_);
  std::string user = Caller(r);
  if (user.empty()) return PGError(401, "PGRST301", "JWT expired");
  std::string table = r.path.substr(std::string_view("/rest/v1/").size());
  auto q = QueryOf(r.target);

  // Handled before the table check, since this path is a procedure and not a table name. It
  // removes the caller's rows from every table, then the account and its tokens, so the access
  // token used for the call stops working too.
  if (table == "rpc/delete_my_account") {
    if (r.method != "POST") return PGError(405, "PGRST", "method not allowed");
    for (auto& [name, rows] : tables_) {
      std::erase_if(rows, [&](const OJson& row) { return Owns(name, row, user); });
    }
    users_.erase(user);
    std::erase_if(access_, [&](const auto& kv) { return kv.second.user == user; });
    std::erase_if(refresh_, [&](const auto& kv) { return kv.second == user; });
    return Reply{204, "", "", {}, nullptr};
  }
  static const std::set<std::string> known = {"devices",        "commands",     "remote_sessions",
                                              "profiles",       "usage_events", "crash_reports",
                                              "message_reports"};
  if (!known.count(table) || dropped_.count(table)) {
    return PGError(404, "42P01", "relation \"public." + table + "\" does not exist");
  }
  auto& rows = tables_[table];

  // Filters: every key that is not a reserved word, "op.value".
  struct Filter {
    std::string col, op, val;
  };
  std::vector<Filter> filters;
  std::string select = "*", order, on_conflict;
  // -1 means no limit. A limit of 0, which atoi also returns for text that is not a number, gives
  // an empty list.
  int limit = -1;
  for (const auto& [k, v] : q) {
    if (k == "select") {
      select = v;
    } else if (k == "order") {
      order = v;
    } else if (k == "limit") {
      limit = std::atoi(v.c_str());
    } else if (k == "on_conflict") {
      on_conflict = v;
    } else {
      // Splits at the first dot only, so "gt.2026-01-01T00:00:00.5Z" gives the operator "gt" and
      // keeps the dot inside the time.
      auto dot = v.find('.');
      if (dot == std::string::npos) return PGError(400, "PGRST100", "failed to parse filter");
      filters.push_back({k, v.substr(0, dot), v.substr(dot + 1)});
    }
  }
  // A row must pass all the filters. A missing column reads as "null", so "eq.null" finds both
  // absent and null columns, and an operator other than eq or gt matches no row.
  auto matches = [&](const OJson& row) {
    for (const auto& f : filters) {
      auto it = row.find(f.col);
      std::string have = it == row.end() ? "null" : ValueText(*it);
      if (f.op == "eq") {
        if (have != f.val) return false;
      } else if (f.op == "gt") {
        int64_t a = ParseTime(have), b = ParseTime(f.val);
        // Times are compared as nanoseconds, because as text "00:00:00.5Z" sorts before
        // "00:00:00Z" ('.' is less than 'Z') though it is later. If either side is not a time, the
        // comparison is by text, where "9" is greater than "10".
        if (a < 0 || b < 0 ? !(have > f.val) : !(a > b)) return false;
      } else {
        return false;
      }
    }
    return true;
  };

  if (r.method == "GET") {
    std::vector<OJson> out;
    for (const auto& row : rows) {
      // Rows of other users are left out silently instead of causing an error, as row-level
      // security does for reads.
      if (Owns(table, row, user) && matches(row)) out.push_back(row);
    }
    if (!order.empty()) {
      auto dot = order.find('.');
      std::string col = order.substr(0, dot);
      bool desc = dot != std::string::npos && order.substr(dot + 1) == "desc";
      // Rows with equal keys keep their insertion order. "created_at.desc" sorts descending;
      // without that exact suffix the order is ascending. A missing column sorts as the text
      // "null".
      std::stable_sort(out.begin(), out.end(), [&](const OJson& a, const OJson& b) {
        std::string x = ValueText(a.value(col, OJson())), y = ValueText(b.value(col, OJson()));
        int64_t tx = ParseTime(x), ty = ParseTime(y);
        bool less = tx >= 0 && ty >= 0 ? tx < ty : x < y;
        bool greater = tx >= 0 && ty >= 0 ? tx > ty : x > y;
        return desc ? greater : less;
      });
    }
    // Cuts after sorting, so "order=created_at.desc&limit=1" returns the newest row and not the
    // first one stored.
    if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    OJson arr = OJson::array();
    for (auto& row : out) {
      if (select == "*") {
        arr.push_back(row);
        continue;
      }
      OJson pick = OJson::object();
      size_t pos = 0;
      while (pos <= select.size()) {
        size_t c = select.find(',', pos);
        if (c == std::string::npos) c = select.size();
        std::string col = select.substr(pos, c - pos);
        // Columns the row lacks are left out of the result rather than returned as null.
        if (row.contains(col)) pick[col] = row[col];
        pos = c + 1;
      }
      arr.push_back(pick);
    }
    return Reply::JSON(arr.dump());
  }

  // Stays null for DELETE; its items() loop then runs zero times.
  OJson body;
  if (r.method == "POST" || r.method == "PATCH") {
    try {
      body = OJson::parse(r.body);
    } catch (const std::exception&) {
      return PGError(400, "PGRST102", "Empty or invalid json");
    }
    if (!body.is_object()) return PGError(400, "PGRST102", "expected one object");
  }
  if (r.method == "POST") {
    // New rows belong to the caller: another user's id is refused, as the
    // row-level security policy does.
    OJson row = body;
    // Fills in the owner only when it was not sent; a user_id that was sent is kept and judged by
    // MayWrite. A profiles row gets no default and must carry the caller's id itself.
    if (table != "profiles" && !row.contains("user_id")) row["user_id"] = user;
    if (!MayWrite(table, row, user)) {
      return PGError(403, "42501",
                     "new row violates row-level security policy for table \"" + table + "\"");
    }
    if (!row.contains("created_at")) {
      row["created_at"] = "2000-01-01T00:00:00Z";
    }
    std::string prefer = r.Header("Prefer");
    if (!on_conflict.empty()) {
      for (auto& existing : rows) {
        if (existing.value(on_conflict, OJson()) != row.value(on_conflict, OJson())) continue;
        // Tested before the duplicate check, so a clash with another account's row gives 403 even
        // when merging was asked for, and that row is never altered.
        if (!Owns(table, existing, user)) {
          return PGError(403, "42501", "new row violates row-level security policy");
        }
        if (prefer.find("resolution=merge-duplicates") == std::string::npos) {
          return PGError(409, "23505", "duplicate key value violates unique constraint");
        }
        // Works on a copy, so a merge that MayWrite refuses leaves the stored row as it was.
        OJson merged = existing;
        // Copies from body and not from row, so the default created_at filled in above does not
        // overwrite the stored one.
        for (auto& [k, v] : body.items()) merged[k] = v;  // merge: sent columns replaced
        if (!MayWrite(table, merged, user)) {
          return PGError(403, "42501",
                         "new row violates row-level security policy for table \"" + table + "\"");
        }
        existing = std::move(merged);
        return Reply{201, "", "", {}, nullptr};
      }
    }
    rows.push_back(row);
    return Reply{201, "", "", {}, nullptr};
  }
  if (r.method == "PATCH" || r.method == "DELETE") {
    // Refuses a change without a filter, which would otherwise touch all the caller's rows in the
    // table.
    if (filters.empty()) return PGError(400, "21000", "UPDATE requires a WHERE clause");
    // An update whose new row breaks the rules changes nothing, as one
    // statement's failure does.
    std::vector<std::pair<size_t, OJson>> updated;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!Owns(table, rows[i], user) || !matches(rows[i])) continue;
      OJson next = rows[i];
      for (auto& [k, v] : body.items()) next[k] = v;
      if (r.method == "PATCH" && !MayWrite(table, next, user)) {
        return PGError(403, "42501",
                       "new row violates row-level security policy for table \"" + table + "\"");
      }
      updated.emplace_back(i, std::move(next));
    }
    // Goes from the highest index down, because an erase shifts what follows. For matches 1 and 3,
    // removing 3 first leaves 1 in place; removing 1 first would move the other match to 2. No
    // match at all still answers 204.
    for (auto it = updated.rbegin(); it != updated.rend(); ++it) {
      if (r.method == "DELETE") {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(it->first));
      } else {
        rows[it->first] = std::move(it->second);
      }
    }
    return Reply{204, "", "", {}, nullptr};
  }
  return PGError(405, "PGRST", "method not allowed");
}

// ---------------------------------------------------------------- Google

FakeGoogle::FakeGoogle() {
  server_.Handle("GET", "/o/oauth2/v2/auth", [this](const Request& r) {
    auto q = QueryOf(r.target);
    if (First(q, "client_id") != kClientID || First(q, "code_challenge_method") != "S256" ||
        First(q, "response_type") != "code") {
      return Reply::Text("bad authorization request", 400);
    }
    std::lock_guard l(mu_);
    std::string code = RandomToken("gc_");
    // Keeps the redirect address along with the challenge, since Token requires the exchange to
    // repeat the same one.
    codes_[code] = {First(q, "code_challenge"), First(q, "redirect_uri")};
    return Reply::Redirect(First(q, "redirect_uri") +
                           "?state=" + httplib::detail::encode_query_param(First(q, "state")) +
                           "&code=" + code);
  });
  server_.Handle("POST", "/token", [this](const Request& r) { return Token(r); });
  server_.Handle("POST", "/revoke", [this](const Request& r) {
    auto f = ParseForm(r.body);
    std::lock_guard l(mu_);
    std::string t = First(f, "token");
    // Only a live refresh token can be revoked, so a second call with the same token gets 400.
    // Access tokens already issued go on working.
    if (!refresh_.erase(t)) return Reply::JSON(R"({"error":"invalid_token"})", 400);
    revoked_.insert(t);
    return Reply::JSON("{}");
  });
  server_.Handle("GET", "/v1/userinfo", [this](const Request& r) {
    std::lock_guard l(mu_);
    if (!Bearer(r)) return Reply::JSON(R"({"error":"invalid_token"})", 401);
    return Reply::JSON(OJson{
        {"sub", sub_}, {"email", email_}, {"name", name_}, {"picture", "https://example.com/p.png"}}
                           .dump());
  });
  server_.Handle("POST", "/upload/drive/v3/files", [this](const Request& r) {
    std::lock_guard l(mu_);
    if (!Bearer(r)) return Reply::JSON(R"({"error":{"code":401}})", 401);
    auto q = QueryOf(r.target);
    OJson meta;
    try {
      meta = OJson::parse(r.body);
    } catch (const std::exception&) {
      return Reply::JSON(R"({"error":{"code":400}})", 400);
    }
    // Opens an upload session: only the name is stored now, and the content comes with the PUT to
    // the address in Location. The file must be meant for appDataFolder and nothing else.
    if (First(q, "uploadType") != "resumable" ||
        meta.value("parents", OJson()) != OJson::array({"appDataFolder"})) {
      return Reply::JSON(R"({"error":{"code":400}})", 400);
    }
    std::string id = RandomToken("up");
    uploads_[id] = meta.value("name", "");
    Reply rep = Reply::JSON("");
    rep.headers.push_back({"Location", upload_location_.empty()
                                           ? URL() +
                                                 "/upload/drive/v3/files?uploadType="
                                                 "resumable&upload_id=" +
                                                 id
                                           : upload_location_});
    return rep;
  });
  server_.Handle("PUT", "/upload/drive/v3/files", [this](const Request& r) {
    ++puts_;
    std::lock_guard l(mu_);
    // The upload_id in the address is what identifies the session, so a bearer token sent along
    // with the content is refused.
    if (r.HasHeader("Authorization")) return Reply::JSON(R"({"error":"bearer on session"})", 400);
    auto q = QueryOf(r.target);
    auto it = uploads_.find(First(q, "upload_id"));
    if (it == uploads_.end()) return Reply::JSON(R"({"error":{"code":404}})", 404);
    // The braces are evaluated from left to right, so ++seq_ takes effect before the last field
    // reads seq_. Each upload thus gets a later modified value than the one before: seq_ 3 gives
    // 1767225603.
    File f{"f" + std::to_string(++seq_) + RandomToken(""), it->second, r.body, 1767225600 + seq_};
    // One PUT carries the whole file and closes the session; a repeat to the same address gets
    // 404.
    uploads_.erase(it);
    files_[f.id] = f;
    return Reply::JSON(OJson{{"id", f.id},
                             {"name", f.name},
                             {"size", std::to_string(f.data.size())},
                             {"modifiedTime", "2026-01-01T00:00:00.000Z"}}
                           .dump());
  });
  server_.Handle("GET", "/drive/v3/files", [this](const Request& r) {
    std::lock_guard l(mu_);
    if (!Bearer(r)) return Reply::JSON(R"({"error":{"code":401}})", 401);
    auto q = QueryOf(r.target);
    if (First(q, "spaces") != "appDataFolder") return Reply::JSON(R"({"error":{}})", 400);
    std::vector<File> all;
    for (auto& [id, f] : files_) all.push_back(f);
    std::sort(all.begin(), all.end(),
              [](const File& a, const File& b) { return a.modified > b.modified; });
    // A missing or zero pageSize leaves the list whole. The cut comes after the sort, so the
    // newest files are kept.
    size_t size = std::atoi(First(q, "pageSize").c_str());
    if (size > 0 && all.size() > size) all.resize(size);
    OJson files = OJson::array();
    for (auto& f : all) {
      files.push_back({{"id", f.id},
                       {"name", f.name},
                       {"size", std::to_string(f.data.size())},
                       {"modifiedTime", std::to_string(f.modified)}});
    }
    return Reply::JSON(OJson{{"files", files}}.dump());
  });
  server_.Handle("GET", "/drive/v3/files/*", [this](const Request& r) {
    std::lock_guard l(mu_);
    if (!Bearer(r)) return Reply::JSON(R"({"error":{"code":401}})", 401);
    auto it = files_.find(r.path.substr(std::string_view("/drive/v3/files/").size()));
    // Only content downloads are served: without an "alt" parameter even an existing file answers
    // 404.
    if (it == files_.end() || r.query.count("alt") == 0) {
      return Reply::JSON(R"({"error":{"code":404}})", 404);
    }
    Reply rep = Reply::Text(it->second.data);
    rep.content_type = "application/octet-stream";
    return rep;
  });
  server_.Handle("DELETE", "/drive/v3/files/*", [this](const Request& r) {
    std::lock_guard l(mu_);
    if (!Bearer(r)) return Reply::JSON(R"({"error":{"code":401}})", 401);
    if (!files_.erase(r.path.substr(std::string_view("/drive/v3/files/").size()))) {
      return Reply::JSON(R"({"error":{"code":404}})", 404);
    }
    return Reply{204, "", "", {}, nullptr};
  });
}

// The fakes:: qualifier is needed because this member hides the free function of the same name. An
// absent header gives an empty string, which is not among the issued tokens.
bool FakeGoogle::Bearer(const Request& r) { return access_.count(fakes::Bearer(r)) > 0; }

// Handles both the code exchange and the refresh. Unlike the hosted project's refresh, this one
// does not rotate: the refresh token stays valid and the reply carries only a new access token.
Reply FakeGoogle::Token(const Request& r) {
  ++tokens_;
  auto f = ParseForm(r.body);
  std::lock_guard l(mu_);
  if (!fail_.empty()) {
    std::string e = std::move(fail_);
    // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the
    // failure could stay armed for later requests.
    fail_.clear();
    return Reply::JSON(OJson{{"error", e}, {"error_description", "refused"}}.dump(), 400);
  }
  if (First(f, "client_id") != kClientID) {
    return Reply::JSON(
        R"({"error":"invalid_client","error_description":"The OAuth client was not found."})", 401);
  }
  std::string grant = First(f, "grant_type");
  OJson out = {{"token_type", "Bearer"}, {"expires_in", ttl_}};
  if (grant == "authorization_code") {
    auto it = codes_.find(First(f, "code"));
    if (it == codes_.end()) {
      return Reply::JSON(R"({"error":"invalid_grant","error_description":"Bad code"})", 400);
    }
    auto [challenge, redirect] = it->second;
    // Spent before the checks, so a wrong verifier or redirect address also uses up the code.
    codes_.erase(it);
    if (S256(First(f, "code_verifier")) != challenge || First(f, "redirect_uri") != redirect) {
      return Reply::JSON(
          R"({"error":"invalid_grant","error_description":"code_verifier or redirect mismatch"})",
          400);
    }
    std::string rt = RandomToken("1//");
    refresh_.insert(rt);
    out["refresh_token"] = rt;
  } else if (grant == "refresh_token") {
    if (!refresh_.count(First(f, "refresh_token"))) {
      return Reply::JSON(
          R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
          400);
    }
  } else {
    return Reply::JSON(R"({"error":"unsupported_grant_type"})", 400);
  }
  std::string at = RandomToken("ya29.");
  access_.insert(at);
  out["access_token"] = at;
  return Reply::JSON(out.dump());
}

// The profile is not tied to a token, so tokens issued earlier report the new user as well.
void FakeGoogle::SetUser(std::string email, std::string name, std::string sub) {
  std::lock_guard l(mu_);
  email_ = std::move(email);
  name_ = std::move(name);
  sub_ = std::move(sub);
}
// Changes only the expires_in value that clients are told; access_ keeps no end times, so the
// tokens themselves go on being accepted.
void FakeGoogle::SetAccessTTL(int64_t s) {
  std::lock_guard l(mu_);
  ttl_ = s;
}
// Replaces the Location sent for new uploads, so a test can point the client at another address.
// An empty string brings back this server's own.
void FakeGoogle::SetUploadLocation(std::string location) {
  std::lock_guard l(mu_);
  upload_location_ = std::move(location);
}
void FakeGoogle::FailNextToken(std::string error) {
  std::lock_guard l(mu_);
  fail_ = std::move(error);
}
bool FakeGoogle::Revoked(const std::string& refresh) const {
  std::lock_guard l(mu_);
  return revoked_.count(refresh) > 0;
}
size_t FakeGoogle::FileCount() const {
  std::lock_guard l(mu_);
  return files_.size();
}
// Stores a file without an upload and lets the test choose modified, which decides its place in
// the newest-first list.
void FakeGoogle::AddFile(std::string name, std::string data, int64_t modified) {
  std::lock_guard l(mu_);
  std::string id = "f" + std::to_string(++seq_) + RandomToken("");
  files_[id] = File{id, std::move(name), std::move(data), modified};
}

// ---------------------------------------------------------------- browser

BrowserStub::~BrowserStub() { Join(); }

// Returns at once; the address is followed on a separate thread, so the caller can go on to serve
// the callback that the redirects lead to. With Idle set, the address is only recorded.
void BrowserStub::Open(const std::string& url) {
  std::lock_guard l(mu_);
  opened_.push_back(url);
  if (Idle) return;
  threads_.emplace_back([this, url] { Follow(url); });
}

std::vector<std::string> BrowserStub::Opened() const {
  std::lock_guard l(mu_);
  return opened_;
}
std::vector<std::string> BrowserStub::Pages() const {
  std::lock_guard l(mu_);
  return pages_;
}

void BrowserStub::Join() {
  std::vector<std::thread> ts;
  {
    std::lock_guard l(mu_);
    // Takes the threads out under the lock but joins them without it, because Follow needs mu_ to
    // store its page and would wait forever otherwise.
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

// Makes one request and leaves redirects to Follow. The second value is the Location for a 3xx
// status and the body otherwise; a failed connection gives status 0 and an empty string.
std::pair<int, std::string> BrowserStub::Get(const std::string& url) {
  auto scheme_end = url.find("://");
  auto path_at = url.find('/', scheme_end + 3);
  std::string origin = url.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
  httplib::Client c(origin);
  c.set_url_encode(false);  // send the address exactly, as a browser does
  c.set_connection_timeout(5);
  c.set_read_timeout(20);
  auto res = c.Get(path);
  if (!res) return {0, ""};
  if (res->status >= 300 && res->status < 400)
    return {res->status, res->get_header_value("Location")};
  return {res->status, res->body};
}

// Makes up to five requests, and the first answer that is not a redirect is stored as the page. A
// failed request counts as such an answer and stores an empty page, while a chain still
// redirecting at the fifth request stores none.
void BrowserStub::Follow(std::string url) {
  for (int hop = 0; hop < 5; ++hop) {
    auto path_at = url.find('/', url.find("://") + 3);
    // Tamper sees only addresses whose path begins with "/callback", just before they are
    // requested, so a test can alter what the app receives. The npos test comes first because
    // compare throws when the position is out of range.
    if (Tamper && path_at != std::string::npos && url.compare(path_at, 9, "/callback") == 0) {
      url = Tamper(url);
    }
    auto [status, body] = Get(url);
    if (status >= 300 && status < 400) {
      url = body;
      continue;
    }
    std::lock_guard l(mu_);
    pages_.push_back(body);
    return;
  }
}

}  // namespace ardun::fakes
