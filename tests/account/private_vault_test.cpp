// The private vault: records per pairing scope, each protected on disk, the limits of keys
// and values, listing by prefix, and file names that stay inside the vault's folder.
#include "app/account/private_vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/account/protection.h"
#include "app/base/digest.h"
#include "tests/account/account_fixture.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class VaultTest : public PairedDesktop {
 protected:
  // The scope a request must name, such as "7:abc" for identity 7 and device "abc". It is read
  // from the manager's credentials at each call, so it changes with a new pairing.
  std::string scope(PairManager& m) {
    const Credentials c = m.credentials();
    return std::to_string(c.identity) + ":" + c.deviceID;
  }
  VaultAnswer ask(PairManager& m, json request) {
    // Filled in only where the request has none, so that a test can send a wrong scope of its own.
    if (!request.contains("scope")) request["scope"] = scope(m);
    return privateVault(m, request);
  }
  json put(PairManager& m, const std::string& key, json value) {
    const VaultAnswer a = ask(m, {{"op", "put"}, {"key", key}, {"value", std::move(value)}});
    EXPECT_EQ(a.status, 200) << key << ": " << a.error;
    return a.body;
  }
  // The folder's name is a hash of the scope, so nothing of the scope's text gets into the path.
  fs::path scopeDir(PairManager& m) { return store->dir() / kVaultFolder / sha256Hex(scope(m)); }
  // Every file under the data folder and the test's folder, outside the vault's folder.
  std::set<fs::path> filesOutsideTheVault() {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // A path inside the vault gives a relative path that starts with the scope folder and is
      // skipped; library.json beside it gives "../library.json" and is kept.
      const auto rel = fs::relative(e.path(), store->dir() / kVaultFolder);
      if (!rel.empty() && *rel.begin() != "..") continue;
      if (e.is_regular_file()) out.insert(e.path());
    }
    return out;
  }
};

