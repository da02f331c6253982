// Account recovery from this computer with the phone simulator as the new phone: the code
// and its QR image, the staged phone's proof, the one approval with the wrapped library key,
// cancelling and expiry, and the route.
#include "app/account/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "app/sync/listening.h"
#include "tests/account/account_fixture.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::PhoneSimulator;

// Takes two digits at a time and leaves out an odd last digit: "0aff7" gives the two bytes 0x0a
// and 0xff, because i = 4 fails the test 5 < 5. std::stoi throws on a pair that does not start
// with a hex digit.
std::string decodeHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

class RecoveryTest : public PairedDesktop {
 protected:
  // Leaving the fingerprint out passes an empty string, which is what the start, status and cancel
  // calls below do. An approval has to name the fingerprint the user compared.
  Result<nlohmann::ordered_json> recover(PairManager& m, const char* action, std::string fingerprint = "") {
    return m.recovery(ctx, action, fingerprint);
  }
};

TEST_F(RecoveryTest, HandsTheLibraryKeyToTheNewPhoneThatHoldsTheSecret) {
  auto m = pair();
  // With no session yet, status fails with the same message as a session that ran out, so a caller
  // cannot tell the two apart.
  auto before = recover(*m, "status");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, kRecoveryExpired);

  auto started = recover(*m, "start");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["status"], "waiting");
  EXPECT_EQ((*started)["username"], "ana");
  const std::string code = (*started)["code"];
  EXPECT_THAT(code, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT((*started)["qr"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
  // A fingerprint is present only once a phone has staged itself, so a waiting reply must not
  // carry the member at all.
  EXPECT_FALSE(started->contains("fingerprint"));
  // The backend knows the session by the digest of the secret, never the secret.
  const auto calls = fake.calls();
  // The loop below starts at size() - 2, which is unsigned: with a single call it would wrap round
  // to a huge index, so the count is asserted first.
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[calls.size() - 2].name, "recovery:start");
  for (std::size_t i = calls.size() - 2; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].body["id"], recoveryDigest(code));
    // The whole serialised body is searched rather than one member, so the secret would be found
    // under any name or nested at any depth.
    EXPECT_EQ(calls[i].body.dump().find(code), std::string::npos);
  }

  // The new phone reads the QR code and stages itself; the computer shows its fingerprint.
  PhoneSimulator newPhone(fake.backend());
  ASSERT_TRUE(newPhone.stageRecovery("KELVANE-R1:" + code));
  auto staged = recover(*m, "status");
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ((*staged)["status"], "staged");
  EXPECT_EQ((*staged)["fingerprint"], newPhone.fingerprint());
  // Polling does not change the code: the reply for a staged phone still carries the one that
  // start gave.
  EXPECT_EQ((*staged)["code"], code);

  // Approving with another fingerprint sends nothing.
  auto wrong = recover(*m, "approve", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kRecoveryFingerprint);
  EXPECT_TRUE(callsNamed("recovery:approve").empty());

  auto approved = recover(*m, "approve", newPhone.fingerprint());
  ASSERT_TRUE(approved) << approved.error().message;
  // The whole object is compared, so an extra member, such as the code leaking into this last
  // reply, fails the test as surely as a missing one.
  EXPECT_EQ(*approved, (nlohmann::ordered_json{{"status", "approved"},
                                                {"username", "ana"},
                                                {"fingerprint", newPhone.fingerprint()}}));
  const auto approvals = callsNamed("recovery:approve");
  // Exactly one request, although approve was called twice: the attempt with the wrong fingerprint
  // never reached the backend.
  ASSERT_EQ(approvals.size(), 1U);
  const json sent = json::parse(approvals[0]);
  EXPECT_EQ(sent["data"]["fingerprint"], newPhone.fingerprint());
  EXPECT_EQ(sent["data"].size(), 3U);

  // The new phone opens the hand-over with the secret and holds the account.
  ASSERT_TRUE(newPhone.completeRecovery());
  // The fixture's phone, which approved the pairing, is the reference: equal keys show that the
  // library key came through the wrapping and back unchanged.
  EXPECT_EQ(newPhone.libraryKey(), phone.libraryKey());
  EXPECT_EQ(newPhone.identity(), phone.identity());

  // The session is over here.
  auto after = recover(*m, "status");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kRecoveryExpired);
}

