// The pairing manager against the account backend double, with the phone simulator as the
// phone: the hand-over, the pending pairing's rules, the credentials file, the periodic
// check and unpairing; and the pairing routes over the real service.
#include "app/account/pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/account/protection.h"
#include "app/base/digest.h"
#include "app/library/model.h"
#include "platform/platform.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"
#include "testing/service_client.h"
#include "testing/test_files.h"
#include "tests/account/account_fixture.h"

namespace kelvane {
namespace {

using testing::FakeAccount;
using testing::PhoneSimulator;
namespace fs = std::filesystem;

// For the route test, which has no fixture. Inside PairTest the fixture's member of the same name
// hides this one.
std::vector<std::string> callsNamed(const FakeAccount& fake, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls()) {
    if (call.name == name) out.push_back(call.body.dump());
  }
  return out;
}

class PairTest : public PairedDesktop {
 protected:
  PairTest() : PairedDesktop("pair") {}

  // Managers made here share one store, so a second one in a test sees what the first left on
  // disk, as after a restart.
  std::unique_ptr<PairManager> manager(PairOptions opts) { return newPairManager(*store, std::move(opts)); }
  std::unique_ptr<PairManager> manager() { return manager(options()); }

  // Starts a pairing, has the phone approve it as told, and polls once.
  Result<nlohmann::ordered_json> pairWith(PairManager& m, PhoneSimulator& with, bool temporary,
                                          testing::Approval how = testing::Approval::valid) {
    auto started = m.start(ctx, temporary);
    EXPECT_TRUE(started) << started.error().message;
    // The phone gets the same text as the QR code holds: "KELVANE1:" and the code.
    EXPECT_TRUE(with.approvePairing("KELVANE1:" + (*started)["code"].get<std::string>(), how));
    return m.status(ctx, true);
  }
};

TEST_F(PairTest, HandsOverTheLibraryKeyAndKeepsTheCredentialsProtected) {
  auto m = manager();
  // Hides the fixture's phone of the same name.
  PhoneSimulator phone(fake.backend(), "ana");
  auto started = m->start(ctx, false);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["status"], "pending");
  const std::string code = (*started)["code"];
  EXPECT_THAT(code, ::testing::MatchesRegex("[0-9A-F]{20}"));
  EXPECT_EQ((*started)["seconds"], 300);
  EXPECT_THAT((*started)["qr"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));

  // The fingerprint is of the key that reached the backend, and the label names this platform.
  const auto starts = fake.calls();
  ASSERT_EQ(starts.back().name, "start");
  const auto der = decodeBase64(starts.back().body["public_key"].get<std::string>());
  ASSERT_TRUE(der);
  // The fingerprint is the first six hex digits of the SHA-256 of the decoded key, not of its
  // base64 text, in upper case: a hash starting "3fa9c1" shows as "3FA9C1".
  std::string want = sha256Hex(*der).substr(0, 6);
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // may hold.
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ((*started)["fingerprint"], want);
  EXPECT_EQ(starts.back().body["label"], "Linux");

  // Not yet approved: still pending.
  auto waiting = m->status(ctx, true);
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["status"], "pending");

  ASSERT_TRUE(phone.approvePairing("KELVANE1:" + code));
  // The approval alone changes nothing on the desktop; the next poll fetches the key and completes
  // the pairing.
  auto paired = m->status(ctx, true);
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ((*paired)["status"], "paired");
  EXPECT_EQ((*paired)["username"], "ana");
  EXPECT_EQ((*paired)["identity"], phone.identity());
  EXPECT_EQ((*paired)["temporary"], false);
  EXPECT_EQ((*paired)["error"], "");
  const Credentials creds = m->credentials();
  // Compared with the phone's own bytes, to show that the key came through whole and not merely
  // that some key was stored.
  EXPECT_EQ(libraryKeyBytes(creds), phone.libraryKey());

  // On disk only in protected form, and a new manager reads it back.
  const auto file = platform::readFile(store->dir() / kCredentialsFile);
  ASSERT_TRUE(file);
  // The token must not be found in the file as plain text.
  EXPECT_EQ(file->find(creds.token), std::string::npos);
  // The new manager has nothing but the file to go by, and the comparison is of the whole
  // credentials.
  EXPECT_EQ(manager()->credentials(), creds);
}