TEST_F(VaultTest, StoresProtectedRecordsAndListsThemByPrefix) {
  auto m = pair();
  // A key that was never stored reads as null and is not an error.
  EXPECT_EQ(ask(*m, {{"op", "get"}, {"key", "ec"}}).body, (nlohmann::ordered_json{{"value", nullptr}}));
  EXPECT_EQ(put(*m, "ec", {{"public", "QUJD"}, {"private", "c2VjcmV0LWtleQ=="}}),
            (nlohmann::ordered_json{{"ok", true}}));
  const VaultAnswer got = ask(*m, {{"op", "get"}, {"key", "ec"}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["value"]["private"], "c2VjcmV0LWtleQ==");

  // On disk: one protected file per record, owner-only folder, no trace of the value.
  const fs::path file = scopeDir(*m) / *vaultFileName("ec");
  const std::string bytes = testing::readFile(file);
  // The start of the private value must not be found in the file as plain text.
  EXPECT_EQ(bytes.find("c2VjcmV0"), std::string::npos);
  // The record is the value as compact JSON with its members in name order, so "private" comes
  // first although "public" was given first.
  EXPECT_EQ(unprotectLocal(bytes), R"({"private":"c2VjcmV0LWtleQ==","public":"QUJD"})");
  EXPECT_EQ(fs::status(scopeDir(*m)).permissions() & fs::perms::all, fs::perms::owner_all);

  // null is a value like any other.
  put(*m, "pending-1", nullptr);
  const VaultAnswer nothing = ask(*m, {{"op", "get"}, {"key", "pending-1"}});
  EXPECT_EQ(nothing.status, 200);
  // The member must be present and null: indexing alone could not tell it from a missing one.
  EXPECT_TRUE(nothing.body.contains("value") && nothing.body["value"].is_null());

  // Listing by prefix, in key order; the prefix "msg-7-" is peer 7 alone, not 70.
  for (const char* k : {"msg-7-b", "msg-70-a", "msg-7-a", "msg-8-a", "pin-7-x"}) put(*m, k, k);
  const VaultAnswer listed = ask(*m, {{"op", "list"}, {"key", "msg-7-"}});
  ASSERT_EQ(listed.status, 200);
  // "msg-7-b" was stored before "msg-7-a", so the order here comes from the listing and not from
  // the writes.
  EXPECT_EQ(listed.body["rows"], nlohmann::ordered_json::parse(
                                     R"([{"key":"msg-7-a","value":"msg-7-a"},{"key":"msg-7-b","value":"msg-7-b"}])"));
  // No match gives an empty list, not an error.
  EXPECT_EQ(ask(*m, {{"op", "list"}, {"key", "msg-9-"}}).body["rows"], nlohmann::ordered_json::array());

  EXPECT_EQ(ask(*m, {{"op", "delete"}, {"key", "msg-7-a"}}).body["ok"], true);
  EXPECT_EQ(ask(*m, {{"op", "delete"}, {"key", "msg-7-a"}}).status, 200);  // already gone
  EXPECT_EQ(ask(*m, {{"op", "list"}, {"key", "msg-7-"}}).body["rows"].size(), 1U);
  EXPECT_TRUE(ask(*m, {{"op", "get"}, {"key", "msg-7-a"}}).body["value"].is_null());
}

TEST_F(VaultTest, RefusesBadScopesKeysValuesAndOperations) {
  auto unpaired = newPairManager(*store, options());
  // Without a pairing a request is refused whatever scope it names.
  EXPECT_EQ(privateVault(*unpaired, {{"op", "get"}, {"scope", ":"}, {"key", "ec"}}).status, 403);

  auto m = pair();
  const Credentials creds = m->credentials();
  struct Case {
    const char* label;
    json request;
    int status;
    const char* error;
  };
  // The limit counts the value as JSON, quotes included: kVaultValueLimit - 2 letters and 2 quotes
  // fit exactly. The refused case has one letter more, which makes 32,769 bytes.
  const std::string fits = "\"" + std::string(kVaultValueLimit - 2, 'v') + "\"";
  const Case cases[] = {
      {"another identity", {{"op", "get"}, {"key", "ec"}, {"scope", std::to_string(creds.identity + 1) + ":" + creds.deviceID}}, 403, "session_expired"},
      {"another device", {{"op", "get"}, {"key", "ec"}, {"scope", std::to_string(creds.identity) + ":other"}}, 403, "session_expired"},
      {"no scope", {{"op", "get"}, {"key", "ec"}, {"scope", ""}}, 403, "session_expired"},
      {"scope of another type", {{"op", "get"}, {"key", "ec"}, {"scope", 7}}, 400, "pedido inválido"},
      {"empty key", {{"op", "get"}, {"key", ""}}, 400, "request_invalid"},
      {"upper case", {{"op", "get"}, {"key", "EC"}}, 400, "request_invalid"},
      {"121 characters", {{"op", "get"}, {"key", std::string(121, 'a')}}, 400, "request_invalid"},
      {"unknown op", {{"op", "drop"}, {"key", "ec"}}, 400, "request_invalid"},
      {"put without value", {{"op", "put"}, {"key", "ec"}}, 400, "request_invalid"},
      {"32,769 bytes", {{"op", "put"}, {"key", "big"}, {"value", std::string(kVaultValueLimit - 1, 'v')}}, 400, "request_invalid"},
      {"32,768 bytes", {{"op", "put"}, {"key", "big"}, {"value", json::parse(fits)}}, 200, ""},
      {"120 characters", {{"op", "put"}, {"key", std::string(120, 'k')}, {"value", 1}}, 200, ""},
  };
  for (const Case& c : cases) {
    const VaultAnswer a = ask(*m, c.request);
    EXPECT_EQ(a.status, c.status) << c.label << ": " << a.error;
    EXPECT_EQ(a.error, c.error) << c.label;
  }
  // The refused "big" comes before the accepted one in the table, so the file found here is from
  // the second.
  EXPECT_EQ(testing::readFile(scopeDir(*m) / *vaultFileName("big")).empty(), false);
}

TEST_F(VaultTest, KeysNeverNameAFileOutsideTheVault) {
  auto m = pair();
  put(*m, "ec", 1);
  // Taken after the first put, so that what pairing and storing create is already counted.
  const auto before = filesOutsideTheVault();
  // The length is given for "a\0b" because the string would otherwise end at the zero byte.
  const std::string hostile[] = {"..",         "../../library",     "a/b",       "a\\b",
                                 "..\\x",      std::string("a\0b", 3), "c:",        "c:\\windows",
                                 "C:x",        "/etc/passwd",       "nul.sealed", "ec.sealed",
                                 "%2e%2e",     "ec/",               "."};
  for (const std::string& key : hostile) {
    // Each operation must refuse the key by itself, including list, where it is a prefix and not
    // the name of one record.
    for (const char* op : {"get", "put", "list", "delete"}) {
      const VaultAnswer a = ask(*m, {{"op", op}, {"key", key}, {"value", "x"}});
      EXPECT_EQ(a.status, 400) << op << " " << json(key).dump();
      EXPECT_EQ(a.error, "request_invalid");
    }
    // The function that makes the names refuses these keys too, so the path does not depend on the
    // check in privateVault alone.
    EXPECT_FALSE(vaultFileName(key)) << json(key).dump();
  }
  EXPECT_EQ(filesOutsideTheVault(), before);
  // Keys such as "ec.sealed" and "ec/" did not touch the record "ec".
  EXPECT_EQ(ask(*m, {{"op", "get"}, {"key", "ec"}}).body["value"], 1);

  // Names are the keys in hexadecimal: only [0-9a-f] and the suffix, whatever the key.
  EXPECT_EQ(vaultFileName("ec"), "6563.sealed");
  // In hexadecimal a name that Windows reserves, such as "nul", becomes an ordinary one.
  EXPECT_EQ(vaultFileName("nul"), "6e756c.sealed");
  EXPECT_EQ(vaultKeyOf("6d73672d372d61.sealed"), "msg-7-a");
  // In order: not hexadecimal, digits that spell the refused key "..", no suffix, an odd number of
  // digits, something after the suffix, and a name of another form.
  for (const char* stray : {"ec.sealed", "2e2e.sealed", "6563", "656.sealed", "6563.sealed.tmp", ".vault-1.tmp"})
    EXPECT_FALSE(vaultKeyOf(stray)) << stray;

  // Files that are not records are left out of a listing, however they are named.
  testing::writeFile(scopeDir(*m) / "ec.sealed", "x");
  testing::writeFile(scopeDir(*m) / "2e2e2f78.sealed", "x");  // "../x"
  // The link's name is that of a valid key, and "eca" matches the prefix below, so the name cannot
  // be what leaves it out. A damaged record would not be passed over either: it fails the listing.
  fs::create_symlink(store->dir() / "library.json", scopeDir(*m) / (*vaultFileName("eca")));
  const VaultAnswer listed = ask(*m, {{"op", "list"}, {"key", "e"}});
  ASSERT_EQ(listed.status, 200) << listed.error;
  // The row is the record "ec".
  EXPECT_EQ(listed.body["rows"].size(), 1U);
}

TEST_F(VaultTest, RePairingShowsAnotherVaultAndKeepsTheOldOne) {
  auto m = pair();
  put(*m, "msg-7-a", "hello");
  const fs::path old = scopeDir(*m) / *vaultFileName("msg-7-a");
  // Kept now, because disconnecting clears the credentials it is made from.
  const std::string oldScope = scope(*m);
  ASSERT_TRUE(m->disconnect(ctx));
  EXPECT_EQ(ask(*m, {{"op", "get"}, {"key", "ec"}, {"scope", oldScope}}).status, 403);

  auto again = pair();
  // The same phone and account approve again, so it is the device id that makes the scope new.
  ASSERT_NE(scope(*again), oldScope);
  EXPECT_TRUE(ask(*again, {{"op", "get"}, {"key", "msg-7-a"}}).body["value"].is_null());
  EXPECT_EQ(ask(*again, {{"op", "list"}, {"key", "msg-"}}).body["rows"].size(), 0U);
  // Being paired again does not give access to the old scope.
  EXPECT_EQ(ask(*again, {{"op", "get"}, {"key", "ec"}, {"scope", oldScope}}).status, 403);
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(VaultTest, DamagedRecordsAreRefused) {
  auto m = pair();
  put(*m, "ok", 1);
  // "okay" starts with "ok", so a list for "ok" reads both records while a get of "ok" reads the
  // sound one alone.
  put(*m, "okay", 2);
  struct Case {
    const char* label;
    std::string bytes;
    const char* error;
  };
  // The records fail at different steps: the first does not open, the second opens but does not
  // parse. The third is unprotected as well, yet it gives the record error, so its size is checked
  // before any attempt to open it.
  const Case cases[] = {
      {"not protected", "plain text", "proteção de credenciais Windows indisponível"},
      {"not JSON", *protectLocal("{not json"), kVaultRecordInvalid},
      {"over 40,960 bytes", std::string(kVaultFileLimit + 1, 'x'), kVaultRecordInvalid},
  };
  const fs::path file = scopeDir(*m) / *vaultFileName("okay");
  for (const Case& c : cases) {
    // Written straight to the disk, past the vault, to stand for damage from outside.
    testing::writeFile(file, c.bytes);
    for (const char* op : {"get", "list"}) {
      const VaultAnswer a = ask(*m, {{"op", op}, {"key", "ok"}});
      EXPECT_EQ(a.status, std::string(op) == "get" ? 200 : 500) << c.label;
      // One damaged record fails the whole listing, so a caller cannot take a partial list for a
      // complete one.
      if (std::string(op) == "list") {
        EXPECT_EQ(a.error, c.error) << c.label;
        EXPECT_TRUE(a.body.is_null()) << c.label;  // no rows with a failure
      }
    }
    EXPECT_EQ(ask(*m, {{"op", "get"}, {"key", "okay"}}).error, c.error) << c.label;
  }
  // A put replaces the damaged record whole, leaving no temporary behind.
  put(*m, "okay", 3);
  // The put did not need to read the old record, so damage does not block a key for good.
  EXPECT_EQ(ask(*m, {{"op", "get"}, {"key", "okay"}}).body["value"], 3);
  for (const auto& e : fs::directory_iterator(scopeDir(*m)))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".vault-")));
}