// The QR image is 300 pixels square and reads back, with an independent decoder, as the text
// the new phone expects.
TEST_F(RecoveryTest, TheQRCodeReadsBackAsTheRecoveryText) {
  auto m = pair();
  auto started = recover(*m, "start");
  ASSERT_TRUE(started);
  const std::string url = (*started)["qr"];
  const auto png = decodeBase64(url.substr(std::string("data:image/png;base64,").size()));
  // A PNG begins with an 8-byte signature, then the 4-byte length and 4-byte type of the IHDR
  // chunk. The width therefore sits at offset 16 and the height at 20, and reading both needs 24
  // bytes.
  ASSERT_TRUE(png && png->size() > 24);
  // Reads a big-endian number: for 300 the bytes are 00 00 01 2c, so v goes 0, 0, 1 and then 1 *
  // 256 + 44. The cast matters because char may be signed, and a byte from 0x80 up would otherwise
  // fill the high bits with ones.
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*png)[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 300U);  // IHDR width and height
  EXPECT_EQ(be32(20), 300U);
  const auto image = dir / "recovery-qr.png";
  testing::writeFile(image, *png);
  // zbarimg has to be installed. popen starts a shell, so a missing program does not give a null
  // pipe but empty output, and the comparison at the end fails. The single quotes keep a path with
  // spaces in one argument.
  FILE* pipe = ::popen(("zbarimg --raw -q '" + image.string() + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  // The expected text is 11 characters of prefix, 64 of code and the newline zbarimg adds, 76 in
  // all, so the buffer has room to show a wrong answer too. fread goes on until the end of the
  // output even if the pipe delivers it in pieces.
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, got), "KELVANE-R1:" + (*started)["code"].get<std::string>() + "\n");
}

TEST_F(RecoveryTest, RefusesAProofMadeWithAnotherSecret) {
  auto m = pair();
  ASSERT_TRUE(recover(*m, "start"));
  PhoneSimulator impostor(fake.backend());
  ASSERT_TRUE(impostor.stageNewestRecoveryWrongly());
  // The phone's own fingerprint is passed, so the refusal can only come from the proof. That
  // status refuses as well means the fingerprint of an unproven phone is never offered for
  // comparison.
  for (const char* action : {"status", "approve"}) {
    auto refused = recover(*m, action, impostor.fingerprint());
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().message, kRecoveryUnauthenticated) << action;
  }
  EXPECT_TRUE(callsNamed("recovery:approve").empty());

  // The holder of the real secret but a proof made with another one: refused as well.
  auto again = recover(*m, "start");
  ASSERT_TRUE(again);
  PhoneSimulator careless(fake.backend());
  // Here the code is the right one and only the proof is bad, selected by the false argument. This
  // shows that knowing which session to stage is not enough to be approved.
  ASSERT_TRUE(careless.stageRecovery((*again)["code"].get<std::string>(), false));
  auto refused = recover(*m, "approve", careless.fingerprint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRecoveryUnauthenticated);
  EXPECT_TRUE(callsNamed("recovery:approve").empty());
}

