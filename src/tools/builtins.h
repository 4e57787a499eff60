// The tools the program always offers, and what they need from the
// application core (`Env`). RegisterBuiltins creates the notes and reminders
// tables, registers the built-in tools and hands the two stores back.
//
// The web, file and shell tools take the same `Env`; they are registered from
// the one table in builtins.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tools/notes.h"
#include "tools/registry.h"
#include "tools/reminders.h"

namespace ardun::store {
class DB;
}

namespace ardun::tools {

// The search keys in force.
struct SearchKeys {
  std::string brave;
  std::string tavily;
};

// What the built-in tools need from the application core. Every function may
// be empty and may be called from any thread.
// Addresses of the search services; settings may point them elsewhere.
struct SearchEndpoints {
  std::string brave = "https://api.search.brave.com";
  std::string tavily = "https://api.tavily.com";
  std::string duckduckgo = "https://html.duckduckgo.com";
  // The domain whose "/l/?uddg=" redirect links and "/y.js" advertisements
  // appear in the results page.
  std::string duckduckgo_domain = "duckduckgo.com";
};

struct Env {
  store::DB* db = nullptr;  // notes and reminders; REQUIRED
  // The user's allowed folders, asked afresh at every file or shell call;
  // empty means no folder is allowed.
  std::function<std::vector<std::string>()> roots;
  // Where "fs.delete" moves things; empty means deleting is not configured.
  std::string trash_dir;
  // Shows a notification; empty means "system.notify" shows nothing.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Opens a web page; empty means the desktop's default handler
  // (platform::OpenWithSystem).
  std::function<Status(const std::string& url)> open_url;
  // The search keys; empty means none.
  std::function<SearchKeys()> search_keys;
  // Where "web.search" sends its queries.
  SearchEndpoints search_endpoints;
  // The wall clock of the tools and stores (a FakeClock in tests); null means the real one.
  const Clock* clock = nullptr;
};

// The stores RegisterBuiltins makes; the core keeps them for the pages.
struct Stores {
  std::shared_ptr<Notes> notes;
  std::shared_ptr<Reminders> reminders;
};

// Creates the tables, makes the stores (the reminders' notify hook is
// `env.notify`) and registers every built-in tool in table order. Calling it
// again replaces each tool with a fresh one. REQUIRES: env.db is set.
ardun::Result<Stores> RegisterBuiltins(Registry& reg, const Env& env);

// "0 B", "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", "5.0 GB".
std::string HumanSize(int64_t n);

}  // namespace ardun::tools
