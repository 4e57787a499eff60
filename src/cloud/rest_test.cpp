/*
 * Checks the client's REST calls against the fake project's tables: what gets written, what comes
 * back in which order, and what is refused. Each test starts signed in as Alice; rows are written
 * through the client or planted directly in the project, then read from the other side. Timestamps
 * come from the fixture's clock, which makes the age of a row exact. Two tests add a second
 * account with its own vault to show that one user's calls do not touch another's rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "cloud/test_util.h"

namespace ardun::cloud {
namespace {

using ::testing::HasSubstr;

class RestTest : public ProjectTest {
 protected:
  void SetUp() override {
    // The base set-up runs first so that the project is ready when the sign-in talks to it.
    ProjectTest::SetUp();
    SignIn(client, "alice@example.com");
  }
  // Leaves `user_id` empty on purpose: the stored row must still carry the signed-in user's id,
  // which the upsert test checks.
  Device Row(std::string id, std::string name) {
    Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.platform = "linux";
    d.app_version = "1.2.2";
    d.online = true;
    return d;
  }
  Context ctx = Context::Background();
};

TEST_F(RestTest, DeviceUpsertMergesOnTheIdAndListsNewestFirst) {
  ASSERT_TRUE(client.UpsertDevice(ctx, Row("d1", "Desk")).has_value());
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(client.UpsertDevice(ctx, Row("d2", "Laptop")).has_value());
  clock.Advance(std::chrono::seconds(5));
  // The writes happen at 0, 5 and 10 seconds. Writing d1 again must replace its row and not add a
  // third, and it makes d1 the most recently seen device, so Devices lists it before d2.
  Device renamed = Row("d1", "Desk PC");
  renamed.info = Json{{"os", "linux"}};
  ASSERT_TRUE(client.UpsertDevice(ctx, renamed).has_value());

  auto rows = project.Rows("devices");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "Desk PC");
  EXPECT_EQ(rows[0]["user_id"], alice);
  EXPECT_EQ(rows[0]["info"]["os"], "linux");
  // A location that was never set is stored as an empty object, not as null.
  EXPECT_EQ(rows[1]["location"], fakes::OJson::object());
  auto req = project.server().RequestsTo("/rest/v1/devices").back();
  // The merge preference is what turns the POST into an upsert; without it the second write of d1
  // would be a key conflict. The other half asks for a reply without the row.
  EXPECT_EQ(req.Header("Prefer"), "resolution=merge-duplicates,return=minimal");

  auto list = client.Devices(ctx);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "d1");
  EXPECT_EQ((*list)[0].info["os"], "linux");

  ASSERT_TRUE(client.SetOffline(ctx, "d2").has_value());
  EXPECT_EQ(project.Rows("devices")[1]["online"], false);
}

TEST_F(RestTest, IdsAreEscapedAndCannotAddFilters) {
  // Each id after the first holds characters that need escaping in a query: "&" starts a new
  // filter, "=" splits name from value, and "+" can be read as a space. "d 2+3" has both a space
  // and a plus, so mixing them up would miss the row.
  for (const char* id : {"d", "d&x", "d&id=eq.d", "d=1", "d 2+3", "ö/é"}) {
    ASSERT_TRUE(client.UpsertDevice(ctx, Row(id, id)).has_value()) << id;
  }
  // Unescaped, this would become two filters that both say id=eq.d and would delete the row "d",
  // which must survive.
  ASSERT_TRUE(client.RemoveDevice(ctx, "d&id=eq.d").has_value());
  ASSERT_TRUE(client.SetOffline(ctx, "d 2+3").has_value());
  std::map<std::string, bool> left;
  for (const auto& r : project.Rows("devices")) left[r["id"]] = r["online"];
  // Of six rows one is removed and five stay, with only "d 2+3" offline.
  EXPECT_EQ(left, (std::map<std::string, bool>{
                      {"d", true}, {"d&x", true}, {"d=1", true}, {"d 2+3", false}, {"ö/é", true}}));
  ASSERT_TRUE(client.RemoveDevice(ctx, "d&x").has_value());
  EXPECT_EQ(project.Rows("devices").size(), 4u);
}

TEST_F(RestTest, PendingWorkIsRecentOldestFirstAndBounded) {
  ASSERT_TRUE(client.UpsertDevice(ctx, Row("pc", "PC")).has_value());
  auto at = [&](int ago_s) { return RFC3339(clock.Now() - std::chrono::seconds(ago_s)); };
  // The ages run from 100 seconds for c0 down to 89 for c11. All twelve are recent enough, two
  // more than one call returns.
  for (int i = 0; i < 12; ++i) {
    project.Insert("commands", {{"id", "c" + std::to_string(i)},
                                {"user_id", alice},
                                {"device_id", "pc"},
                                {"kind", "ping"},
                                {"payload", fakes::OJson::object()},
                                {"status", "pending"},
                                {"created_at", at(100 - i)}});
  }
  // At 601 seconds this row is just past the 600-second window. As the oldest pending row it would
  // come first in the list if the age were not checked.
  project.Insert("commands", {{"id", "old"},
                              {"user_id", alice},
                              {"device_id", "pc"},
                              {"kind", "ping"},
                              {"status", "pending"},
                              {"created_at", at(601)}});
  project.Insert("commands", {{"id", "done"},
                              {"user_id", alice},
                              {"device_id", "pc"},
                              {"kind", "ping"},
                              {"status", "done"},
                              {"created_at", at(5)}});
  auto cmds = client.PendingCommands(ctx, "pc");
  ASSERT_TRUE(cmds.has_value()) << cmds.error().message();
  // Oldest first with a limit of ten gives c0 to c9. The limit cuts off the newest rows, so c10
  // and c11 have to wait until earlier ones are finished.
  ASSERT_EQ(cmds->size(), 10u);
  EXPECT_EQ(cmds->front().id, "c0");
  EXPECT_EQ(cmds->front().user_id, alice);
  EXPECT_EQ(cmds->back().id, "c9");

  ASSERT_TRUE(client.FinishCommand(ctx, "c0", "done", Json{{"ok", true}}).has_value());
  EXPECT_EQ(project.Rows("commands")[0]["status"], "done");
  EXPECT_EQ(project.Rows("commands")[0]["result"]["ok"], true);

  // Offers have a shorter window than commands: 91 seconds is already too old here, while a
  // command of 100 seconds was still returned above.
  project.Insert("remote_sessions", {{"id", "s1"},
                                     {"user_id", alice},
                                     {"device_id", "pc"},
                                     {"status", "offer"},
                                     {"created_at", at(91)}});
  project.Insert("remote_sessions", {{"id", "s2"},
                                     {"user_id", alice},
                                     {"device_id", "pc"},
                                     {"controller", "Phone"},
                                     {"status", "offer"},
                                     {"created_at", at(10)}});
  auto offers = client.PendingSessions(ctx, "pc");
  ASSERT_TRUE(offers.has_value());
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].controller, "Phone");
  ASSERT_TRUE(
      client.UpdateSession(ctx, "s2", Json{{"status", "answer"}, {"answer", "sdp"}}).has_value());
  EXPECT_EQ(client.SessionStatus(ctx, "s2").value(), "answer");
  // A session without a row is reported as "ended" and not as an error.
  EXPECT_EQ(client.SessionStatus(ctx, "gone").value(), "ended");
}

TEST_F(RestTest, ProfileEventsAndRefusals) {
  auto p = client.GetProfile(ctx);
  ASSERT_TRUE(p.has_value());
  // Nothing has been saved yet, so the name comes from the account. The second member stays empty
  // because the request itself succeeded.
  EXPECT_EQ(p->first.display_name, "Alice A");
  EXPECT_FALSE(p->second.has_value());

  Profile mine;
  mine.display_name = "Al";
  mine.country = "DE";
  mine.consent = Json{{"crash", true}};
  ASSERT_TRUE(client.SaveProfile(ctx, mine).has_value());
  mine.city = "Berlin";
  // Profile has no id field, so the client must add the user's own. The first save creates the row
  // and this one has to find it again, which the count of one proves.
  ASSERT_TRUE(client.SaveProfile(ctx, mine).has_value());
  ASSERT_EQ(project.Rows("profiles").size(), 1u);
  p = client.GetProfile(ctx);
  EXPECT_EQ(p->first.city, "Berlin");
  EXPECT_EQ(p->first.consent["crash"], true);

  ASSERT_TRUE(client.Track(ctx, "pc", "app_start", "1.2.2", Json{{"os", "linux"}}).has_value());
  EXPECT_EQ(project.Rows("usage_events").at(0)["user_id"], alice);

  project.DropTable("usage_events");
  auto missing = client.Track(ctx, "pc", "app_start", "1.2.2", Json::object());
  ASSERT_FALSE(missing.has_value());
  // The 404 for a table that does not exist becomes the hint to run the setup script, and the
  // status is kept beside it.
  EXPECT_EQ(missing.error().message(), kTablesMissing);
  EXPECT_EQ(missing.error().status(), 404);

  ASSERT_TRUE(client.SignOut(ctx).has_value());
  project.server().ClearRequests();
  EXPECT_EQ(client.Devices(ctx).error().message(), kSignInFirst);
  // The fallback profile is for failed requests only. Without a session the call itself fails, and
  // like Devices it must do so before anything is sent.
  EXPECT_EQ(client.GetProfile(ctx).error().message(), kSignInFirst);
  EXPECT_TRUE(project.server().Requests().empty());
}

TEST_F(RestTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  fakes::FakeServer elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  elsewhere.Handle("GET", "/rows", [](const fakes::Request&) { return fakes::Reply::JSON("[]"); });
  // Replaces the project's own answer for the device list with a redirect to the second server.
  project.server().Handle("GET", "/rest/v1/devices", [&](const fakes::Request&) {
    return fakes::Reply::Redirect(elsewhere.URL() + "/rows");
  });
  auto list = client.Devices(ctx);
  // The redirect is still followed and its empty list accepted. What must stay behind are the two
  // headers checked below, which belong to the project's own address.
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto got = elsewhere.RequestsTo("/rows");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("apikey"));
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
}

TEST_F(RestTest, ASecondUserCannotReachTheFirstUsersRows) {
  ASSERT_TRUE(client.UpsertDevice(ctx, Row("alice-pc", "Alice's PC")).has_value());
  project.Insert("commands", {{"id", "c1"},
                              {"user_id", alice},
                              {"device_id", "alice-pc"},
                              {"kind", "ping"},
                              {"status", "pending"},
                              {"created_at", RFC3339(clock.Now())}});
  project.Insert("remote_sessions", {{"id", "s1"},
                                     {"user_id", alice},
                                     {"device_id", "alice-pc"},
                                     {"status", "offer"},
                                     {"created_at", RFC3339(clock.Now())}});

  // Bob needs a separate vault, or his sign-in would overwrite Alice's stored session. It is
  // declared before the client, which holds a reference to it.
  auth::MapVault bob_vault;
  auto bob_client = Make(bob_vault);
  SignIn(*bob_client, "bob@example.com");
  EXPECT_TRUE(bob_client->Devices(ctx).value().empty());
  EXPECT_TRUE(bob_client->PendingCommands(ctx, "alice-pc").value().empty());
  EXPECT_TRUE(bob_client->PendingSessions(ctx, "alice-pc").value().empty());
  // A row Bob may not see looks to him like one that does not exist.
  EXPECT_EQ(bob_client->SessionStatus(ctx, "s1").value(), "ended");

  // Writes to Alice's rows change nothing or are refused.
  ASSERT_TRUE(bob_client->SetOffline(ctx, "alice-pc").has_value());
  // A filtered write that matches no visible row still counts as a success, so these results prove
  // little. The stored rows are compared further down.
  ASSERT_TRUE(bob_client->RemoveDevice(ctx, "alice-pc").has_value());
  ASSERT_TRUE(bob_client->FinishCommand(ctx, "c1", "done", nullptr).has_value());
  ASSERT_TRUE(bob_client->UpdateSession(ctx, "s1", Json{{"status", "answer"}}).has_value());
  // An upsert behaves differently: the id is taken by a row Bob may not change, so the request is
  // refused with 403 and does not pass as a write that matched nothing.
  auto takeover = bob_client->UpsertDevice(ctx, Row("alice-pc", "mine now"));
  ASSERT_FALSE(takeover.has_value());
  EXPECT_EQ(takeover.error().status(), 403);

  auto rows = project.Rows("devices");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Alice's PC");
  EXPECT_EQ(rows[0]["online"], true);
  EXPECT_EQ(project.Rows("commands")[0]["status"], "pending");
  EXPECT_EQ(project.Rows("remote_sessions")[0]["status"], "offer");

  // Deleting Bob's account leaves Alice's rows and signs Bob out.
  ASSERT_TRUE(bob_client->DeleteAccount(ctx).has_value());
  EXPECT_FALSE(bob_client->CurrentUser().has_value());
  EXPECT_FALSE(bob_vault.Has("cloud.refresh"));
  // Alice's own client keeps its session and still finds her one device.
  EXPECT_EQ(client.Devices(ctx).value().size(), 1u);
}

TEST_F(RestTest, CommandsAndOffersGoOnlyToTheWritersOwnDevices) {
  ASSERT_TRUE(client.UpsertDevice(ctx, Row("alice-pc", "Alice's PC")).has_value());
  auth::MapVault bob_vault;
  auto bob_client = Make(bob_vault);
  SignIn(*bob_client, "bob@example.com");
  ASSERT_TRUE(bob_client->UpsertDevice(ctx, Row("bob-pc", "Bob's PC")).has_value());

  // Client has no method that creates commands or offers, so the row goes through REST directly.
  // It is taken by value, which keeps the added timestamp out of the case table.
  auto insert = [&](Client& as, const char* table, Json row) {
    row["created_at"] = RFC3339(clock.Now());
    return as.REST(ctx, "POST", table, &row, nullptr, "return=minimal");
  };
  // m1 and m4 leave out the user and so count as Bob's; they fail because the device is Alice's.
  // m2 and m5 claim Alice as the issuer, and m3 names a device that does not exist.
  struct Case {
    const char* what;
    const char* table;
    Json row;
  } refused[] = {
      {"a command for Alice's PC", "commands",
       {{"id", "m1"}, {"device_id", "alice-pc"}, {"kind", "open_url"}, {"status", "pending"}}},
      {"a command in Alice's name", "commands",
       {{"id", "m2"},
        {"user_id", alice},
        {"device_id", "alice-pc"},
        {"kind", "open_url"},
        {"status", "pending"}}},
      {"a command for no device", "commands",
       {{"id", "m3"}, {"device_id", "nowhere"}, {"kind", "ping"}, {"status", "pending"}}},
      {"an offer for Alice's PC", "remote_sessions",
       {{"id", "m4"}, {"device_id", "alice-pc"}, {"status", "offer"}}},
      {"an offer in Alice's name", "remote_sessions",
       {{"id", "m5"}, {"user_id", alice}, {"device_id", "alice-pc"}, {"status", "offer"}}},
  };
  for (const auto& c : refused) {
    auto st = insert(*bob_client, c.table, c.row);
    ASSERT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(st.error().status(), 403) << c.what;
  }
  // The status alone does not show that nothing was stored, so the tables are checked as well.
  EXPECT_TRUE(project.Rows("commands").empty());
  EXPECT_TRUE(project.Rows("remote_sessions").empty());

  // Bob's own command for his own PC is his; turning it to Alice's PC is refused.
  ASSERT_TRUE(insert(*bob_client, "commands",
                     {{"id", "b1"}, {"device_id", "bob-pc"}, {"kind", "ping"}, {"status", "pending"}})
                  .has_value());
  // No user was sent with the row; the project filled in the writer.
  EXPECT_EQ(project.Rows("commands").at(0)["user_id"], bob);
  Json move = {{"device_id", "alice-pc"}};
  // The device rule has to hold for updates too, or an accepted command could be turned to another
  // PC afterwards.
  auto moved = bob_client->REST(ctx, "PATCH", "commands?id=eq.b1", &move, nullptr, "");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().status(), 403);
  EXPECT_EQ(project.Rows("commands").at(0)["device_id"], "bob-pc");
  // Bob's command is still pending, yet knowing his device id gives Alice nothing.
  EXPECT_TRUE(client.PendingCommands(ctx, "bob-pc").value().empty());

  // Alice's own command for her PC reaches it, carrying her as its issuer.
  ASSERT_TRUE(insert(client, "commands",
                     {{"id", "a1"}, {"device_id", "alice-pc"}, {"kind", "ping"}, {"status", "pending"}})
                  .has_value());
  auto mine = client.PendingCommands(ctx, "alice-pc");
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  // Exactly one row: m1 and m2 were refused, and b1 is for Bob's PC.
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].user_id, alice);
}

}  // namespace
}  // namespace ardun::cloud