TEST_F(RecoveryTest, ANewStartReplacesTheCodeAndTheSessionExpires) {
  auto m = pair();
  auto first = recover(*m, "start");
  auto second = recover(*m, "start");
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["code"], (*second)["code"]);
  EXPECT_NE((*first)["qr"], (*second)["qr"]);
  // A phone holding the first code stages at the backend, but this computer no longer asks
  // about that session.
  PhoneSimulator late(fake.backend());
  ASSERT_TRUE(late.stageRecovery((*first)["code"].get<std::string>()));
  // Approving while no phone is staged for the current session is not an error: it answers like
  // status, with "waiting" and the code to show.
  auto waiting = recover(*m, "approve", late.fingerprint());
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ((*waiting)["status"], "waiting");
  EXPECT_EQ((*waiting)["code"], (*second)["code"]);
  EXPECT_TRUE(callsNamed("recovery:approve").empty());

  // Ten minutes on, every action but "start" answers that the code expired, "cancel" too.
  clock.advance(10 * 60 * 1000 + 1);
  for (const char* action : {"status", "approve", "cancel"}) {
    auto expired = recover(*m, action);
    ASSERT_FALSE(expired) << action;
    EXPECT_EQ(expired.error().message, kRecoveryExpired) << action;
  }
  // An expired session does not block a new one: start is the way out of the expired state.
  ASSERT_TRUE(recover(*m, "start"));
}

TEST_F(RecoveryTest, CancelDropsTheSessionEvenWhenTheBackendFails) {
  auto m = pair();
  ASSERT_TRUE(recover(*m, "start"));
  auto cancelled = recover(*m, "cancel");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(*cancelled, (nlohmann::ordered_json{{"status", "cancelled"}}));
  EXPECT_EQ(recover(*m, "status").error().message, kRecoveryExpired);

  ASSERT_TRUE(recover(*m, "start"));
  // Only the cancel request is made to fail, so the start before it and the status after it are
  // not touched by the fault.
  fake.fault(testing::BackendFault::dropped().only("recovery:cancel"));
  EXPECT_FALSE(recover(*m, "cancel"));
  fake.heal();
  // The cancel reported a failure, yet the session is gone on this computer: dropping it does not
  // wait for the backend to agree.
  EXPECT_EQ(recover(*m, "status").error().message, kRecoveryExpired);

  // Unpairing forgets a session too.
  ASSERT_TRUE(recover(*m, "start"));
  ASSERT_TRUE(m->disconnect(ctx));
  // Pairs again before asking, because an unpaired manager would answer kNotPaired and show
  // nothing about the session.
  auto m2 = pair();
  EXPECT_EQ(recover(*m2, "status").error().message, kRecoveryExpired);
}

