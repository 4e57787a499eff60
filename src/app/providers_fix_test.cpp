/*
 * Drives `ProviderRepair` end to end: a local HTTP fake plays the model service, while the
 * settings, the vault and the provider registry are the program's own, on a database in a
 * temporary directory. `Add` registers a provider at the fake's address without touching the
 * settings, so a saved model can only come from a repair or from the test itself. A settings
 * change goes through the fixture's `OnChange` handler back into the registry, which is how a
 * repaired default reaches the next chat. Tests then compare the returned record, the stored
 * record, the saved model and the exact chats the fake received.
 */
#include "app/providers_fix.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/json.h"
#include "fake_server.h"
#include "model_fakes.h"
#include "providers/catalogue.h"
#include "providers/openai.h"
#include "secrets/vault.h"
#include "settings/manager.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Reply;
using fakes::Script;
using List = std::vector<std::string>;

// One chat the fake service received: the model and whether a token limit came.
struct Probe {
  std::string model;
  // True for either spelling of the limit field; false is what a probe with `max_tokens` 0 is
  // expected to send.
  bool limited;
  bool operator==(const Probe&) const = default;
};

// An OpenAI-compatible fake whose chat answers per model: models named in
// `refuse` get that status and message, others answer "ok".
class FakeService {
 public:
  // The script serves the model list; the chat route gets its own handler so that answers can
  // differ per model. The handler checks in a fixed order: total failure, then a refused token
  // limit, then a refusal of the model.
  explicit FakeService(List models) : fake_(Protocol::kOpenAI) {
    Script s;
    s.models = std::move(models);
    fake_.SetScript(s);
    fake_.server().Handle("POST", "/v1/chat/completions", [this](const fakes::Request& r) {
      Json body = Json::parse(r.body);
      std::string model = body.value("model", "");
      bool limited = body.contains("max_tokens") || body.contains("max_completion_tokens");
      std::lock_guard lock(mu_);
      // Recorded before any refusal, so failed chats count in `Probes()` too.
      probes_.push_back({model, limited});
      if (fail_all_) return Reply::JSON(fakes::OpenAIErrorBody("refused"), fail_all_);
      // Comes before the per-model refusal: a limited chat fails on the parameter first, and only
      // a retry without the limit reaches `refuse_`.
      if (limited && refuse_limit_) {
        return Reply::JSON(fakes::OpenAIErrorBody("Unsupported parameter: 'max_tokens'"), 400);
      }
      auto it = refuse_.find(model);
      if (it != refuse_.end()) {
        return Reply::JSON(fakes::OpenAIErrorBody(it->second.second), it->second.first);
      }
      // The name is pasted into the JSON text as it is, so model names in these tests must hold no
      // quotes or backslashes.
      return Reply::JSON(
          R"({"model":")" + model +
          R"(","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
    });
  }
  bool Start() { return fake_.Start(); }
  void Stop() { fake_.Stop(); }
  std::string BaseURL() const { return fake_.BaseURL(); }
  // The wording of `message` matters as much as the status: whether it contains the model's name
  // decides if `verifyProvider` tries other models. A second call for the same model replaces the
  // first.
  void Refuse(const std::string& model, int status, std::string message) {
    std::lock_guard lock(mu_);
    refuse_[model] = {status, std::move(message)};
  }
  void RefuseTokenLimit() { refuse_limit_ = true; }
  // Every call fails with this status.
  void FailAll(int status) {
    // The model list is answered from the script and chats by the handler above, so the status has
    // to be set in both places. Changing a copy of the current script keeps its models.
    Script s = fake_.GetScript();
    s.error_status = status;
    s.error_message = "refused";
    fake_.SetScript(s);
    fail_all_ = status;
  }
  std::vector<Probe> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  FakeModelServer& fake() { return fake_; }

 private:
  FakeModelServer fake_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> refuse_;
  std::vector<Probe> probes_;
  std::atomic<bool> refuse_limit_{false};
  // Both the switch and the status to send: 0 means chats are answered normally.
  std::atomic<int> fail_all_{0};
};

