// The bound facade's method table: the facade over the core and every method
// registered on it. Without a core the table only knows the names, which the
// window needs before the core exists.
#include "app/api.h"
#include "app/app.h"
#include "cmd/ardunai/shell.h"
#include "rpc/method_table.h"

namespace ardun::shell {
namespace {

// The facade must exist before the table that points at it.
struct Facade {
  std::unique_ptr<app::API> api;
};

class BoundTable final : private Facade, public rpc::Methods<app::API> {
 public:
  explicit BoundTable(app::App* core)
      : Facade{core != nullptr ? std::make_unique<app::API>(*core) : nullptr},
        Methods(Facade::api.get()) {
    app::RegisterAPI(*this);
    app::RegisterCareAPI(*this);
  }
};

}  // namespace

std::unique_ptr<rpc::Table> MakeMethods(app::App* core) {
  return std::make_unique<BoundTable>(core);
}

}  // namespace ardun::shell
