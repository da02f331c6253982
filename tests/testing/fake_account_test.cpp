// The account backend double's contract, spoken to over real HTTPS (libcurl), as computers
// reach it; the phone's side through the phone simulator.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "app/base/clock.h"
#include "testing/fake_account.h"
#include "testing/fake_services.h"
#include "testing/phone_simulator.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::BackendFault;
using testing::Channel;
using testing::FakeAccount;
using testing::PhoneSimulator;
using namespace std::chrono_literals;

// Starts in the state a call without any HTTP answer leaves behind: `status` 0 and `body` empty.
// `value()` parses without throwing, so a body that is not JSON, such as an HTML page, yields a
// discarded value. Indexing that by name does throw, so tests that expect HTML look at `body`
// instead.
struct Reply {
  CURLcode code = CURLE_OK;
  int status = 0;
  std::string body;
  std::string location;
  [[nodiscard]] json value() const { return json::parse(body, nullptr, false); }
};

// libcurl may hand over one response in several pieces, hence the append. It takes a return value
// other than the byte count it passed as a write error and aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A computer's P-256 public key as it registers it: Base64 of the DER SubjectPublicKeyInfo.
std::string computerKey() {
  // The key pair is dropped once the public half is encoded, so these tests can compare or
  // register the key but not open anything sealed to it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself and returns its length. The
  // buffer then belongs to this function, which is why it is released with OPENSSL_free below.
  const int n = i2d_PUBKEY(key, &der);
  std::string out = testing::phone_crypto::base64(
      std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// GoogleTest builds a new fixture for each test, so paired devices, revisions, faults and clock
// changes do not carry over from one test to the next.
class FakeAccountTest : public ::testing::Test {
 protected:
  // One POST as a computer sends it; `path` is "start", "poll", "desktop" or "recovery".
  Reply post(const std::string& path, const std::string& bearer, const std::string& body,
             std::chrono::milliseconds timeout = 5s) {
    // The port belongs in this string because it serves both the URL and the resolve entry, and
    // curl matches resolve entries by host and port together.
    const std::string host = testing::backendHost() + ":" + std::to_string(account.port());
    // Recovery has an address of its own; the other names are appended to the pairing path, so
    // "poll" becomes kPairingPath + "poll".
    const std::string url = "https://" + host +
                            (path == "recovery" ? std::string(FakeAccount::kRecoveryPath)
                                                : FakeAccount::kPairingPath + path);
    Reply r;
    CURL* curl = curl_easy_init();
    // Pins the backend's name to the loopback address without a DNS lookup. The URL keeps the real
    // name, so certificate verification still runs against it.
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":127.0.0.1").c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    // `this->` is needed because the blob takes the same name as the member. curl wants a
    // non-const pointer but, with CURL_BLOB_COPY, keeps its own copy of the bytes.
    curl_blob ca{const_cast<char*>(this->ca.caPEM.data()), this->ca.caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    // Makes curl ignore proxy settings from the environment, which could otherwise carry the
    // request away from the local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This option also turns the request into a POST. curl does not copy the text, so `body` has
    // to outlive the transfer, and its length is found by looking for the terminating NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl);
    // curl writes a long through this pointer, so `Reply::status`, an int, cannot be passed
    // directly. The value stays 0 when no response arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    // Redirects are not followed, so curl reports here where it would have gone. The string
    // belongs to the handle and must be copied before the cleanup below.
    if (char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      r.location = location;
    // Both lists were lent to the handle, so they may be released only after the transfer has
    // finished.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return r;
  }
  // Takes JSON values, while a std::string picks the overload above and goes out unchanged. That
  // is how tests send text that is not JSON. This overload keeps the default timeout of 5 s.
  Reply post(const std::string& path, const std::string& bearer, const json& body) {
    return post(path, bearer, body.dump());
  }
  // Desktop calls share one address and are told apart by `action`. Without `data` an empty object
  // is sent, since the endpoint refuses data of another type.
  Reply desktop(const std::string& token, const std::string& action, json data = json::object()) {
    return post("desktop", token, json{{"action", action}, {"data", std::move(data)}});
  }
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so do not compile in
  // a function that returns one. A failed status is recorded and the caller goes on with whatever
  // body came back.
  json exchange(const std::string& token, json data) {
    const Reply r = desktop(token, "progress_exchange", std::move(data));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.value();
  }

  // A computer paired with the phone's account through start, approval and poll; its token.
  std::string pair(PhoneSimulator& phone, const std::string& code = "0123456789ABCDEF0123") {
    // The token is built from the code, so computers paired with different codes in one test also
    // get different tokens.
    const std::string token = "pairing-token-" + code;
    EXPECT_EQ(post("start", token,
                   json{{"code", code}, {"public_key", computerKey()}, {"label", "Linux"}})
                  .status,
              200);
    EXPECT_TRUE(phone.approvePairing("KELVANE1:" + code));
    EXPECT_EQ(post("poll", token, json{{"code", code}}).value()["status"], "approved");
    return token;
  }

  // Order matters for these three members: `account` is built from `ca` and `clock`, so it must be
  // declared after them. It is also destroyed first, while both still exist.
  testing::TestCA ca = testing::makeTestCA({testing::backendHost()});
  ManualClock clock;
  FakeAccount account{ca, clock};
};

TEST_F(FakeAccountTest, PairingHandsTheAccountToTheComputerThatRegisteredTheCode) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string code = "A1B2C3D4E5F6A7B8C9D0";
  const std::string token = "tok-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string key = computerKey();
  Reply r = post("start", token, json{{"code", code}, {"public_key", key}, {"label", "Linux"}});
  EXPECT_EQ(r.status, 200);
  // Compares the whole object, so an added member would fail too. The lifetime is in seconds,
  // while ManualClock is advanced in milliseconds.
  EXPECT_EQ(r.value(), json({{"expires_in", 300}}));
  EXPECT_EQ(post("poll", token, json{{"code", code}}).value(), json({{"status", "pending"}}));
  EXPECT_EQ(desktop(token, "status").value()["error"], "session_expired");  // not paired yet

  // The backend holds the key as the exact text that was sent, with no decoding or re-encoding on
  // the way.
  ASSERT_EQ(account.backend().pairingFor(code)->publicKey, key);
  ASSERT_TRUE(phone.approvePairing("KELVANE1:" + code));
  const json approved = post("poll", token, json{{"code", code}}).value();
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["identity"], phone.identity());
  EXPECT_EQ(approved["username"], "ana");
  // A missing member falls back to "", so absent and empty values fail the same check.
  for (const char* member : {"device_id", "mobile_key", "wrapped_key"})
    EXPECT_FALSE(approved.value(member, "").empty()) << member;
  // Another bearer cannot read the approval.
  EXPECT_EQ(post("poll", "someone-else-entirely", json{{"code", code}}).status, 403);

  r = desktop(token, "status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.value()["username"], "ana");
  EXPECT_EQ(r.value()["device_id"], approved["device_id"]);
  // A ban is answered with its own error but leaves the pairing in place: once it is lifted, the
  // same token can still call disconnect.
  account.backend().setCommunityBanned(phone.identity(), true);
  EXPECT_EQ(desktop(token, "status").value()["error"], "community_banned");
  account.backend().setCommunityBanned(phone.identity(), false);

  // Disconnecting ends both the token and the pairing behind it. A later poll with the same code
  // says pair_expired and does not hand out the approval a second time.
  EXPECT_EQ(desktop(token, "disconnect").status, 200);
  r = desktop(token, "status");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.value(), json({{"error", "session_expired"}}));
  EXPECT_EQ(post("poll", token, json{{"code", code}}).value()["error"], "pair_expired");
}

TEST_F(FakeAccountTest, PairingCodesExpireAndAreRefusedWhenMalformedOrTaken) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string code = "00000000000000000001";
  // No label is sent here, so `start` accepts a computer that gives none.
  ASSERT_EQ(
      post("start", "token-one-aaaaaaaaaaaa", json{{"code", code}, {"public_key", computerKey()}})
          .status,
      200);
  // While the first registration is alive, a second token cannot take over its code, even with a
  // key of its own.
  EXPECT_EQ(
      post("start", "token-two-aaaaaaaaaaaa", json{{"code", code}, {"public_key", computerKey()}})
          .value()["error"],
      "pair_code_taken");
  // 300'000 ms is exactly the 300 s lifetime, so this tests the boundary: a code whose age equals
  // its lifetime already counts as expired.
  clock.advance(300'000);
  Reply r = post("poll", "token-one-aaaaaaaaaaaa", json{{"code", code}});
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.value()["error"], "pair_expired");
  EXPECT_FALSE(phone.approvePairing(code));

  // A lifetime of 0: gone at once.
  account.backend().setPairingLifetime(0s);
  // The code refused as taken above can be registered again by a new token, because its first
  // registration has run out.
  ASSERT_EQ(
      post("start", "token-three-aaaaaaaaa", json{{"code", code}, {"public_key", computerKey()}})
          .value(),
      json({{"expires_in", 0}}));
  EXPECT_EQ(post("poll", "token-three-aaaaaaaaa", json{{"code", code}}).value()["error"],
            "pair_expired");

  // One refused request per row, with the status and error it must get. `label` goes into the
  // failure message to show which row broke.
  struct Case {
    const char* label;
    const char* path;
    std::string bearer;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"code in lower case", "start", "token-four-aaaaaaaaa",
       R"({"code":"abcdefabcdefabcdefab","public_key":"QUJD"})", 400, "request_invalid"},
      {"no public key", "start", "token-four-aaaaaaaaa", R"({"code":"ABCDEFABCDEFABCDEFAB"})", 400,
       "request_invalid"},
      {"short bearer", "start", "short", R"({"code":"ABCDEFABCDEFABCDEFAB","public_key":"QUJD"})",
       400, "request_invalid"},
      {"not JSON", "start", "token-four-aaaaaaaaa", "<html>", 400, "request_invalid"},
      {"unknown code", "poll", "token-four-aaaaaaaaa", R"({"code":"FFFFFFFFFFFFFFFFFFFF"})", 410,
       "pair_expired"},
  };
  // `body` is a std::string, so each row is sent byte for byte. The last row shows that a code
  // nobody registered gets the same 410 as one that ran out.
  for (const Case& c : cases) {
    r = post(c.path, c.bearer, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.value()["error"], c.error) << c.label;
  }
}