// Members are built in `SetUp` in order of dependence: the database, then the settings and vault
// that use it, then the repair object that refers to both.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardun-repair-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the six X's in place, so it needs the writable buffer
    // of `tmpl`.
    dir_ = ::mkdtemp(tmpl.data());
    auto db = store::DB::Open(dir_ + "/ardun.db", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    settings_ =
        std::make_unique<settings::Manager>(*db_, settings::ManagerOptions{&clock_, 16, dir_});
    auto vault = secrets::Vault::Open(*db_, dir_, nullptr);
    ASSERT_TRUE(vault) << vault.error().message();
    vault_ = std::move(*vault);
    // What the core's provider rebuild does with the per-provider settings.
    settings_->OnChange([this](const settings::Settings& s) {
      // Each provider is rebuilt from the config given to `Add`, not from the one now registered,
      // so nothing of an earlier save lingers. With "gpt-3.5-turbo" added and "gpt-5-mini" saved,
      // the registry then answers "gpt-5-mini".
      for (const auto& [id, entry] : s.providers) {
        auto it = base_.find(id);
        // A settings entry may exist for an id that was never added, as for "unregistered" in the
        // last test.
        if (it == base_.end()) continue;
        providers::Config c = it->second;
        c.Enabled = entry.enabled;
        // An entry that only switches a provider on or off has an empty model and must not wipe
        // the one given to `Add`.
        if (!entry.default_model.empty()) c.DefaultModel = entry.default_model;
        reg_->Register(providers::New(c));
      }
    });
    repair_ = std::make_unique<ProviderRepair>(reg_, *settings_, *vault_,
                                               [this](std::string_view event, const Json& payload) {
                                                 // Checked on every emit, so each test that stores a
                                                 // record also tests the event's name and null
                                                 // payload.
                                                 EXPECT_EQ(event, "providers");
                                                 EXPECT_TRUE(payload.is_null());
                                                 ++events_;
                                               });
  }
  void TearDown() override {
    // Reverse order of creation: `repair_` refers to the settings and the vault, and both refer to
    // the database. The directory goes last, once the database in it is closed.
    repair_.reset();
    vault_.reset();
    settings_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Registers an OpenAI-compatible provider `id` at `base_url`.
  void Add(const std::string& id, const std::string& base_url, const std::string& model,
           bool enabled = true, std::string key = "sk-test", std::string kind = "openai") {
    providers::Config c;
    c.Kind = std::move(kind);
    c.ID = id;
    c.Label = "Label " + id;
    c.BaseURL = base_url;
    c.APIKey = std::move(key);
    c.HasKey = !c.APIKey.empty();
    // Fixed to true, so an empty key makes a provider unconfigured. Tests of keyless servers clear
    // it in `base_` afterwards, which takes effect only when the provider is registered again,
    // directly or by a settings change to its entry.
    c.NeedsKey = true;
    c.Enabled = enabled;
    c.DefaultModel = model;
    base_[id] = c;
    reg_->Register(providers::New(c));
  }
  std::string SavedModel(const std::string& id) {
    auto s = settings_->Get();
    auto it = s.providers.find(id);
    return it == s.providers.end() ? "<none>" : it->second.default_model;
  }

  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<settings::Manager> settings_;
  std::unique_ptr<secrets::Vault> vault_;
  std::shared_ptr<providers::Registry> reg_ = providers::NewRegistry();
  // Configs as `Add` got them, before any settings are laid over them.
  std::map<std::string, providers::Config> base_;
  std::unique_ptr<ProviderRepair> repair_;
  // Atomic because the emit callback may be called from any thread.
  std::atomic<int> events_{0};
};

TEST_F(RepairTest, StatusTableStoresCopiesAndEmitsOnEveryStore) {
  EXPECT_EQ(repair_->provStatus("x"), provState{});
  List many;
  // 450 models are over the limit of 300 and must be cut; the 350 vision names are over it as well
  // but are kept whole.
  for (int i = 0; i < 450; ++i) many.push_back("m" + std::to_string(i));
  List vision(350, "v");
  repair_->setProvStatus("x", "ok", "Connected · m0", many, vision);
  repair_->setProvStatus("x", "ok", "Connected · m0", many, vision);
  // The second store is identical to the first and still emits.
  EXPECT_EQ(events_, 2);
  provState got = repair_->provStatus("x");
  EXPECT_EQ(got.models.size(), 300u);
  // The cut keeps the front of the list: m0 to m299.
  EXPECT_EQ(got.models.back(), "m299");
  EXPECT_EQ(got.vision.size(), 350u);
}