TEST_F(VaultTest, TheRouteReadsTheRequestAndAnswersWithTheStatus) {
  // The service has a data folder of its own, apart from the fixture's store, but talks to the
  // same backend double, so the fixture's phone can approve its pairing.
  TestService service(ServerLimits{}, productPages(), dir / "service", options());
  ASSERT_EQ(service.post("/api/pair-start", "{}").status, 200);
  ASSERT_TRUE(phone.approveNewestPairing());
  const json paired = json::parse(service.get("/api/pair-status").body);
  ASSERT_EQ(paired["status"], "paired");
  // Built from the public state, as a page has to do it: identity, a colon and the device id.
  const std::string s = std::to_string(paired["identity"].get<std::int64_t>()) + ":" +
                        paired["device_id"].get<std::string>();

  EXPECT_EQ(service.get("/api/private-vault").status, 405);
  EXPECT_EQ(service.post("/api/private-vault", "{").status, 400);
  // The value alone is as long as the limit for the body, so the JSON around it takes the request
  // past that limit.
  const std::string tooBig = R"({"op":"put","scope":")" + s + R"(","key":"a","value":")" +
                             std::string(kVaultBodyLimit, 'x') + "\"}";
  EXPECT_EQ(service.post("/api/private-vault", tooBig).status, 400);
  auto stale = service.post("/api/private-vault", R"({"op":"get","scope":"1:x","key":"ec"})");
  EXPECT_EQ(stale.status, 403);
  // The vault's status and error code reach the page unchanged.
  EXPECT_EQ(json::parse(stale.body)["error"], "session_expired");
  auto stored = service.post("/api/private-vault",
                             json{{"op", "put"}, {"scope", s}, {"key", "ec"}, {"value", {{"a", 1}}}}.dump());
  EXPECT_EQ(stored.status, 200) << stored.body;
  auto got = service.post("/api/private-vault", json{{"op", "get"}, {"scope", s}, {"key", "ec"}}.dump());
  // A nested object comes back equal to the one that was stored.
  EXPECT_EQ(json::parse(got.body), json::parse(R"({"value":{"a":1}})"));
}

}  // namespace
}  // namespace kelvane