TEST_F(FakeAccountTest, PhonesThatReadNoQRCodeApproveTheNewestCode) {
  PhoneSimulator phone(account.backend(), "ana");
  // With no code registered there is nothing to approve, and the call reports false.
  EXPECT_FALSE(phone.approveNewestPairing());
  for (const char* code : {"AAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBB"}) {
    ASSERT_EQ(post("start", std::string("token-for-") + code,
                   json{{"code", code}, {"public_key", computerKey()}})
                  .status,
              200);
    // The clock moves only when told to. Without this second both codes would carry the same time,
    // and "newest" would not be defined by it.
    clock.advance(1000);
  }
  ASSERT_TRUE(phone.approveNewestPairing());
  // The return type is deduced as a json value, so the member is copied out before the temporary
  // reply it lives in is destroyed.
  const auto poll = [&](const std::string& code) {
    return post("poll", "token-for-" + code, json{{"code", code}}).value()["status"];
  };
  EXPECT_EQ(poll("BBBBBBBBBBBBBBBBBBBB"), "approved");
  EXPECT_EQ(poll("AAAAAAAAAAAAAAAAAAAA"), "pending");
}

TEST_F(FakeAccountTest, LibraryCopyIsStoredOnlyOnTheCurrentRevision) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // An account without a library copy answers revision 0 and no ciphertext, which makes 0 the
  // right base for the first put.
  EXPECT_EQ(desktop(token, "get").value(), json({{"revision", 0}}));
  Reply r = desktop(token, "put", {{"revision", 0}, {"ciphertext", "c29tZQ=="}});
  EXPECT_EQ(r.value()["revision"], 1);
  // Revision 0 was current for the first put but is stale now that the copy is at 1. The refusal
  // carries the current revision, and the get below shows that the stored text was not replaced.
  r = desktop(token, "put", {{"revision", 0}, {"ciphertext", "b3RoZXI="}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.value()["error"], "snapshot_conflict");
  EXPECT_EQ(r.value()["revision"], 1);
  const json got = desktop(token, "get").value();
  EXPECT_EQ(got["revision"], 1);
  EXPECT_EQ(got["ciphertext"], "c29tZQ==");
  // Nothing in this test advances the clock, so the time can be compared as fixed text. It is
  // 1,700,000,000 s after the Unix epoch, written in UTC with milliseconds.
  EXPECT_EQ(got["updated_at"], "2023-11-14T22:13:20.000Z");
  // A put without a revision is refused; it is not read as revision 0.
  EXPECT_EQ(desktop(token, "put", {{"ciphertext", "eA=="}}).value()["error"], "request_invalid");

  // The phone's copy and the computer's are one copy.
  ASSERT_EQ(phone.publishLibrary(R"({"schema":1})"), 2);
  // The computer's put made revision 1 and the phone's made 2, so both sides draw on one counter.
  EXPECT_EQ(desktop(token, "get").value()["revision"], 2);
  EXPECT_EQ(phone.readLibrary(), R"({"schema":1})");
}