TEST_F(RepairTest, VerifyGoodKeyBadKeyUnconfiguredUnknownUnreachable) {
  FakeService svc({"gpt-5-mini", "gpt-4o"});
  ASSERT_TRUE(svc.Start());
  Add("openai", svc.BaseURL(), "gpt-4o");
  Context ctx = Context::Background();

  provState ok = repair_->verifyProvider(ctx, "openai");
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.text, "Connected · gpt-4o");
  // The list comes back sorted by name, not in the order given to the fake.
  EXPECT_EQ(ok.models, (List{"gpt-4o", "gpt-5-mini"}));
  EXPECT_EQ(ok.vision, (List{"gpt-4o", "gpt-5-mini"}));
  EXPECT_EQ(repair_->provStatus("openai"), ok);
  // A good first answer ends the check: one chat, with the token limit.
  EXPECT_EQ(svc.Probes(), (std::vector<Probe>{{"gpt-4o", true}}));
  EXPECT_EQ(SavedModel("openai"), "<none>");  // a listed default is left alone

  // Now the listing fails as well as the chat. A 401 is no complaint about the model, so the
  // listing's error is the one reported.
  svc.FailAll(401);
  provState bad = repair_->verifyProvider(ctx, "openai");
  EXPECT_EQ(bad.status, "error");
  EXPECT_EQ(bad.text, "Label openai rejected the API key. Check it in Settings → AI models.");
  EXPECT_TRUE(bad.models.empty());

  // An empty key stops the check before any request. "nokey" is not one of the local servers, so
  // the text asks for a key.
  Add("nokey", svc.BaseURL(), "m", true, "");
  provState unset = repair_->verifyProvider(ctx, "nokey");
  EXPECT_EQ(unset.status, "error");
  EXPECT_EQ(unset.text, "Label nokey isn't set up yet. Add a key in Settings → AI models.");
  EXPECT_EQ(repair_->provStatus("nokey"), unset);

  // An unknown id returns before anything is stored, so neither a record nor an event may appear.
  int before = events_;
  provState unknown = repair_->verifyProvider(ctx, "nobody");
  EXPECT_EQ(unknown, (provState{"error", "unknown provider", {}, {}}));
  EXPECT_EQ(repair_->provStatus("nobody"), provState{});
  EXPECT_EQ(events_, before);

  svc.Stop();
  provState down = repair_->verifyProvider(ctx, "openai");
  EXPECT_EQ(down.status, "error");
  EXPECT_EQ(down.text,
            "Couldn't reach Label openai. Check your internet connection (or that the local "
            "server is running).");
}

TEST_F(RepairTest, VerifySwitchesAMissingDefaultBeforeProbing) {
  FakeService svc({"gpt-4.1-mini", "gpt-5-mini", "text-embedding-3-small"});
  ASSERT_TRUE(svc.Start());
  // The list has 3 names, far below the 100 that could mean a cut page, so a default missing from
  // it counts as gone.
  Add("openai", svc.BaseURL(), "gpt-3.5-turbo");
  provState st = repair_->verifyProvider(Context::Background(), "openai");
  EXPECT_EQ(st.text, "Connected · gpt-5-mini");
  EXPECT_EQ(SavedModel("openai"), "gpt-5-mini");
  // `setModel` creates the entry here and must carry over that the provider was enabled; otherwise
  // saving a model would switch it off.
  EXPECT_TRUE(settings_->Get().providers.at("openai").enabled);
  EXPECT_EQ(reg_->Get("openai")->Config().DefaultModel, "gpt-5-mini");
  // The missing model is never chatted with: the switch happens before the first probe.
  EXPECT_EQ(svc.Probes(), (std::vector<Probe>{{"gpt-5-mini", true}}));
}

TEST_F(RepairTest, VerifyRetriesWithoutTokenLimitAfterAParameterRefusal) {
  FakeService svc({"o3"});
  ASSERT_TRUE(svc.Start());
  Add("openai", svc.BaseURL(), "o3");
  svc.RefuseTokenLimit();
  provState st = repair_->verifyProvider(Context::Background(), "openai");
  EXPECT_EQ(st.status, "ok");
  // The refusal concerns the parameter, so the same model is asked again instead of another one.
  EXPECT_EQ(svc.Probes(), (std::vector<Probe>{{"o3", true}, {"o3", false}}));
}