TEST_F(PairTest, PendingPairingRules) {
  auto m = manager();
  // A second start replaces the first: new code, token, key and fingerprint.
  auto first = m->start(ctx, false);
  auto second = m->start(ctx, false);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["code"], (*second)["code"]);
  EXPECT_NE((*first)["fingerprint"], (*second)["fingerprint"]);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_NE(calls[0].bearer, calls[1].bearer);
  EXPECT_NE(calls[0].body["public_key"], calls[1].body["public_key"]);
  EXPECT_EQ(calls[1].bearer.size(), 43U);

  // The seconds left count down with the clock; past the expiry it is unpaired with no call.
  clock.advance(1'500);
  // 1.5 of the 300 seconds have passed, which leaves 298.5, shown rounded down as 298.
  EXPECT_EQ(m->publicLocked()["seconds"], 298);
  // Now 301.5 seconds after the start, past the lifetime of 300.
  clock.advance(300'000);
  auto gone = m->status(ctx, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["status"], "unpaired");
  // Still the two start calls: the manager dropped the pairing by its own clock, without asking
  // the backend.
  EXPECT_EQ(fake.calls().size(), 2U);

  // "expires_in" 0: unpaired at once.
  fake.backend().setPairingLifetime(std::chrono::seconds(0));
  // The expiry falls on the very moment of the start, so reaching it already counts as expired.
  auto none = m->start(ctx, false);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["status"], "unpaired");

  // "pair_expired" drops the pending pairing without an error; other errors keep it.
  fake.backend().setPairingLifetime(std::chrono::seconds(300));
  ASSERT_TRUE(m->start(ctx, false));
  fake.fault(testing::BackendFault::error("rate_limited", 429).only("poll"));
  auto failed = m->status(ctx, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "rate_limited");
  // The pending pairing outlives the error, so a later poll can still complete it.
  EXPECT_EQ(m->publicLocked()["status"], "pending");
  fake.fault(testing::BackendFault::error("pair_expired", 410).only("poll"));
  auto expired = m->status(ctx, true);
  ASSERT_TRUE(expired) << expired.error().message;
  EXPECT_EQ((*expired)["status"], "unpaired");
  EXPECT_EQ((*expired)["error"], "");
}

TEST_F(PairTest, TheQRCodeReadsBackAsTheCode) {
  auto m = manager();
  auto started = m->start(ctx, false);
  ASSERT_TRUE(started);
  const std::string url = (*started)["qr"];
  const auto png = decodeBase64(url.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  // Makes sure that the bytes read below, up to index 23, exist.
  ASSERT_GT(png->size(), 24U);
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  auto be32 = [&](std::size_t at) {
    // Each byte goes through unsigned char so that values from 0x80 up are not sign-extended over
    // the others. The width 280 is stored as 00 00 01 18, which gives 1 * 256 + 24.
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 280U);
  EXPECT_EQ(be32(20), 280U);
  const fs::path image = dir / "qr.png";
  // The stream is a temporary, closed at the end of this statement, so the image is complete
  // before zbarimg opens it.
  std::ofstream(image, std::ios::binary) << *png;
  // Needs zbarimg on the path. Its error output is dropped, so if it is missing the text read
  // below is empty and the comparison fails.
  const std::string command = "zbarimg --raw -q '" + image.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  // fread goes on until the buffer is full or the pipe ends, so one call takes the whole output.
  // The expected text is 30 bytes: 9 of prefix, 20 of code and the line end that zbarimg adds.
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, got), "KELVANE1:" + (*started)["code"].get<std::string>() + "\n");
}

TEST_F(PairTest, RefusesALibraryKeyThatDoesNotOpenAndKeepsPolling) {
  PhoneSimulator phone(fake.backend(), "rui");
  // Each round uses a new manager. It starts unpaired because the round before must have left no
  // credentials file.
  for (const auto how : {testing::Approval::wrongKey, testing::Approval::wrongLength}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto m = manager();
    auto reply = pairWith(*m, phone, false, how);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kKeyNotConfirmed);
    // A key that fails the check does not end the pairing: the code stays valid for another poll.
    EXPECT_EQ(m->publicLocked()["status"], "pending");
    EXPECT_FALSE(fs::exists(store->dir() / kCredentialsFile));
  }
}

TEST_F(PairTest, SessionOnlyPairingWritesNothing) {
  PhoneSimulator phone(fake.backend(), "ines");
  auto m = manager();
  auto paired = pairWith(*m, phone, true);
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ((*paired)["status"], "paired");
  EXPECT_EQ((*paired)["temporary"], true);
  EXPECT_TRUE(m->temporary());
  EXPECT_FALSE(fs::exists(store->dir() / kCredentialsFile));
  // Looks for leftovers too: a temporary pairing must leave neither the credentials file nor a
  // file with this prefix.
  for (const auto& entry : fs::directory_iterator(store->dir())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::StartsWith(".pair-")));
  }
  // A second manager finds nothing to read, so the pairing lasts no longer than the manager that
  // holds it.
  EXPECT_EQ(manager()->publicLocked()["status"], "unpaired");
}