TEST_F(FakeAccountTest, ExchangeStoresFreshBasesAndAnswersStaleOnesWithConflicts) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // `base` is the revision of the row the sender last saw, with 0 for a key it believes to be new.
  const auto change = [](const std::string& key, int base, const std::string& text) {
    return json{{"key", key}, {"base", base}, {"ciphertext", text}};
  };
  json r =
      exchange(token, {{"after", 0}, {"changes", {change("k1", 0, "a"), change("k2", 0, "b")}}});
  // Revisions count the writes of the channel, not of each key: k1 takes 1 and k2 takes 2 from the
  // same counter.
  EXPECT_EQ(r["accepted"], json::parse(R"([{"key":"k1","revision":1},{"key":"k2","revision":2}])"));
  // The cursor is 0, so the rows include the two this very request has just stored.
  EXPECT_EQ(r["rows"].size(), 2U);
  EXPECT_EQ(r["conflicts"], json::array());
  EXPECT_EQ(r["more"], false);
  EXPECT_FALSE(r.contains("catalog"));  // parts not asked for are not answered

  // k1 again on base 1 is stored; k2 on the stale base 0 comes back as its current row.
  r = exchange(token, {{"after", 2}, {"changes", {change("k1", 1, "a2"), change("k2", 0, "b2")}}});
  // The refused k2 uses up no revision: k1 moves from 1 to 3, the next number after k2's 2. With
  // the cursor at 2, only k1 shows up in the rows, while k2's current row travels under conflicts.
  EXPECT_EQ(r["accepted"], json::parse(R"([{"key":"k1","revision":3}])"));
  EXPECT_EQ(r["conflicts"], json::parse(R"([{"key":"k2","revision":2,"ciphertext":"b"}])"));
  EXPECT_EQ(r["rows"], json::parse(R"([{"key":"k1","revision":3,"ciphertext":"a2"}])"));

  // Paging: `more` past the page size, the rest after the cursor.
  account.backend().setPageSize(1);
  r = exchange(token, {{"after", 0}, {"changes", json::array()}});
  // Rows come in revision order, and k1's rewrite moved it from 1 to 3. k2 at revision 2 is
  // therefore first, although its key was written after k1.
  EXPECT_EQ(r["rows"], json::parse(R"([{"key":"k2","revision":2,"ciphertext":"b"}])"));
  EXPECT_EQ(r["more"], true);
  // The next cursor is the revision of the last row received, here 2, which leaves k1 at 3 as the
  // final page.
  r = exchange(token, {{"after", 2}, {"changes", json::array()}});
  EXPECT_EQ(r["rows"][0]["key"], "k1");
  EXPECT_EQ(r["more"], false);

  // A phone's row reaches the computer, and the computer's row opens on the phone.
  const std::string key = phone.listenKey("https://feeds.test/a.mp3");
  ASSERT_TRUE(phone.publish(Channel::progress, key, R"({"position":12})"));
  r = exchange(token, {{"after", 3}, {"changes", json::array()}});
  // Stops here if the row is missing, since the lines below index it. The page size of 1 is still
  // in force and is just enough.
  ASSERT_EQ(r["rows"].size(), 1U);
  EXPECT_EQ(r["rows"][0]["key"], key);
  // The phone's write takes 4, the next number after k1's 3.
  EXPECT_EQ(r["rows"][0]["revision"], 4);
  EXPECT_EQ(phone.openRow(Channel::progress, key, r["rows"][0]["ciphertext"].get<std::string>()),
            R"({"position":12})");

  // A malformed change applies nothing of the request.
  const Reply bad = desktop(token, "progress_exchange",
                            {{"changes", {change("k9", 0, "x"), change("", 0, "y")}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.value()["error"], "request_invalid");
  // Asks the backend directly with no changes and the cursor at 4, the last revision given out.
  // Had the valid k9 been stored before the empty key was refused, it would appear here as a later
  // row.
  EXPECT_TRUE(account.backend().exchange(phone.identity(), Channel::progress, {}, 4)->rows.empty());
}

TEST_F(FakeAccountTest, ExchangeCarriesTheCatalogueDownloadAndPreferenceParts) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // Builds a list holding one change. json::array is spelled out so that the nested braces cannot
  // be read as an object.
  const auto changes = [](const std::string& key, int base) {
    return json::array({{{"key", key}, {"base", base}, {"ciphertext", "sealed-" + key}}});
  };
  // Progress sits at the top level, while catalogue and downloads bring a cursor and changes of
  // their own. Preferences are a bare list without a cursor, with their version beside them.
  json r = exchange(token, {{"after", 0},
                            {"changes", json::array()},
                            {"catalog", {{"after", 0}, {"changes", changes("c1", 0)}}},
                            {"downloads", {{"after", 0}, {"changes", changes("d1", 0)}}},
                            {"preferences", changes("speed", 0)},
                            {"preferences_version", 2}});
  // The first write in each part gets revision 1, so the channels count separately. The parts also
  // differ in shape: downloads have no conflicts member and preferences have no more member.
  EXPECT_EQ(r["catalog"]["accepted"], json::parse(R"([{"key":"c1","revision":1}])"));
  EXPECT_EQ(r["catalog"]["conflicts"], json::array());
  EXPECT_EQ(r["downloads"]["accepted"], json::parse(R"([{"key":"d1","revision":1}])"));
  EXPECT_FALSE(r["downloads"].contains("conflicts"));
  EXPECT_EQ(r["preferences"]["accepted"], json::parse(R"([{"key":"speed","revision":1}])"));
  EXPECT_FALSE(r["preferences"].contains("more"));

  // Second round: a stale catalogue base conflicts, a download is only ever created (kept as
  // it is), a stale preference is not accepted and every preference row comes back.
  ASSERT_TRUE(phone.publish(Channel::preferences, "theme", R"({"value":"dark"})"));
  // Leaves out the top-level `after`, which the endpoint accepts. Each change repeats base 0
  // although its row already stands at 1, so the three parts can be compared on the same stale
  // input.
  r = exchange(token, {{"changes", json::array()},
                       {"catalog", {{"after", 1}, {"changes", changes("c1", 0)}}},
                       {"downloads", {{"after", 1}, {"changes", changes("d1", 0)}}},
                       {"preferences", changes("speed", 0)},
                       {"preferences_version", 2}});
  EXPECT_EQ(r["catalog"]["conflicts"],
            json::parse(R"([{"key":"c1","revision":1,"ciphertext":"sealed-c1"}])"));
  // Repeating a download is acknowledged with its existing revision 1. The empty rows after cursor
  // 1 show that nothing was written again.
  EXPECT_EQ(r["downloads"]["accepted"], json::parse(R"([{"key":"d1","revision":1}])"));
  EXPECT_EQ(r["downloads"]["rows"], json::array());
  EXPECT_EQ(r["preferences"]["accepted"], json::array());
  // With no cursor to narrow them, both rows return: the computer's "speed" and the phone's
  // "theme".
  ASSERT_EQ(r["preferences"]["rows"].size(), 2U);
  EXPECT_EQ(r["preferences"]["rows"][1]["key"], "theme");

  // Another preference version, and parts made to fail or go missing.
  r = exchange(token, {{"changes", json::array()}, {"preferences", changes("speed", 1)}});
  // The version was left out of the request. The error takes the place of this part alone; the
  // exchange itself still answers 200, which the helper checks.
  EXPECT_EQ(r["preferences"], json({{"error", "preferences_version"}}));
  account.backend().partFault(Channel::catalog, {.omit = true, .error = ""});
  account.backend().partFault(Channel::downloads,
                              {.omit = false, .error = "downloads_unavailable"});
  r = exchange(token, {{"changes", json::array()},
                       {"catalog", {{"after", 0}, {"changes", changes("c2", 0)}}},
                       {"downloads", {{"after", 0}, {"changes", changes("d2", 0)}}}});
  // An omitted part leaves no member behind, whereas a failed one is present and holds an error,
  // so a computer can tell the two apart.
  EXPECT_FALSE(r.contains("catalog"));
  EXPECT_EQ(r["downloads"], json({{"error", "downloads_unavailable"}}));
  // Counts every download row from cursor 0. d2 came in while the part was failing and must not
  // have been stored.
  EXPECT_EQ(account.backend().exchange(phone.identity(), Channel::downloads, {}, 0)->rows.size(),
            1U);  // d1 only
}