TEST_F(RepairTest, VerifyTriesAlternativesOnlyWhenTheRefusalNamesTheModel) {
  FakeService svc({"gpt-4o", "gpt-5-mini", "gpt-5", "gpt-4.1-mini", "gpt-4.1"});
  ASSERT_TRUE(svc.Start());
  Add("openai", svc.BaseURL(), "gpt-4o");
  // "gpt-4o" is still listed, so its name in this message is the only evidence that lets the check
  // move on to other models.
  svc.Refuse("gpt-4o", 404, "The model `gpt-4o` does not exist or you do not have access to it.");
  svc.Refuse("gpt-5-mini", 404, "The model `gpt-5-mini` does not exist.");
  provState st = repair_->verifyProvider(Context::Background(), "openai");
  EXPECT_EQ(st.status, "ok");
  EXPECT_EQ(st.text, "Connected · gpt-4.1-mini");
  EXPECT_EQ(SavedModel("openai"), "gpt-4.1-mini");
  // Alternatives are probed without a token limit, and the first that answers ends the search, so
  // "gpt-5" and "gpt-4.1" are never asked.
  EXPECT_EQ(svc.Probes(),
            (std::vector<Probe>{{"gpt-4o", true}, {"gpt-5-mini", false}, {"gpt-4.1-mini", false}}));
}

TEST_F(RepairTest, VerifyKeepsAListedModelWhenTheRefusalDoesNotNameIt) {
  FakeService svc({"gpt-4o", "gpt-5-mini"});
  ASSERT_TRUE(svc.Start());
  Add("openai", svc.BaseURL(), "gpt-4o");
  // A 404 from a wrong address says nothing about the model.
  svc.Refuse("gpt-4o", 404, "page not found");
  provState st = repair_->verifyProvider(Context::Background(), "openai");
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.text, "Label openai: HTTP 404: page not found");
  EXPECT_EQ(SavedModel("openai"), "<none>");
  // No second chat: the default is listed and the message does not name it, so no alternative is
  // tried.
  EXPECT_EQ(svc.Probes().size(), 1u);
}

TEST_F(RepairTest, FixModelChoosesFromACompleteList) {
  FakeService svc({"gpt-5-mini", "gpt-4.1-mini", "whisper-1"});
  ASSERT_TRUE(svc.Start());
  Context ctx = Context::Background();

  // The default is gone from the list: the best model replaces it for good.
  Add("openai", svc.BaseURL(), "gpt-4o");
  EXPECT_EQ(repair_->fixModel(ctx, "openai"), "gpt-5-mini");
  EXPECT_EQ(SavedModel("openai"), "gpt-5-mini");

  // The best model is the failing default: the next best answers this request,
  // and the listed choice of the user stays saved.
  EXPECT_EQ(repair_->fixModel(ctx, "openai"), "gpt-4.1-mini");
  // The best pick equals the current default, so the answer comes from `alternatives`. The default
  // is on the list, which is why it stays saved.
  EXPECT_EQ(SavedModel("openai"), "gpt-5-mini");

  FakeService one({"only"});
  ASSERT_TRUE(one.Start());
  Add("solo", one.BaseURL(), "only");
  // With the failing model left out of a list of one, nothing remains to suggest.
  EXPECT_EQ(repair_->fixModel(ctx, "solo"), std::nullopt);
  EXPECT_EQ(repair_->fixModel(ctx, "nobody"), std::nullopt);
  // Without a list there is nothing to choose from, so a failed listing gives no replacement
  // either.
  one.FailAll(500);
  EXPECT_EQ(repair_->fixModel(ctx, "solo"), std::nullopt);
}