TEST_F(PairTest, ReadsTheCredentialsFileAtStart) {
  const fs::path file = store->dir() / kCredentialsFile;
  // Not protected data: unpaired with the message, the file left alone.
  std::ofstream(file) << R"({"token":"t"})";
  auto corrupt = manager();
  EXPECT_EQ(corrupt->publicLocked()["status"], "unpaired");
  EXPECT_EQ(corrupt->publicLocked()["error"], kCredentialsUnreadable);
  EXPECT_TRUE(fs::exists(file));
  // Protected, but not credentials: unpaired, silently.
  const auto sealed = protectLocal("not json");
  ASSERT_TRUE(sealed);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << *sealed;
  auto silent = manager();
  EXPECT_EQ(silent->publicLocked()["status"], "unpaired");
  EXPECT_EQ(silent->publicLocked()["error"], "");
}

TEST_F(PairTest, FailingWriteLeavesThePairingPending) {
  PhoneSimulator phone(fake.backend(), "eva");
  PairOptions opts = options();
  // Takes the place of the function that writes the credentials file and fails as a full disk
  // would.
  opts.writer = [](const fs::path&, std::string_view, std::string_view) -> Status {
    return systemError("write pairing.secure", ENOSPC);
  };
  auto m = manager(std::move(opts));
  auto reply = pairWith(*m, phone, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "write pairing.secure: No space left on device");
  // The write comes before the change of state: when it fails, the manager in memory stays pending
  // and holds no credentials, in step with the disk.
  EXPECT_EQ(m->publicLocked()["status"], "pending");
  EXPECT_FALSE(m->credentials().paired());
}

