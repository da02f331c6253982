// The product and the phone simulator agree through the account backend double: a whole
// pairing hand-over done with the product's primitives over HTTPS, and a sealed record of
// every label carried between them in each direction the protocol has.
#include <gtest/gtest.h>

#include "app/account/backend_channel.h"
#include "app/account/credentials.h"
#include "app/account/pair_ec.h"
#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "app/base/text.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::Approval;
using testing::Channel;
using testing::PhoneSimulator;

// Raises only a to f, which is enough for hex digits; all other characters pass through unchanged.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

class Agreement : public ::testing::Test {
 protected:
  // Sends one call with the fixture's backend options and a fresh Context, so the tests need to
  // name only the path, token and body.
  Result<PairResponse> call(const std::string& path, const std::string& token, const json& body) {
    return pairRPC(Context(), path, token, body, options);
  }

  // The computer's side of a pairing, as the pairing manager does it: start, poll until the
  // phone approved, agree on the hand-over key and open the library key. The phone approves
  // in between.
  Result<Credentials> pairComputer(Approval how = Approval::valid) {
    // Each call makes its own key pair, code and token, so one test can pair several times without
    // the runs sharing anything.
    auto pair = generateP256();
    if (!pair) return std::unexpected(pair.error());
    // The same upper-case text goes into start, poll, the phone's text, wrapKey and pairLabel. A
    // different spelling in one of them would give another key or label, and unseal would fail.
    const std::string code = upper(randomHex(10));
    // The computer picks its own token. After approval the same token goes into the credentials
    // and identifies the computer in later "desktop" calls.
    const std::string token = "desktop-" + randomHex(16);
    auto started =
        call("start", token,
             {{"code", code}, {"public_key", encodeBase64(pair->publicDER)}, {"label", "Linux"}});
    if (!started) return std::unexpected(started.error());
    EXPECT_GT(started->expiresIn, 0);
    // Polling before the phone acts must report "pending", which shows that the later "approved"
    // comes from the phone's step.
    EXPECT_EQ(call("poll", token, {{"code", code}})->status, "pending");

    EXPECT_TRUE(phone.approvePairing("KELVANE1:" + code, how));

    auto polled = call("poll", token, {{"code", code}});
    if (!polled) return std::unexpected(polled.error());
    EXPECT_EQ(polled->status, "approved");
    auto mobile = parseECDH(polled->mobileKey);
    if (!mobile) return std::unexpected(mobile.error());
    // The computer combines its private key with the phone's public key. The phone does the
    // reverse and reaches the same secret, so the secret itself is never sent.
    auto secret = agreeECDH(*pair, *mobile);
    if (!secret) return std::unexpected(secret.error());
    // The wrapping key depends on both the shared secret and the code, and the label ties the
    // sealed text to this pairing. A mismatch in any of them ends here as an error.
    auto libraryKey = unseal(wrapKey(*secret, code), polled->wrappedKey, pairLabel(code));
    if (!libraryKey) return std::unexpected(libraryKey.error());
    // A key of the wrong length can still unseal correctly, so its size is checked separately
    // before it is accepted.
    if (libraryKey->size() != 32) return invalid("not 32 bytes");
    return Credentials{token, encodeBase64(*libraryKey), polled->identity, polled->username,
                       polled->deviceID};
  }

  // The order of these members matters, since they are built in declaration order: the account
  // needs the CA, the options need both, and the phone needs the account's backend.
  testing::TestCA ca = testing::makeTestCA({testing::backendHost()});
  testing::FakeAccount account{ca};
  BackendOptions options = account.options(ca);
  PhoneSimulator phone{account.backend(), "ana"};
};