TEST_F(RepairTest, FixModelNeverSavesFromAPossiblyTruncatedPage) {
  List page;
  // Exactly 100 names, the smallest list treated as possibly cut; with 99 the missing "gpt-9"
  // would count as gone and the pick would be saved.
  for (int i = 0; i < 100; ++i) page.push_back("gpt-4." + std::to_string(i));
  FakeService svc(page);
  ASSERT_TRUE(svc.Start());
  Add("openai", svc.BaseURL(), "gpt-9");
  auto fixed = repair_->fixModel(Context::Background(), "openai");
  ASSERT_TRUE(fixed);
  // The request still gets a replacement; only the saving is withheld.
  EXPECT_EQ(*fixed, "gpt-4.99");
  EXPECT_EQ(SavedModel("openai"), "<none>");
}

TEST_F(RepairTest, Alternatives) {
  List list = {"gpt-5-mini", "gpt-4.1-mini", "gpt-5", "gpt-4o", "gpt-4o-mini"};
  // Four models remain after the exclusion and the limit is three, so "gpt-4o" drops off the end.
  EXPECT_EQ(repair_->alternatives("openai", list, "gpt-5-mini"),
            (List{"gpt-4.1-mini", "gpt-5", "gpt-4o-mini"}));
  // The left-out name has no "models/" prefix but must match the prefixed entry, and the answer
  // comes back without the prefix.
  EXPECT_EQ(repair_->alternatives("google", {"models/gemini-2.5-flash", "models/gemini-2.0-flash"},
                                  "gemini-2.5-flash"),
            List{"gemini-2.0-flash"});
  EXPECT_TRUE(repair_->alternatives("openai", {"a"}, "a").empty());
}

TEST_F(RepairTest, ModelNamesCompareWithOllamasImplicitTag) {
  struct Case {
    std::string saved;
    List listed;
    bool kept;  // the saved model counts as offered and stays the default
  };
  // Names are compared after adding ":latest" where the last path part has no tag. In
  // "localhost:5000/team/m" the colon stands before the last slash, so it marks a port and the
  // name becomes "localhost:5000/team/m:latest".
  const Case cases[] = {
      {"llama3.2", {"llama3.2:latest", "qwen2.5:7b"}, true},
      {"llama3.2:latest", {"llama3.2", "qwen2.5:7b"}, true},
      {"library/llama3.2", {"library/llama3.2:latest", "qwen2.5:7b"}, true},
      {"localhost:5000/team/m", {"localhost:5000/team/m:latest", "qwen2.5:7b"}, true},
      {"models/gemini-2.5-flash", {"models/gemini-2.5-flash:latest"}, true},
      {"llama3.2", {"llama3.2:1b", "qwen2.5:7b"}, false},  // another tag is another model
      {"llama3.2:1b", {"llama3.2:latest", "qwen2.5:7b"}, false},
      {"llama3", {"llama3.2:latest", "qwen2.5:7b"}, false},
      {"localhost:5000/team/m", {"localhost:5000/team/other:latest", "qwen2.5:7b"}, false},
  };
  Context ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    FakeService svc(c.listed);
    ASSERT_TRUE(svc.Start());
    Add("local", svc.BaseURL(), c.saved);
    // All cases share the id "local", so the entry saved by an earlier case must go. Left in
    // place, its model would show up in `SavedModel` and replace this case's default when the
    // provider is rebuilt.
    settings::Settings s = settings_->Get();
    s.providers.erase("local");
    ASSERT_TRUE(settings_->Set(s));

    repair_->refreshModels(ctx);
    provState st = repair_->provStatus("local");
    // The middle dot takes two bytes in UTF-8 and the space one, hence the 3 to reach the model
    // name. When the model is replaced, the saved name must be the one shown in the text.
    EXPECT_EQ(SavedModel("local"), c.kept ? "<none>" : st.text.substr(st.text.find("· ") + 3));
    // The text keeps the user's spelling: "llama3.2" stays so even when the server lists
    // "llama3.2:latest".
    EXPECT_EQ(st.text == "Connected · " + c.saved, c.kept) << st.text;

    st = repair_->verifyProvider(ctx, "local");
    EXPECT_EQ(st.status, "ok");
    if (c.kept) {
      // Exactly one chat, since the refresh before it only listed. The model is sent as saved, not
      // as listed. The kept cases put the saved model first in `listed`, which the expected
      // remainder below relies on.
      EXPECT_EQ(svc.Probes(), (std::vector<Probe>{{c.saved, true}}));
      // After a refusal, the saved model is not offered again under its other name.
      EXPECT_EQ(repair_->alternatives("local", c.listed, c.saved),
                List(c.listed.begin() + 1, c.listed.end()));
    }
  }
}