TEST_F(FakeAccountTest, RecoveryStagesAPhoneAndHandsItTheWrappedKey) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // The secret is the hex text, 64 characters for 32 bytes, and the hashes and HMACs below run
  // over that text, not over the raw bytes.
  const std::string secret = testing::phone_crypto::hex(testing::phone_crypto::randomBytes(32));
  const std::string id = testing::phone_crypto::hex(testing::phone_crypto::sha256(secret));
  // Requests carry the id, which is a hash of the secret, but not the secret itself. The new phone
  // gets the secret directly, as if it had read it from the computer's screen.
  const auto call = [&](const std::string& action, json data = json::object()) {
    return post("recovery", token, json{{"action", action}, {"id", id}, {"data", std::move(data)}});
  };
  // A session that was not started gets the same error as one that ran out.
  EXPECT_EQ(call("desktop_status").value()["error"], "recovery_expired");
  EXPECT_EQ(call("start").value(), json({{"status", "waiting"}}));
  EXPECT_EQ(call("desktop_status").value(), json({{"status", "waiting"}}));

  PhoneSimulator newPhone(account.backend());
  ASSERT_TRUE(newPhone.stageRecovery("KELVANE-R1:" + secret));
  json staged = call("desktop_status").value();
  EXPECT_EQ(staged["status"], "staged");
  EXPECT_EQ(staged["fingerprint"], newPhone.fingerprint());
  // The proof is an HMAC keyed with the secret over id, fingerprint and device reference, joined
  // by newlines. Computing it again here shows that the phone knew the secret and that the proof
  // belongs to this very device.
  const std::string proof = staged["proof"];
  EXPECT_EQ(proof, testing::phone_crypto::hex(testing::phone_crypto::hmacSha256(
                       secret, id + "\n" + newPhone.fingerprint() + "\n" +
                                   staged["device_ref"].get<std::string>())));
  const Status early = newPhone.completeRecovery();
  // Must stop on success, because the next line reads the error, which exists only in a failed
  // Status.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "recovery_pending");

  // Seals the old phone's library key under a key hashed from the secret. The two prefixes and the
  // id must match what the phone simulator uses, or completeRecovery could not open the result.
  const std::string wrapped = testing::phone_crypto::seal(
      testing::phone_crypto::sha256("kelvane-recovery-wrap-v1:" + secret), phone.libraryKey(),
      "kelvane-recovery-v1:" + id);
  // A fingerprint other than the staged phone's is refused without ending the session: the
  // corrected approve that follows succeeds.
  Reply r = call("approve", {{"fingerprint", "000000"}, {"proof", proof}, {"wrapped", wrapped}});
  EXPECT_EQ(r.value()["error"], "recovery_mismatch");
  r = call("approve",
           {{"fingerprint", newPhone.fingerprint()}, {"proof", proof}, {"wrapped", wrapped}});
  EXPECT_EQ(r.value(), json({{"status", "approved"}}));
  // The whole object is compared, so the fingerprint and proof are no longer reported once the
  // session is approved.
  EXPECT_EQ(call("desktop_status").value(), json({{"status", "approved"}}));
  ASSERT_TRUE(newPhone.completeRecovery());
  // newPhone was created without a name, so an equal identity and library key must have reached it
  // through the recovery.
  EXPECT_EQ(newPhone.identity(), phone.identity());
  EXPECT_EQ(newPhone.libraryKey(), phone.libraryKey());

  // A wrong proof is relayed as staged (only the computer can tell), cancel ends the session,
  // and sessions end after 10 minutes.
  EXPECT_EQ(call("start").value()["status"], "waiting");
  PhoneSimulator stranger(account.backend());
  ASSERT_TRUE(stranger.stageNewestRecoveryWrongly());
  staged = call("desktop_status").value();
  // Uses the stranger's own fingerprint and device reference, so the secret is the one input that
  // can make the two values differ.
  EXPECT_NE(staged["proof"], testing::phone_crypto::hex(testing::phone_crypto::hmacSha256(
                                 secret, id + "\n" + stranger.fingerprint() + "\n" +
                                             staged["device_ref"].get<std::string>())));
  EXPECT_EQ(call("cancel").value(), json({{"status", "cancelled"}}));
  EXPECT_EQ(call("desktop_status").status, 404);
  // Cancelling does not use up the id; the same one can open a new session, which the expiry check
  // below needs.
  EXPECT_EQ(call("start").value()["status"], "waiting");
  // 600,000 ms is exactly the ten minutes, so a session of that age already counts as ended.
  clock.advance(10 * 60 * 1000);
  EXPECT_EQ(call("desktop_status").value()["error"], "recovery_expired");
  EXPECT_EQ(
      post("recovery", "not-a-device", json{{"action", "start"}, {"id", id}}).value()["error"],
      "session_expired");
}