TEST_F(Agreement, PairingHandsTheLibraryKeyToTheComputer) {
  const auto creds = pairComputer();
  ASSERT_TRUE(creds) << creds.error().message;
  // The credentials hold the key as base64; libraryKeyBytes decodes it for comparison with the
  // phone's raw bytes.
  EXPECT_EQ(libraryKeyBytes(*creds), phone.libraryKey());
  EXPECT_EQ(creds->identity, phone.identity());
  EXPECT_EQ(creds->username, "ana");
  EXPECT_FALSE(creds->deviceID.empty());
  // Uses the new token for an ordinary call, so it proves that the backend knows the computer and
  // not only that the keys agree.
  const auto status =
      call("desktop", creds->token, {{"action", "status"}, {"data", json::object()}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->username, "ana");

  // A hand-over sealed under another key, or of another length, does not give the key.
  EXPECT_FALSE(pairComputer(Approval::wrongKey));
  // The hand-over opens but fails the size check. The exact message tells this case apart from a
  // failed unseal, which is what the wrong-key case above meets.
  EXPECT_EQ(pairComputer(Approval::wrongLength).error().message, "not 32 bytes");
}

// Sends a row through each of four channels from the phone, opens it with the product's label,
// then sends changes back. Row keys come from the simulator and labels from the product, so a
// differing label format shows up as a failed unseal.
TEST_F(Agreement, RowsOfEveryChannelOpenOnTheOtherSide) {
  const auto creds = pairComputer();
  ASSERT_TRUE(creds) << creds.error().message;
  const std::string key = *libraryKeyBytes(*creds);
  const std::int64_t id = creds->identity;
  // The order of the rows matters: progress is 0, catalog 1, downloads 2 and preferences 3. The
  // received array and the later requests pick rows by these positions.
  struct Case {
    Channel channel;
    std::string label;  // the product's, for the row key below
    std::string rowKey;
  } cases[] = {
      {Channel::progress, progressLabel(id, phone.listenKey("https://feeds.test/e1.mp3")),
       phone.listenKey("https://feeds.test/e1.mp3")},
      {Channel::catalog,
       catalogLabel(id, phone.catalogKey("subscription", "https://feeds.test/a.xml")),
       phone.catalogKey("subscription", "https://feeds.test/a.xml")},
      {Channel::downloads, downloadLabel(id, phone.downloadKey("https://feeds.test/e1.mp3")),
       phone.downloadKey("https://feeds.test/e1.mp3")},
      {Channel::preferences, preferencesLabel(id, "speed"), "speed"},
  };

  // Phone to computer.
  for (const Case& c : cases) {
    ASSERT_TRUE(phone.publish(c.channel, c.rowKey, R"({"from":"phone"})"))
        << testing::channelName(c.channel);
  }
  const json empty = json::array();
  // With every change list empty and "after" at 0, this exchange only fetches what the phone
  // published.
  auto reply = call("desktop", creds->token,
                    {{"action", "progress_exchange"},
                     {"data",
                      {{"after", 0},
                       {"changes", empty},
                       {"preferences", empty},
                       {"preferences_version", 2},
                       {"downloads", {{"after", 0}, {"changes", empty}}},
                       {"catalog", {{"after", 0}, {"changes", empty}}}}}});
  ASSERT_TRUE(reply) << reply.error().message;
  // The three sections are optional in a reply, so their presence is checked before the lines
  // below dereference them.
  ASSERT_TRUE(reply->catalog && reply->downloads && reply->preferences);
  // Listed in the same order as cases, so one index selects both the rows received and the row key
  // and label they should match.
  const std::vector<ProgressRow>* received[] = {&reply->rows, &reply->catalog->rows,
                                                &reply->downloads->rows, &reply->preferences->rows};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(received[i]->size(), 1U) << c.label;
    EXPECT_EQ(received[i]->front().key, c.rowKey);
    // Comparing the whole result with the text covers both failures: an unseal error and a wrong
    // plain text.
    EXPECT_EQ(unseal(key, received[i]->front().ciphertext, c.label), R"({"from":"phone"})")
        << c.label;
  }

  // Computer to phone, each on the revision it just saw.
  const auto change = [&](const Case& c, const ProgressRow& seen) {
    // base names the revision the change builds on, taken from the row just received. The new
    // download further down uses 0 because it has no earlier row.
    return json::array({{{"key", c.rowKey},
                         {"base", seen.revision},
                         {"ciphertext", *seal(key, R"({"from":"computer"})", c.label)}}});
  };
  // The arguments are evaluated before reply is assigned, so change() still reads the revisions of
  // the first exchange.
  reply = call("desktop", creds->token,
               {{"action", "progress_exchange"},
                {"data",
                 {{"after", reply->rows.front().revision},
                  {"changes", change(cases[0], reply->rows.front())},
                  {"preferences", change(cases[3], reply->preferences->rows.front())},
                  {"preferences_version", 2},
                  {"downloads", {{"after", 0}, {"changes", empty}}},
                  {"catalog",
                   {{"after", 0}, {"changes", change(cases[1], reply->catalog->rows.front())}}}}}});
  ASSERT_TRUE(reply) << reply.error().message;
  // Acceptance is checked per section, because a successful reply alone does not say that a row
  // was taken.
  EXPECT_EQ(reply->accepted.size(), 1U);
  EXPECT_EQ(reply->catalog->accepted.size(), 1U);
  EXPECT_EQ(reply->preferences->accepted.size(), 1U);
  // Shared-download rows are only ever created: a new one from the computer.
  const std::string download = phone.downloadKey("https://feeds.test/e2.mp3");
  // This request leaves out the catalog and preferences sections and the top-level "after", and
  // must succeed without them.
  reply = call(
      "desktop", creds->token,
      {{"action", "progress_exchange"},
       {"data",
        {{"changes", empty},
         {"downloads",
          {{"after", 0},
           {"changes", json::array({{{"key", download},
                                     {"base", 0},
                                     {"ciphertext", *seal(key, R"({"from":"computer"})",
                                                          downloadLabel(id, download))}}})}}}}}});
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply->downloads->accepted.size(), 1U);

  for (const Case& c : cases) {
    const auto rows = phone.read(c.channel);
    ASSERT_TRUE(rows) << c.label << ": " << rows.error().message;
    // The last row is the one to check: the download channel still holds the phone's e1 row before
    // the computer's e2, while in the other three the computer's text replaced the single row.
    EXPECT_EQ(rows->back().second, R"({"from":"computer"})") << c.label;
  }
}

