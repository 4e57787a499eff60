/*
 * Drives a hub through pairing, contacts, credentials, sending, logging and auto-replies, with
 * loopback servers standing in for Telegram and the Graph API. Each test calls Make first, because
 * hub_ is empty until then. The database, vault and clock belong to the fixture and outlive the
 * hub, so a second Make acts as a restart over the same stored state. Messages enter through
 * incoming, and the effects are read back from the contact list, the history, the collected events
 * and what the loopback servers received. Sends that should reach those servers need ConfigureBoth
 * beforehand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "hub/hub_test_util.h"
#include "security/redact.h"

namespace ardun::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each text arrives from a new Telegram sender while the code is live.
TEST_F(HubTest, PairingRecognisesTheCodeInItsWrittenForms) {
  Make();
  struct Case {
    std::string text;  // "#" stands for the live code
    bool pairs;
  };
  // Outer spaces, letter case and the words "pair" and "code" before the digits make no
  // difference. The words alone do not pair, nor do runs of five or seven digits, since a code has
  // exactly six.
  const std::vector<Case> cases = {
      {"#", true},           {"  #  ", true},        {"pair code #", true},
      {"PAIR CODE #", true}, {"Code #", true},       {"pair #", true},
      {"pair code", false},  {"code", false},        {"pair code 12345", false},
      {"1234567", false},    {"hello there", false},
  };
  // Each case gets its own address, from 1001 upward, so that one case's pending contact or wrong
  // guess cannot affect the next.
  int64_t chat = 1000;
  for (const auto& c : cases) {
    // Asked for again in each round, because a case that pairs uses the code up, and the next case
    // needs a live one.
    const std::string code = hub_->PairCode();
    ASSERT_EQ(code.size(), 6u);
    // The first digit is never zero, so a code keeps six digits even when it is read as a number.
    // The test of wrong guesses also relies on this when it sends 000000 as a certain miss.
    ASSERT_NE(code[0], '0');
    std::string text = c.text;
    if (auto at = text.find('#'); at != std::string::npos) text.replace(at, 1, code);
    const std::string from = std::to_string(++chat);
    hub_->incoming("telegram", from, "Sam", text);
    auto got = ByAddress(from);
    // The sender is stored whether or not the text paired; a miss only leaves it pending with
    // auto-reply off.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(!got->Pending, c.pairs) << text;
    EXPECT_EQ(got->AutoReply, c.pairs) << text;
    if (c.pairs) {
      // A used code is gone; the next PairCode makes another.
      EXPECT_NE(hub_->PairCode(), code) << text;
    }
  }
}

TEST_F(HubTest, WrongGuessesBlockTheSenderAndFinallyBurnTheCode) {
  Make();
  const std::string code = hub_->PairCode();
  // A fixed wrong guess would fail whenever the random code happened to equal it, so the guess
  // moves to 999998 if the code is 999999.
  const std::string wrong = code == "999999" ? "999998" : "999999";
  // The fifth wrong guess blocks the sender: its right guess is then an
  // ordinary message.
  for (int i = 0; i < 5; ++i) hub_->incoming("telegram", "77", "Mallory", wrong);
  // The right code now comes from a blocked sender. It must neither pair that sender nor use up
  // the code, which Ann's message below still needs.
  hub_->incoming("telegram", "77", "Mallory", code);
  EXPECT_TRUE(ByAddress("77")->Pending);
  // Others can still pair with it, which uses it up.
  hub_->incoming("whatsapp", "353871234567", "Ann", "code " + code);
  EXPECT_FALSE(ByAddress("353871234567")->Pending);

  // 200 wrong guesses over all senders burn a code.
  const std::string next = hub_->PairCode();
  // Ann's pairing used the first code up, so PairCode had to make a different one.
  ASSERT_NE(next, code);
  const std::string miss = next == "999999" ? "999998" : "999999";
  // Dividing by 4 gives 50 senders, 5000 to 5049, with four guesses each. Four stays under the
  // limit of five that blocks a sender, so all 200 guesses count towards the code.
  for (int i = 0; i < 200; ++i) {
    hub_->incoming("telegram", std::to_string(5000 + i / 4), "", miss);
  }
  // Status is checked before any further PairCode call, since asking for a code would make a new
  // one and hide that the old one is gone.
  EXPECT_THAT(hub_->Status()[0].Extra, Not(HasSubstr("pairing code")));
  hub_->incoming("telegram", "42", "Late", next);
  EXPECT_TRUE(ByAddress("42")->Pending);

  // While no code is live nothing is counted: a fresh code pairs the sender
  // that guessed many times meanwhile, and a refresh lifts blocks.
  for (int i = 0; i < 10; ++i) hub_->incoming("telegram", "43", "", "000000");
  // Sender 43 sent ten misses, twice the blocking limit, but they came after the code was burnt.
  auto fresh = hub_->RefreshPairCode();
  ASSERT_TRUE(fresh.has_value());
  hub_->incoming("telegram", "43", "Bo", *fresh);
  EXPECT_FALSE(ByAddress("43")->Pending);
  // The earlier messages came with an empty name; pairing replaces what was stored then with the
  // name that came with the code.
  EXPECT_EQ(ByAddress("43")->Name, "Bo");
  // Sender 77 has been blocked since the start of the test. Its right guess works again only
  // because a refresh clears the blocks.
  auto again = hub_->RefreshPairCode();
  hub_->incoming("telegram", "77", "Mallory", *again);
  EXPECT_FALSE(ByAddress("77")->Pending);
}

// Telegram and WhatsApp names are the senders' own and need not fit a contact.
TEST_F(HubTest, PairingSavesAnyDisplayNameAsAValidContactName) {
  Make();
  std::string o61, emoji70;
  for (int i = 0; i < 61; ++i) o61 += "Ö";
  for (int i = 0; i < 70; ++i) emoji70 += "\U0001F600";
  struct Case {
    std::string from, name, saved;
  };
  // The limit is 60 characters, not bytes. 61 two-byte letters are cut to 120 bytes and 70
  // four-byte emoji to 240. In case 206 the text is 61 characters long, the cut leaves a space at
  // the end, and a second trim brings it down to 59. A name that is blank after trimming is
  // replaced by the address.
  const std::vector<Case> cases = {
      {"201", "", "201"},
      {"202", " \t ", "202"},
      {"203", "\u3000", "203"},  // an ideographic space is blank too
      {"204", o61, o61.substr(0, 120)},
      {"205", emoji70, emoji70.substr(0, 240)},
      {"206", std::string(59, 'a') + " b", std::string(59, 'a')},
      {"207", "  Ann  ", "Ann"},
  };
  for (const auto& c : cases) {
    hub_->incoming("telegram", c.from, c.name, hub_->PairCode());
    auto got = ByAddress(c.from);
    ASSERT_TRUE(got.has_value()) << c.from;
    EXPECT_FALSE(got->Pending) << c.from;
    EXPECT_EQ(got->Name, c.saved) << c.from;
    // A cut counted in bytes could split a character and leave a name that is not valid UTF-8.
    EXPECT_TRUE(utf8::Valid(got->Name)) << c.from;
  }
}

TEST_F(HubTest, ALiveCodeSurvivesARestartButNotItsWindow) {
  Make();
  const std::string code = hub_->PairCode();
  // Nine minutes is still inside the life of the code, so the new hub must restore it from the
  // database rather than make another.
  clock_.Advance(std::chrono::minutes(9));
  Make();  // a new hub over the same database
  EXPECT_EQ(hub_->PairCode(), code);
  hub_->incoming("telegram", "100", "Ann", code);
  EXPECT_FALSE(ByAddress("100")->Pending);
  // A used code is not restored.
  Make();
  EXPECT_THAT(hub_->Status()[0].Extra, Not(HasSubstr(code)));

  const std::string second = hub_->PairCode();
  // Ten minutes and one second is just past the window. The time runs from when the code was made,
  // and a restart does not begin it again.
  clock_.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  Make();
  hub_->incoming("telegram", "101", "Bob", second);
  EXPECT_TRUE(ByAddress("101")->Pending);
  EXPECT_NE(hub_->PairCode(), second);
}

TEST_F(HubTest, ACorrectCodeFromAnApprovedContactRenamesItAndTurnsAutoReplyOn) {
  Make();
  auto c = hub_->Add("telegram", "Old name", "55", false);
  ASSERT_TRUE(c.has_value());
  hub_->incoming("telegram", "55", "New name", hub_->PairCode());
  auto got = ByAddress("55");
  // The contact is found by its address and updated in place, so its id, which history rows refer
  // to, stays the same and no second entry appears.
  EXPECT_EQ(got->ID, c->ID);
  EXPECT_EQ(got->Name, "New name");
  EXPECT_TRUE(got->AutoReply);
  EXPECT_EQ(hub_->List().size(), 1u);
}

TEST_F(HubTest, AddNormalisesAndRefusesAddresses) {
  Make();
  struct Case {
    std::string channel, name, address, stored, error;
  };
  // An empty error marks a case that must succeed. WhatsApp numbers are stored as bare digits,
  // without plus, spaces or dashes, and a national number with a leading zero is refused. Telegram
  // takes a numeric id, negative ones included, or an @name, and keeps it as written.
  const std::vector<Case> cases = {
      {"whatsapp", "Ann", " +353 87-123 4567 ", "353871234567", ""},
      {"whatsapp", "Ann", "0871234567", "",
       "WhatsApp number must be in international format, e.g. +353871234567"},
      {"whatsapp", "Ann", "+35312", "",
       "WhatsApp number must be in international format, e.g. +353871234567"},
      {"telegram", "Grp", "-1001234567", "-1001234567", ""},
      {"telegram", "Chan", "@ardun_news", "@ardun_news", ""},
      {"telegram", "Bad", "@abc", "", "Telegram address must be a numeric chat ID or @channel"},
      {"telegram", "Bad", "12a", "", "Telegram address must be a numeric chat ID or @channel"},
      {"sms", "Ann", "123", "", "channel must be telegram or whatsapp"},
      // The name is checked before the channel.
      {"sms", "", "123", "", "security: invalid_name: name must be at least 1 characters"},
      {"telegram", std::string(61, 'n'), "1", "",
       "security: invalid_name: name must be at most 60 characters"},
      {"telegram", "   ", "1", "", "security: invalid_name: name must be at least 1 characters"},
  };
  for (const auto& c : cases) {
    auto got = hub_->Add(c.channel, c.name, c.address, false);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().message();
      EXPECT_EQ(got->Address, c.stored);
      EXPECT_FALSE(got->Pending);
    } else {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The same number again keeps its id and takes the new name and auto-reply.
  auto first = ByAddress("353871234567");
  // Written without the plus this time, yet it matches the contact added as " +353 87-123 4567 ",
  // because addresses are compared in their stored form.
  auto again = hub_->Add("whatsapp", "Ann B", "353871234567", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Name, "Ann B");
  EXPECT_TRUE(again->AutoReply);
  // Three cases in the table succeeded, and the repeated add created no fourth contact.
  EXPECT_EQ(hub_->List().size(), 3u);
  EXPECT_TRUE(again->ID.starts_with("ct_"));

  EXPECT_TRUE(hub_->Remove(again->ID).has_value());
  EXPECT_EQ(hub_->Remove(again->ID).error().message(), "contact not found");
  // The list is stored: a new hub reads it back.
  Make();
  EXPECT_EQ(hub_->List().size(), 2u);
}

TEST_F(HubTest, ConfigureStoresAndClearsCredentials) {
  Make();
  EXPECT_EQ(hub_->Configure("telegram", "not-a-token", "").error().message(),
            "that doesn't look like a Telegram bot token (from @BotFather)");
  EXPECT_TRUE(hub_->Configure("telegram", kBotToken, "").has_value());
  EXPECT_EQ(vault_.Get("telegram.token"), kBotToken);
  // Configuring with an empty token is how a Telegram token is removed.
  EXPECT_TRUE(hub_->Configure("telegram", "", "").has_value());
  EXPECT_FALSE(vault_.Has("telegram.token"));

  EXPECT_EQ(hub_->Configure("whatsapp", kWAToken, "12ab").error().message(),
            "WhatsApp phone number ID must be numeric");
  // The phone number ID is checked before anything is written, so a refused call leaves no token
  // behind.
  EXPECT_FALSE(vault_.Has("whatsapp.token"));
  EXPECT_TRUE(hub_->Configure("whatsapp", kWAToken, "1098765432").has_value());
  auto st = hub_->Status();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Channel, "telegram");
  EXPECT_FALSE(st[0].Configured);
  EXPECT_TRUE(st[1].Configured);
  EXPECT_EQ(st[1].Extra, "1098765432");
  // An empty token with a phone id keeps the stored token.
  EXPECT_TRUE(hub_->Configure("whatsapp", "", "555555").has_value());
  EXPECT_EQ(vault_.Get("whatsapp.token"), kWAToken);
  // The phone number ID must come back from the database, as the new hub was given nothing but the
  // stored state.
  Make();
  EXPECT_EQ(hub_->Status()[1].Extra, "555555");
  // Both empty: the token is deleted and the phone id cleared.
  EXPECT_TRUE(hub_->Configure("whatsapp", "", "").has_value());
  EXPECT_FALSE(vault_.Has("whatsapp.token"));
  EXPECT_FALSE(hub_->Status()[1].Configured);
  EXPECT_EQ(hub_->Configure("signal", "", "").error().message(), "unknown channel");
  // From here on every vault write fails, and Configure has to report an error instead of claiming
  // that the token was stored.
  vault_.fail_sets = true;
  EXPECT_FALSE(hub_->Configure("telegram", kBotToken, "").has_value());
  EXPECT_FALSE(hub_->Configure("whatsapp", kWAToken, "").has_value());
}

TEST_F(HubTest, FailedWritesAreErrorsAndChangeNothing) {
  Make();
  auto kept = hub_->Add("telegram", "Kept", "1", false);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(hub_->Configure("whatsapp", kWAToken, "1098765432").has_value());
  // Only the database stops working; the vault still accepts writes. That makes it possible to see
  // whether a token is changed although its channel record could not be saved.
  db_->Close();
  EXPECT_FALSE(hub_->Add("telegram", "New", "2", false).has_value());
  EXPECT_FALSE(hub_->Remove(kept->ID).has_value());
  EXPECT_FALSE(hub_->RefreshPairCode().has_value());
  // A new phone id, clearing both, and a new token with a new phone id: the
  // record cannot be written, so neither the channel row nor the token changes.
  const Json status = hub_->Status();
  EXPECT_THAT(status[1].value("extra", ""), ::testing::StartsWith("1098765432"));
  EXPECT_FALSE(hub_->Configure("whatsapp", "", "12345").has_value());
  EXPECT_FALSE(hub_->Configure("whatsapp", "", "").has_value());
  EXPECT_FALSE(hub_->Configure("whatsapp", "EAAGanotherToken9876543210", "777").has_value());
  // The whole status is compared with the snapshot, so a half-applied change to either channel
  // would show.
  EXPECT_EQ(Json(hub_->Status()), status);
  EXPECT_EQ(vault_.Get("whatsapp.token"), kWAToken);
  // The failed Add and Remove must leave the hub's list as it was, so that it never differs from
  // what the database holds.
  ASSERT_EQ(hub_->List().size(), 1u);
  EXPECT_EQ(hub_->List()[0].ID, kept->ID);
  // An unknown sender cannot be recorded, so nothing of it is kept.
  hub_->incoming("telegram", "3", "X", "hi");
  EXPECT_EQ(hub_->List().size(), 1u);
}

TEST_F(HubTest, SendFindsContactsByIdOrAddressOnTheirOwnChannel) {
  Make();
  ConfigureBoth();
  auto wa = hub_->Add("whatsapp", "Ann", "+353871234567", false);
  auto tg = hub_->Add("telegram", "Bob", "4242", false);
  ASSERT_TRUE(wa && tg);
  // The id of a WhatsApp contact sends over WhatsApp whatever the channel says.
  ASSERT_TRUE(hub_->Send(Context::Background(), "telegram", wa->ID, "hello Ann").has_value());
  const auto sent = graph_.Messages();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0];
  EXPECT_EQ(m.path, "/v23.0/1098765432/messages");
  EXPECT_EQ(m.body,
            (nlohmann::ordered_json{{"messaging_product", "whatsapp"},
                                    {"recipient_type", "individual"},
                                    {"to", "353871234567"},
                                    {"type", "text"},
                                    {"text", {{"preview_url", false}, {"body", "hello Ann"}}}}));
  ASSERT_TRUE(hub_->Send(Context::Background(), "", tg->ID, "hello Bob").has_value());
  // An address with a leading plus on its channel.
  ASSERT_TRUE(hub_->Send(Context::Background(), "whatsapp", "+353871234567", "again").has_value());
  ASSERT_EQ(tg_.Sent().size(), 1u);
  EXPECT_EQ(tg_.Sent()[0], (nlohmann::ordered_json{{"chat_id", "4242"}, {"text", "hello Bob"}}));
  EXPECT_EQ(graph_.Messages().size(), 2u);

  const std::string unknown = "unknown contact: add them in Messaging hub first";
  // Never by display name, never on another channel's address, never a pending sender.
  EXPECT_EQ(hub_->Send(Context::Background(), "telegram", "Bob", "x").error().message(), unknown);
  // The number does exist, but as a WhatsApp contact. Looking it up on Telegram must fail rather
  // than switch channels.
  EXPECT_EQ(hub_->Send(Context::Background(), "telegram", "353871234567", "x").error().message(),
            unknown);
  hub_->incoming("telegram", "999", "Stranger", "hi");
  // An incoming message stores its sender as pending, which is not enough to be written to, either
  // by address or by id.
  EXPECT_EQ(hub_->Send(Context::Background(), "telegram", "999", "x").error().message(), unknown);
  EXPECT_EQ(
      hub_->Send(Context::Background(), "telegram", ByAddress("999")->ID, "x").error().message(),
      unknown);

  auto hist = hub_->History(10);
  ASSERT_TRUE(hist.has_value());
  // Newest first, the rows are "hi", "again", "hello Bob" and "hello Ann". The four refused sends
  // left no row.
  ASSERT_EQ(hist->size(), 4u);  // three sent, one received; newest first
  EXPECT_EQ((*hist)[0].Dir, "in");
  EXPECT_EQ((*hist)[1].Text, "again");
  EXPECT_EQ((*hist)[1].Contact, wa->ID);
  EXPECT_EQ((*hist)[3].Channel, "whatsapp");
  EXPECT_EQ((*hist)[3].Name, "Ann");
  // One event is raised for each logged message, outgoing ones included.
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(HubTest, SendChecksLengthAndRate) {
  Make();
  ConfigureBoth();
  auto tg = hub_->Add("telegram", "Bob", "4242", false);
  // 4000 two-byte letters make 8000 bytes, which shows that the limit counts characters.
  std::string longest;
  for (int i = 0; i < 4000; ++i) longest += "é";
  ASSERT_TRUE(hub_->Send(Context::Background(), "", tg->ID, longest).has_value());
  EXPECT_EQ(hub_->Send(Context::Background(), "", tg->ID, longest + "é").error().message(),
            "security: invalid_text: text must be at most 4000 characters");
  EXPECT_EQ(hub_->Send(Context::Background(), "", tg->ID, "").error().message(),
            "security: invalid_text: text must be at least 1 characters");
  EXPECT_EQ(hub_->Send(Context::Background(), "", tg->ID, "bad \xff").error().message(),
            "security: invalid_text: text is not valid UTF-8");
  // The burst is 10 and refused lengths spent none; a failed send still spends one.
  for (int i = 1; i < 9; ++i) {
    ASSERT_TRUE(hub_->Send(Context::Background(), "", tg->ID, "n").has_value()) << i;
  }
  EXPECT_FALSE(hub_->Send(Context::Background(), "", "nobody", "n").has_value());
  EXPECT_EQ(hub_->Send(Context::Background(), "", tg->ID, "n").error().message(),
            "sending too fast; slow down");
  // Two seconds are enough to win back at least one send.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(hub_->Send(Context::Background(), "", tg->ID, "n").has_value());
}

TEST_F(HubTest, SendErrorsNeverCarryTheTokens) {
  Make();
  auto wa = hub_->Add("whatsapp", "Ann", "353871234567", false);
  auto tg = hub_->Add("telegram", "Bob", "4242", false);
  EXPECT_EQ(hub_->Send(Context::Background(), "", tg->ID, "x").error().message(),
            "Telegram is not configured: add your bot token");
  EXPECT_EQ(hub_->Send(Context::Background(), "", wa->ID, "x").error().message(),
            "WhatsApp is not configured: add your Cloud API token and phone number ID");
  ConfigureBoth();
  const std::string other = "WAotherCloudToken9876543210zyxwvut";
  // If the shared redactor recognised these tokens, the checks below would pass even without the
  // hub's own masking and so prove nothing.
  for (const std::string& t : {std::string(kBotToken), other}) {
    ASSERT_EQ(security::RedactSecrets(t), t) << "the shared redactor would hide " << t;
  }
  tg_.FailSends(403, std::string("Forbidden: bot ") + kBotToken + " was blocked by the user");
  auto e = hub_->Send(Context::Background(), "", tg->ID, "x");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), Not(HasSubstr(kBotToken)));
  // Only the token is replaced; the rest of the server's text stays, so the user can still see why
  // the send failed.
  EXPECT_THAT(e.error().message(), HasSubstr("Forbidden: bot «token» was blocked"));
  EXPECT_THAT(e.error().message(), HasSubstr("HTTP 403"));
  // The Graph API quotes a token it refuses.
  ASSERT_TRUE(hub_->Configure("whatsapp", other, "1098765432").has_value());
  auto w = hub_->Send(Context::Background(), "", wa->ID, "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), Not(HasSubstr(other)));
  EXPECT_THAT(w.error().message(), HasSubstr("Cannot parse access token «token»"));
  EXPECT_EQ(Rows(), 0);  // nothing is logged for a failed send
}

TEST_F(HubTest, TheLogKeepsTheNewest5001Rows) {
  Make();
  ASSERT_TRUE(hub_->Add("telegram", "Bob", "4242", false).has_value());
  for (int i = 0; i < 6000; ++i) hub_->incoming("telegram", "4242", "Bob", "m" + std::to_string(i));
  // The oldest 999 of the 6000 messages are gone, which leaves m999 to m5999.
  EXPECT_EQ(Rows(), 5001);
  // A count outside 1 to 500 falls back to 100 rows; it is neither refused nor clamped to the
  // nearest limit.
  for (int n : {0, 501, -3}) EXPECT_EQ(hub_->History(n)->size(), 100u) << n;
  auto all = hub_->History(500);
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().Text, "m5999");
  EXPECT_EQ(all->back().Text, "m5500");
}

TEST_F(HubTest, IncomingTextIsCutOnACharacterAndRedacted) {
  Make();
  std::string euros;
  for (int i = 0; i < 1400; ++i) euros += "€";  // 4200 bytes
  hub_->incoming("whatsapp", "353871234567", "", euros);
  auto c = ByAddress("353871234567");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Name, "353871234567");  // no name: named by the number
  EXPECT_TRUE(c->Pending);
  auto h = hub_->History(1);
  ASSERT_EQ(h->size(), 1u);
  // The cut is made by bytes but moved back to a character boundary: 1333 signs of three bytes are
  // 3999, and one more would make 4002.
  EXPECT_EQ(h->front().Text.size(), 3999u);
  EXPECT_TRUE(utf8::Valid(h->front().Text));

  hub_->incoming("whatsapp", "353871234567", "",
                 "my key is sk-abcdefghijklmnopqrstuvwxyz0123456789");
  // The secret must be masked in both places the text goes, the stored row and the event.
  EXPECT_THAT(hub_->History(1)->front().Text, Not(HasSubstr("sk-abcdefghijklmnop")));
  EXPECT_THAT(Events().back().Text, Not(HasSubstr("sk-abcdefghijklmnop")));
}

// A sender's display name over the contact-name limit is cut when the sender
// is stored, so that approving the pending sender is never refused.
TEST_F(HubTest, LongSenderNamesAreCutSoThePendingSenderCanBeApproved) {
  Make();
  std::string name;
  for (int i = 0; i < 70; ++i) name += "ö";
  hub_->incoming("telegram", "4242", "  " + name + "  ", "hello");
  auto c = ByAddress("4242");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Pending);
  EXPECT_EQ(c->Name, name.substr(0, 120));  // 60 characters of two bytes
  // Adding an address that is pending approves it. The name is passed exactly as stored, so it has
  // to satisfy the length check in Add.
  auto approved = hub_->Add("telegram", c->Name, c->Address, true);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_FALSE(ByAddress("4242")->Pending);
}

TEST_F(HubTest, StrangersCannotFillTheContactList) {
  Make();
  // Pending senders have their own cap; the oldest goes first.
  for (size_t i = 0; i < kMaxPending + 5; ++i) {
    // Moving the clock gives each sender a distinct age, so it is certain which one counts as the
    // oldest.
    clock_.Advance(std::chrono::seconds(1));
    hub_->incoming("telegram", std::to_string(10000 + i), "", "hi");
  }
  EXPECT_EQ(hub_->List().size(), kMaxPending);
  // With five more senders than the cap, the first five make room, starting with 10000, and the
  // last to arrive is kept.
  EXPECT_FALSE(ByAddress("10000").has_value());
  EXPECT_TRUE(ByAddress(std::to_string(10000 + kMaxPending + 4)).has_value());

  // With the list full of approved contacts an unknown sender leaves no trace.
  Make();
  // The pending senders were read back from the database and are removed, so that the list can be
  // filled with approved contacts alone.
  for (const auto& c : hub_->List()) ASSERT_TRUE(hub_->Remove(c.ID).has_value());
  for (size_t i = 0; i < kMaxContacts; ++i) {
    ASSERT_TRUE(hub_->Add("telegram", "c", std::to_string(i + 1), false).has_value());
  }
  EXPECT_EQ(hub_->Add("telegram", "c", "99999", false).error().message(), "too many contacts");
  // Counted before the stranger writes, because a full list must also keep the message out of the
  // log and raise no event, not merely refuse the contact.
  const int64_t rows = Rows();
  const size_t events = Events().size();
  hub_->incoming("telegram", "99999", "X", "hello");
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(Events().size(), events);
  EXPECT_EQ(hub_->List().size(), kMaxContacts);
}

TEST_F(HubTest, AutoRepliesAnswerApprovedContactsWithinTheirLimits) {
  Options o = Opts();
  // The overall limit is one above the limit per contact, so Ann can reach her own limit first and
  // Bo then meets the overall one.
  o.replies_per_contact_burst = 2;
  o.replies_burst = 3;
  Make(o);
  ConfigureBoth();
  std::atomic<int> asked{0};
  hub_->OnIncoming = [&](const Context&, const Contact& c,
                         const std::string& text) -> Result<std::string> {
    ++asked;
    // A blank answer is not sent, but the callback has run and the message has used up part of
    // both limits.
    if (text == "blank") return std::string("  ");
    return "Hi " + c.Name + ", you said " + text;
  };
  ASSERT_TRUE(hub_->Add("telegram", "Ann", "1", true).has_value());
  ASSERT_TRUE(hub_->Add("telegram", "Quiet", "2", false).has_value());
  // Neither an approved contact with auto-reply off nor a pending stranger reaches the callback,
  // and neither spends any of the limits.
  hub_->incoming("telegram", "2", "Quiet", "no reply for me");
  hub_->incoming("telegram", "3", "Stranger", "nor for me");
  hub_->incoming("telegram", "1", "Ann", "blank");
  hub_->incoming("telegram", "1", "Ann", "hello");
  hub_->incoming("telegram", "1", "Ann", "over my limit");
  ASSERT_TRUE(tg_.WaitSent(1));
  // The sent reply alone does not show that both calls to the callback were made, so their number
  // is waited for as well.
  ASSERT_TRUE(Eventually([&] { return asked == 2; }));
  EXPECT_EQ(tg_.Sent()[0]["text"], "Hi Ann, you said hello");
  ASSERT_TRUE(hub_->Add("telegram", "Bo", "4", true).has_value());
  // Ann used two of the three replies, so this message takes the third. Bo's next one is refused
  // although Bo has used only one of two.
  hub_->incoming("telegram", "4", "Bo", "one");
  hub_->incoming("telegram", "4", "Bo", "over the overall limit");
  ASSERT_TRUE(tg_.WaitSent(2));
  // The callback holds asked by reference, and hub_ lives on until TearDown, so the hub is closed
  // while asked still exists.
  hub_->Close();
  // The callback ran for "blank", "hello" and "one"; the blank answer was dropped, which leaves
  // two replies sent.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(tg_.Sent().size(), 2u);
}

}  // namespace
}  // namespace ardun::hub