TEST_F(PairTest, ChecksTheAuthorisationAtMostEveryTwentySeconds) {
  PhoneSimulator phone(fake.backend(), "luis");
  auto m = manager();
  ASSERT_TRUE(pairWith(*m, phone, false));
  for (int i = 0; i < 10; ++i) {  // 30 seconds of polling, 3 seconds apart
    clock.advance(3'000);
    ASSERT_TRUE(m->status(ctx, true));
  }
  // The polls come at 3, 6 and so on to 30 seconds. The one at 21 is the first past the 20 second
  // interval, and the next check would fall due after 41. The pairing itself must therefore count
  // as a check, or polls at 3 and 24 seconds would make two.
  EXPECT_EQ(callsNamed("desktop:status").size(), 1U);

  // A failed check shows its message, keeps the last check's time and so is tried again.
  clock.advance(21'000);
  // The clock stands 30 seconds after the last good check, so the next poll has to ask the backend
  // and loses the connection.
  fake.fault(testing::BackendFault::dropped().only("desktop:status"));
  auto unsure = m->status(ctx, true);
  // A failed check does not fail the poll: the state is still returned, with the message in its
  // "error".
  ASSERT_TRUE(unsure);
  EXPECT_EQ((*unsure)["error"], kCheckFailed);
  fake.heal();
  fake.backend().revokeDevices(phone.identity());
  // Three seconds after the failed check is enough, because the interval runs from the last check
  // that got an answer.
  clock.advance(3'000);
  auto revoked = m->status(ctx, true);
  ASSERT_TRUE(revoked);
  // A revoked authorisation is reported but not acted on: the desktop stays paired until it is
  // disconnected.
  EXPECT_EQ((*revoked)["status"], "paired");
  EXPECT_EQ((*revoked)["error"], kAuthorisationInactive);
  // Checks at 21, 51 and 54 seconds; the dropped one is counted as well.
  EXPECT_EQ(callsNamed("desktop:status").size(), 3U);
}

TEST_F(PairTest, DisconnectRemovesLocallyUnlessTheBackendIsUnreachable) {
  PhoneSimulator phone(fake.backend(), "rita");
  auto m = manager();
  ASSERT_TRUE(pairWith(*m, phone, false));
  fake.fault(testing::BackendFault::dropped());
  // With no answer from the backend nothing is removed, in memory or on disk, so the user can try
  // again.
  EXPECT_FALSE(m->disconnect(ctx));
  EXPECT_TRUE(m->credentials().paired());
  EXPECT_TRUE(fs::exists(store->dir() / kCredentialsFile));

  // The backend has already dropped the authorisation: the local removal goes on.
  fake.fault(testing::BackendFault::error("session_expired", 401).only("desktop:disconnect"));
  ASSERT_TRUE(m->disconnect(ctx));
  EXPECT_FALSE(m->credentials().paired());
  EXPECT_FALSE(fs::exists(store->dir() / kCredentialsFile));
  EXPECT_EQ(m->publicLocked()["status"], "unpaired");
  // Without credentials a desktop call ends with kNotPaired.
  auto call = m->desktop(ctx, "status", nlohmann::json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, kNotPaired);
}

// A kill at any moment of a save leaves either no file or credentials that open.
TEST_F(PairTest, AKillDuringPersistNeverLeavesAHalfWrittenFile) {
  const fs::path file = store->dir() / kCredentialsFile;
  // Done in the parent so that the children find the key in place and the kills fall on the saving
  // of credentials.
  ASSERT_TRUE(protectLocal("key made before the children start"));
  // A fixed seed gives the same series of delays in each run, though where a kill lands still
  // depends on the machine.
  std::mt19937 random(7);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves the loop below. If it did, it would go on with the test and its
    // teardown, which removes the folder the parent is using.
    if (child == 0) {
      auto m = newPairManager(*store);
      // persist is called with the manager's mutex held.
      std::lock_guard lock(m->mu);
      for (int i = 0;; ++i) {
        Credentials creds;
        // The padding makes the file bigger, so that a kill is likelier to land in the middle of a
        // save.
        creds.token = "token-" + std::to_string(i) + std::string(4000, 'x');
        creds.libraryKey = encodeBase64(std::string(32, 'k'));
        creds.identity = 7;
        (void)m->persist(creds);
      }
    }
    ::usleep(std::uniform_int_distribution<int>(2'000, 30'000)(random));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone, and no longer writing, before the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A kill before the first save leaves no file. In later rounds the file may also come from an
    // earlier child, and the same checks hold for it.
    if (!fs::exists(file)) continue;
    const auto bytes = platform::readFile(file);
    ASSERT_TRUE(bytes);
    // Three steps must succeed: the file is read, its protection opens and the text decodes. A
    // half-written file would fail one of them.
    const auto text = unprotectLocal(*bytes);
    ASSERT_TRUE(text) << "round " << round;
    const auto creds = decodeCredentials(*text);
    ASSERT_TRUE(creds) << "round " << round;
    EXPECT_EQ(creds->identity, 7);
  }
}

// The routes over the real service, as the pages call them.
TEST(PairRoutes, AnswerWithThePublicStateAndTheBackendsErrors) {
  const auto ca = testing::makeTestCA({testing::backendHost()});
  FakeAccount fake(ca);
  PairOptions pairing;
  pairing.backend = fake.options(ca);
  TestService service(ServerLimits{}, productPages(), {}, pairing);
  EXPECT_EQ(service.get("/api/pair-start").status, 405);
  EXPECT_EQ(service.post("/api/pair-start", "[").status, 400);

  auto unpaired = service.get("/api/pair-status");
  EXPECT_EQ(unpaired.status, 200);
  // Equality of the whole object: an unpaired desktop shows these two members and nothing more.
  EXPECT_EQ(nlohmann::json::parse(unpaired.body), nlohmann::json::parse(R"({"status":"unpaired","error":""})"));

  auto pending = service.post("/api/pair-start", R"({"temporary":true})");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(nlohmann::json::parse(pending.body)["status"], "pending");

  PhoneSimulator phone(fake.backend(), "joana");
  ASSERT_TRUE(phone.approveNewestPairing());
  // Asking for the status is what polls the backend, so this request completes the pairing.
  auto paired = nlohmann::json::parse(service.get("/api/pair-status").body);
  EXPECT_EQ(paired["status"], "paired");
  EXPECT_EQ(paired["temporary"], true);

  // The shared-download marks go with the account.
  ASSERT_TRUE(service.store().mutate([](State& state) -> Status {
    // Set by hand to a value other than 0, to see that it survives a failed disconnect and is
    // cleared by one that succeeds.
    state.downloadIdentity = 9;
    return {};
  }));
  fake.fault(testing::BackendFault::reply(500, "<html>down</html>"));
  auto down = service.post("/api/pair-disconnect", "");
  // A backend failure reaches the page as 502, with the service's own message in place of the
  // HTML.
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(nlohmann::json::parse(down.body)["error"], "serviço de emparelhamento indisponível");
  EXPECT_EQ(service.store().snapshot().downloadIdentity, 9);
  fake.heal();
  auto done = service.post("/api/pair-disconnect", "");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true}\n");
  EXPECT_EQ(service.store().snapshot().downloadIdentity, 0);
  // The refused attempt and the successful one both reached the backend.
  EXPECT_EQ(callsNamed(fake, "desktop:disconnect").size(), 2U);
}

}  // namespace
}  // namespace kelvane