TEST_F(FakeAccountTest, CommunityRelayKeepsMessagesPerRoom) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // Community calls are wrapped twice: `data` of the desktop action "community" holds an action
  // and data of its own. Successful answers come back under a "community" member.
  const auto community = [&](const std::string& action, json data = json::object()) {
    return desktop(token, "community", {{"action", action}, {"data", std::move(data)}});
  };
  EXPECT_EQ(community("rules_status", {{"version", 2}}).value(),
            json({{"community", {{"version", 2}, {"accepted", false}}}}));
  EXPECT_EQ(community("rules_accept", {{"version", 2}, {"accepted", true}}).status, 200);
  // Asked without a version this time, and the acceptance is still reported.
  EXPECT_EQ(community("rules_status").value()["community"]["accepted"], true);

  const json directory = community("directory", {{"search", ""}}).value()["community"];
  EXPECT_EQ(directory["me"]["username"], "ana");
  // Has to stop the test on an empty list: `directory` is const, and reading element 0 of an empty
  // const array is undefined behaviour.
  ASSERT_FALSE(directory["rooms"].empty());
  const std::string room = directory["rooms"][0]["id"];
  ASSERT_EQ(community("send_room", {{"room", room}, {"body", "Olá a todos"}}).status, 200);
  const json opened = community("room", {{"room", room}}).value()["community"];
  ASSERT_EQ(opened["messages"].size(), 1U);
  EXPECT_EQ(opened["messages"][0]["body"], "Olá a todos");
  EXPECT_EQ(opened["messages"][0]["username"], "ana");
  EXPECT_EQ(community("room", {{"room", "r999"}}).value()["error"], "room_not_found");

  const std::string made =
      community("create_room", {{"slug", "aventuras"}}).value()["community"]["id"];
  EXPECT_NE(made, room);
  EXPECT_EQ(community("create_room", {{"slug", "aventuras"}}).value()["error"], "room_taken");
  EXPECT_EQ(community("create_room", {{"slug", "a b"}}).value()["error"], "room_invalid");
  const std::string feed(64, 'a');
  const json club = community("podcast_room", {{"feed", feed}, {"title", "Ciência"}}).value();
  // Asking again for the same feed returns an identical answer, room included, where a repeated
  // create_room is refused as taken.
  EXPECT_EQ(community("podcast_room", {{"feed", feed}, {"title", "Ciência"}}).value(), club);
  // An inbox with nothing in it is an empty object, not a missing member or an error.
  EXPECT_EQ(community("private_device_inbox").value(), json({{"community", json::object()}}));

  account.backend().setCommunityBanned(phone.identity(), true);
  EXPECT_EQ(community("directory").value()["error"], "community_banned");
}