TEST_F(RepairTest, VisionModelUsesTheStoredListThenAsks) {
  FakeService svc({"llava:7b", "llama3.1:8b", "moondream:1.8b"});
  ASSERT_TRUE(svc.Start());
  Add("local", svc.BaseURL(), "llama3.1:8b");
  Context ctx = Context::Background();

  // Nothing is stored yet, so the call lists the models itself, stores what it finds and picks
  // from that.
  EXPECT_EQ(repair_->visionModel(ctx, "local", "llama3.1:8b"), "moondream:1.8b");
  provState st = repair_->provStatus("local");
  EXPECT_EQ(st.status, "");  // no check ran; only the lists are filled in
  EXPECT_EQ(st.vision, (List{"llava:7b", "moondream:1.8b"}));
  // The second call below finds a stored vision list and so does not store again.
  EXPECT_EQ(events_, 1);

  // Already on the preferred one: nothing better to offer.
  EXPECT_EQ(repair_->visionModel(ctx, "local", "moondream:1.8b"), std::nullopt);
  EXPECT_EQ(repair_->visionModel(ctx, "nobody", "x"), std::nullopt);
}

TEST_F(RepairTest, RefreshListsConfiguredProvidersAndDetectsLocalServers) {
  FakeService cloud({"gpt-5-mini"});
  FakeService lmstudio({"qwen2.5-7b-instruct", "qwen2.5-7b"});
  ASSERT_TRUE(cloud.Start());
  ASSERT_TRUE(lmstudio.Start());
  fakes::FakeServer ollama;
  // This server would pass the probe, so only the settings entry added below can keep detection
  // away from it.
  ollama.Handle("GET", "/api/tags",
                [](const fakes::Request&) { return Reply::JSON(R"({"models":[]})"); });
  ASSERT_TRUE(ollama.Start());

  Add("openai", cloud.BaseURL(), "gpt-5-mini");
  Add("nokey", cloud.BaseURL(), "m", true, "");
  // The offline learner's id: it is skipped even though it is configured here.
  Add("brisel", cloud.BaseURL(), "brisel-v1");
  Add("lmstudio", lmstudio.BaseURL(), "", /*enabled=*/false, "");
  // Takes effect when detection saves the enabled entry and the provider is rebuilt from `base_`;
  // without it the server would still count as lacking a key.
  base_["lmstudio"].NeedsKey = false;
  Add("ollama", ollama.URL(), "", /*enabled=*/false, "");
  // The user keeps Ollama switched off: detection must leave it alone.
  auto s = settings_->Get();
  // What counts is that an entry exists, whatever it says: detection passes over any id that has
  // one.
  s.providers["ollama"].enabled = false;
  ASSERT_TRUE(settings_->Set(s));

  repair_->refreshModels(Context::Background());

  // The entry is checked before the probe, so not even a request is sent.
  EXPECT_TRUE(ollama.RequestsTo("/api/tags").empty());
  EXPECT_FALSE(settings_->Get().providers.at("ollama").enabled);

  // LM Studio answered: enabled, checked with a chat, its empty default filled.
  auto lm = settings_->Get().providers.at("lmstudio");
  EXPECT_TRUE(lm.enabled);
  EXPECT_EQ(lm.default_model, "qwen2.5-7b");
  EXPECT_EQ(repair_->provStatus("lmstudio").text, "Connected · qwen2.5-7b");
  // The one chat is the check after detection; the listing pass that follows adds none.
  EXPECT_EQ(lmstudio.Probes().size(), 1u);

  EXPECT_EQ(repair_->provStatus("openai"),
            (provState{"ok", "Connected · gpt-5-mini", {"gpt-5-mini"}, {"gpt-5-mini"}}));
  EXPECT_TRUE(cloud.Probes().empty());  // listing only, no chat
  // Unconfigured providers are passed over, not marked as failed, so their record stays empty.
  EXPECT_EQ(repair_->provStatus("nokey"), provState{});
  EXPECT_EQ(repair_->provStatus("brisel"), provState{});
}