// Covers two exchanges that need the library key: the sealed library copy in both directions, then
// the recovery that passes the key to a new phone.
TEST_F(Agreement, LibraryCopyAndRecoveryHandOverOpenOnTheOtherSide) {
  const auto creds = pairComputer();
  ASSERT_TRUE(creds) << creds.error().message;
  const std::string key = *libraryKeyBytes(*creds);
  // Wraps an action and its data for the "desktop" path with the paired computer's token.
  const auto desktop = [&](const std::string& action, json data) {
    return call("desktop", creds->token, {{"action", action}, {"data", std::move(data)}});
  };

  // The computer's copy opens on the phone, and the phone's on the computer.
  const auto put = desktop(
      "put",
      {{"revision", 0},
       {"ciphertext", *seal(key, R"({"schema":1,"speed":1.5})", libraryLabel(creds->identity))}});
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(phone.readLibrary(), R"({"schema":1,"speed":1.5})");
  ASSERT_TRUE(phone.publishLibrary(R"({"schema":1,"speed":2})"));
  const auto got = desktop("get", json::object());
  ASSERT_TRUE(got) << got.error().message;
  // Finding speed 2 and not 1.5 shows that the phone's copy replaced the one the computer had put
  // there.
  EXPECT_EQ(unseal(key, got->ciphertext, libraryLabel(creds->identity)),
            R"({"schema":1,"speed":2})");

  // Recovery: the computer wraps the library key for the holder of its secret.
  const std::string secret = randomHex(32);
  // The session ID is the hash of the secret. The calls below send only this ID, while the phone
  // gets the secret itself and can derive the same ID from it.
  const std::string session = sha256Hex(secret);
  const auto recovery = [&](const std::string& action, json data) {
    // Uses the lower-level postBackend, so the checks below see the plain HTTP status and body
    // instead of a PairResponse.
    return postBackend(Context(), kRecoveryPath, creds->token,
                       json{{"action", action}, {"id", session}, {"data", std::move(data)}}.dump(),
                       16384, std::chrono::seconds(12), options);
  };
  // The steps must run in this order: start opens the session, the phone stages itself, the
  // computer reads the staged values and approves, and the phone completes.
  ASSERT_EQ(recovery("start", json::object())->status, 200);
  // Built without a user name, unlike the fixture's phone; the identity and library key checked at
  // the end must come from the recovery.
  PhoneSimulator newPhone(account.backend());
  ASSERT_TRUE(newPhone.stageRecovery("KELVANE-R1:" + secret));
  const json staged = json::parse(recovery("desktop_status", json::object())->body);
  ASSERT_EQ(staged["status"], "staged");
  // The computer returns the fingerprint and proof it read from the staged session, and seals the
  // raw library key under a key derived from the secret. A holder of the secret can open it on the
  // other side.
  const auto approved =
      recovery("approve", {{"fingerprint", staged["fingerprint"]},
                           {"proof", staged["proof"]},
                           {"wrapped", *seal(recoveryKey(secret), key, recoveryLabel(session))}});
  ASSERT_EQ(approved->status, 200) << approved->body;
  ASSERT_TRUE(newPhone.completeRecovery());
  // The new phone must end with the library key that the first phone handed to the computer, and
  // below with the same identity, so existing sealed data stays readable.
  EXPECT_EQ(newPhone.libraryKey(), key);
  EXPECT_EQ(newPhone.identity(), creds->identity);
}

}  // namespace
}  // namespace kelvane