TEST_F(FakeAccountTest, FaultsOnDemandAndEveryRequestLogged) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  const json status = {{"action", "status"}, {"data", json::object()}};

  // The token is still paired, so the 401 can only come from the fault.
  account.fault(BackendFault::error("session_expired", 401));
  Reply r = post("desktop", token, status);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.value(), json({{"error", "session_expired"}}));

  account.fault(BackendFault::reply(500, "<html><body>Bad gateway</body></html>"));
  r = post("desktop", token, status);
  EXPECT_EQ(r.status, 500);
  // Looks at the raw text, because an HTML body does not parse and indexing the result would
  // throw.
  EXPECT_TRUE(r.body.starts_with("<html>"));

  account.fault(BackendFault::reply(204, "", "application/json"));
  EXPECT_EQ(post("desktop", token, status).status, 204);

  // Counted before the redirect so that the check below proves two things: the faulted request is
  // logged, and curl did not go on to the new address, which would need a second call.
  const std::size_t before = account.calls().size();
  account.fault(BackendFault::redirect(307));
  r = post("desktop", token, status);
  EXPECT_EQ(r.status, 307);
  // The target names the host without a port, unlike the address the request was sent to.
  EXPECT_EQ(r.location,
            "https://" + testing::backendHost() + "/moved" + FakeAccount::kPairingPath + "desktop");
  EXPECT_EQ(account.calls().size(), before + 1);

  account.fault(BackendFault::oversized(1'300'001));
  r = post("desktop", token, status);
  EXPECT_EQ(r.body.size(), 1'300'001U);
  EXPECT_EQ(r.value()["username"], "ana");  // the real reply, padded

  account.fault(BackendFault::dropped());
  r = post("desktop", token, status);
  // The connection ends without a response, so the failure shows in curl's code while the HTTP
  // status keeps its 0.
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 0);

  account.fault(BackendFault::slow(2s));
  // Dumps the JSON by hand because only the string overload takes a timeout. 200 ms is far below
  // the 2 s delay, so the client gives up first.
  r = post("desktop", token, status.dump(), 200ms);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);

  // Faults for some calls only.
  account.fault(BackendFault::error("rate_limited").only("desktop:progress_exchange"));
  EXPECT_EQ(post("desktop", token, status).status, 200);
  EXPECT_EQ(desktop(token, "progress_exchange", {{"changes", json::array()}}).value()["error"],
            "rate_limited");
  account.heal();
  EXPECT_EQ(desktop(token, "progress_exchange", {{"changes", json::array()}}).status, 200);

  const auto calls = account.calls();
  // These two come from pair(). The approval between them leaves no entry, because the phone
  // simulator talks to the backend object directly and not over HTTPS.
  EXPECT_EQ(calls.front().name, "start");
  EXPECT_EQ(calls[1].name, "poll");
  EXPECT_EQ(calls.back().name, "desktop:progress_exchange");
  EXPECT_EQ(calls.back().bearer, token);
  EXPECT_EQ(calls.back().body["data"], json({{"changes", json::array()}}));
  EXPECT_EQ(calls.back().request.header("Content-Type"), "application/json");
}

TEST_F(FakeAccountTest, RefusesOtherMethodsBodiesAndTokens) {
  PhoneSimulator phone(account.backend(), "ana");
  const std::string token = pair(phone);
  // Each row gets one thing wrong and keeps the rest valid, so the expected error can be traced to
  // that one cause.
  struct Case {
    const char* label;
    std::string bearer;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown token", "nobody-has-this-token", R"({"action":"status","data":{}})", 401,
       "session_expired"},
      {"not JSON", token, "status", 400, "request_invalid"},
      {"unknown action", token, R"({"action":"reboot","data":{}})", 400, "request_invalid"},
      {"data not an object", token, R"({"action":"get","data":[]})", 400, "request_invalid"},
  };
  for (const Case& c : cases) {
    const Reply r = post("desktop", c.bearer, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.value()["error"], c.error) << c.label;
  }
  // Revoking goes by the account's identity, not by token, and leaves the computer with the same
  // error as a token that was never paired.
  account.backend().revokeDevices(phone.identity());
  EXPECT_EQ(desktop(token, "get").value()["error"], "session_expired");
}

}  // namespace
}  // namespace kelvane