// A server on this computer needs no key: a Check that finds none running says
// to start it at its address, and one that finds it running turns it on.
TEST_F(RepairTest, CheckingAKeylessLocalServerSpeaksOfItsServer) {
  Add("lmstudio", "http://127.0.0.1:1/v1", "m", /*enabled=*/false, "");
  base_["lmstudio"].NeedsKey = false;
  // No settings change has happened yet to rebuild the provider, so the cleared `NeedsKey` is
  // registered by hand.
  reg_->Register(providers::New(base_["lmstudio"]));
  const std::string off =
      "Label lmstudio isn't running at http://127.0.0.1:1/v1. Start its server there, then press "
      "Check again.";
  // The provider is off and its probe finds no server, so it stays unconfigured; the text still
  // speaks of the server, not of a key.
  EXPECT_EQ(repair_->verifyProvider(Context::Background(), "lmstudio").text, off);

  // Switched on, still nothing listening: the same words, not the internet.
  auto s = settings_->Get();
  s.providers["lmstudio"].enabled = true;
  ASSERT_TRUE(settings_->Set(s));
  // This time the provider is configured and the listing itself fails to connect: another path in
  // `verifyProvider` that must end in the same words.
  EXPECT_EQ(repair_->verifyProvider(Context::Background(), "lmstudio").text, off);

  // Switched off while its server runs: the Check turns it on and connects.
  FakeService lmstudio({"qwen2.5-7b"});
  ASSERT_TRUE(lmstudio.Start());
  // Must come before the save below, which rebuilds the provider from `base_` and so moves it to
  // the running server.
  base_["lmstudio"].BaseURL = lmstudio.BaseURL();
  s = settings_->Get();
  s.providers["lmstudio"].enabled = false;
  ASSERT_TRUE(settings_->Set(s));
  provState st = repair_->verifyProvider(Context::Background(), "lmstudio");
  EXPECT_EQ(st.status, "ok") << st.text;
  EXPECT_TRUE(settings_->Get().providers.at("lmstudio").enabled);
}

TEST_F(RepairTest, DetectedOllamaTakesItsVisionListFromTheServer) {
  Script script;
  script.models = {"llama3.1:8b", "llava:7b", "my-camera-model"};
  // Matched to `models` by position. "llava:7b" would pass as a vision model by its name but is
  // not marked as one here, while "my-camera-model" is, so the result shows which source was used.
  script.capabilities = {{"completion"}, {"completion"}, {"completion", "vision"}};
  FakeModelServer ollama(Protocol::kOllama, script);
  ASSERT_TRUE(ollama.Start());
  // The kind "ollama" selects the adapter that asks the server about vision; the other tests use
  // the OpenAI-compatible one.
  Add("ollama", ollama.BaseURL(), "", /*enabled=*/false, "", "ollama");
  base_["ollama"].NeedsKey = false;

  repair_->detectLocal(Context::Background());

  auto entry = settings_->Get().providers.at("ollama");
  EXPECT_TRUE(entry.enabled);
  // The default was empty, which counts as gone, so the check after detection picked and saved
  // one.
  EXPECT_EQ(entry.default_model, "llama3.1:8b");
  provState st = repair_->provStatus("ollama");
  EXPECT_EQ(st.status, "ok") << st.text;
  EXPECT_EQ(st.text, "Connected · llama3.1:8b");
  EXPECT_EQ(st.vision, List{"my-camera-model"});  // the server's word, not the names
}

TEST_F(RepairTest, SetModelEnablesAProviderWithAStoredKey) {
  FakeService svc({"m"});
  ASSERT_TRUE(svc.Start());
  Add("groq", svc.BaseURL(), "old", /*enabled=*/false);
  // The key given to `Add` is only in the config; `setModel` asks the vault, under "provider:"
  // plus the id, and a key there enables the entry although the provider is off.
  ASSERT_TRUE(vault_->Set("provider:groq", "gsk-secret"));
  repair_->setModel("groq", "new");
  auto entry = settings_->Get().providers.at("groq");
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(entry.default_model, "new");

  // With no such provider registered the model is saved all the same, but nothing justifies
  // enabling the entry.
  repair_->setModel("unregistered", "x");
  EXPECT_FALSE(settings_->Get().providers.at("unregistered").enabled);
}

}  // namespace
}  // namespace ardun::app
