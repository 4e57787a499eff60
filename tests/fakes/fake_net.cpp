// ardun-fake-net: one of the online services' loopback fakes on 127.0.0.1
// until interrupted, for the page tests against the development server:
//   ardun-fake-net account --email E --password P [--name N]
//       the hosted account project with one confirmed user (its publishable
//       key is FakeHostedProject::kKey)
//   ardun-fake-net telegram --token T    the Telegram Bot API of one bot
//   ardun-fake-net graph --token T       the WhatsApp Cloud API of the Graph API
// Prints the base URL to configure as its first line.
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "account_fakes.h"
#include "messaging_fakes.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;

template <typename Fake>
int Serve(Fake& fake) {
  if (!fake.Start()) {
    std::cerr << "ardun-fake-net: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::cout << fake.URL() << std::endl;
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ardun-fake-net account --email E --password P [--name N] | "
                 "telegram --token T | graph --token T\n";
    return 2;
  }
  std::string kind = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if (kind == "account") {
    ardun::fakes::FakeHostedProject project;
    if (flags.count("--email")) {
      project.AddUser(flags["--email"], flags["--password"], flags["--name"]);
    }
    return Serve(project);
  }
  if (kind == "telegram") {
    ardun::fakes::FakeTelegram telegram(flags["--token"]);
    return Serve(telegram);
  }
  if (kind == "graph") {
    ardun::fakes::FakeGraph graph(flags["--token"]);
    return Serve(graph);
  }
  std::cerr << "unknown service " << kind << "\n";
  return 2;
}