TEST_F(RecoveryTest, BackendRepliesAndRefusals) {
  auto unpaired = newPairManager(*store, options());
  EXPECT_EQ(recover(*unpaired, "start").error().message, kNotPaired);
  auto session = pair(true);
  // No session was started here, yet the answer is not kRecoveryExpired: the trust check comes
  // before the session is looked up, for all four actions.
  for (const char* action : {"start", "status", "approve", "cancel"}) {
    auto refused = recover(*session, action);
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error().message, kRecoveryNeedsTrust) << action;
  }
  ASSERT_TRUE(session->disconnect(ctx));

  auto m = pair();
  struct Case {
    const char* label;
    testing::BackendFault fault;
    std::string error;
  };
  // Only an error text the backend put in an "error" member is passed on. A reply that cannot be
  // used turns into kRecoveryUnavailable, and a redirect has its own message because it is refused
  // rather than followed.
  const Case cases[] = {
      {"error member", testing::BackendFault::error("rate_limited", 429), "rate_limited"},
      {"HTML page", testing::BackendFault::reply(500, "<html>down</html>"), kRecoveryUnavailable},
      {"not an object", testing::BackendFault::reply(200, "[1]", "application/json"), kRecoveryUnavailable},
      {"500 without error", testing::BackendFault::reply(500, R"({"status":"x"})", "application/json"),
       kRecoveryUnavailable},
      {"redirect", testing::BackendFault::redirect(), kRedirectRefused},
      {"too long", testing::BackendFault::oversized(16'385), kRecoveryUnavailable},
  };
  for (const Case& c : cases) {
    fake.fault(c.fault);
    auto failed = recover(*m, "start");
    ASSERT_FALSE(failed) << c.label;
    EXPECT_EQ(failed.error().message, c.error) << c.label;
  }
  // The other side of the limit: 16,384 bytes are still read, while the 16,385 in the table are
  // refused.
  fake.fault(testing::BackendFault::oversized(16'384));
  EXPECT_TRUE(recover(*m, "start"));
  fake.heal();
}

TEST_F(RecoveryTest, TheRouteChecksTheActionAndAnswersTheBackendsErrors) {
  TestService service(ServerLimits{}, productPages(), dir / "service", options());
  // Pairing through the routes has a fixed order: the phone can approve only a pairing that has
  // been started, and pair-status is asked after that.
  ASSERT_EQ(service.post("/api/pair-start", "{}").status, 200);
  ASSERT_TRUE(phone.approveNewestPairing());
  ASSERT_EQ(json::parse(service.get("/api/pair-status").body)["status"], "paired");

  EXPECT_EQ(service.get("/api/recovery").status, 405);
  auto bad = service.post("/api/recovery", R"({"action":"restart"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"], "Ação inválida");
  auto early = service.post("/api/recovery", R"({"action":"status"})");
  // The route separates the two kinds of failure: an unknown action is a 400, while an error from
  // the recovery itself is a 502 with its message in "error".
  EXPECT_EQ(early.status, 502);
  EXPECT_EQ(json::parse(early.body)["error"], kRecoveryExpired);
  auto started = service.post("/api/recovery", R"({"action":"start"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const json reply = json::parse(started.body);
  EXPECT_EQ(reply["status"], "waiting");
  EXPECT_EQ(reply["code"].get<std::string>().size(), 64U);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The recovery formats and the listen key against the vectors of the independent tool.
TEST(AccountVectors, RecoveryAndTheListenKeyMatchTheIndependentTool) {
  const char* data = std::getenv("KELVANE_TEST_DATA");
  // Stops here when the variable is not set, since building a path from a null pointer is
  // undefined.
  ASSERT_NE(data, nullptr);
  const json vectors = json::parse(testing::readFile(std::filesystem::path(data) / "account" / "vectors.json"));
  const json& r = vectors["recovery"];
  const std::string secret = r["secret"];
  const std::string id = r["session_id"];
  EXPECT_EQ(recoveryDigest(secret), id);
  EXPECT_EQ(recoveryProof(secret, id, r["fingerprint"].get<std::string>(), r["device_ref"].get<std::string>()),
            r["proof"]);
  const std::string key = recoveryKey(secret);
  EXPECT_EQ(sha256Hex(secret).size(), 64U);
  EXPECT_EQ(hexLower(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size())), r["key_hex"]);
  EXPECT_EQ(recoveryLabel(id), r["label"]);
  const auto libraryKey = decodeHex(vectors["inputs"]["library_key_hex"].get<std::string>());
  // std::copy writes every decoded byte into the fixed array, so the vector's nonce must not be
  // longer than kNonceSize.
  std::array<unsigned char, kNonceSize> nonce{};
  const auto nonceBytes = decodeHex(r["nonce_hex"].get<std::string>());
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
  // A record can be compared byte for byte only with a given nonce. The label has to be the same
  // for sealing and for opening, as the next line does with the same id.
  EXPECT_EQ(sealWithNonce(key, libraryKey, recoveryLabel(id), nonce), r["wrapped"].get<std::string>());
  EXPECT_EQ(unseal(key, r["wrapped"].get<std::string>(), recoveryLabel(id)), libraryKey);

  const json& listen = vectors["row_keys"][0];
  // The row is picked by position, so its name is checked first: a reordered vector file then
  // fails here and not with a puzzling key mismatch.
  ASSERT_EQ(listen["name"], "listen");
  EXPECT_EQ(listenKey(libraryKey, listen["episode_url"].get<std::string>()), listen["key"]);
}

}  // namespace
}  // namespace kelvane
