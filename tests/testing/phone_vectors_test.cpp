// The phone simulator's cryptography against the vectors made by an independent tool
// (tests/data/account/make_vectors.py): sealed records of every label, the pairing key
// derivation, P-256 agreement and the keys a pairing must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/base/clock.h"
#include "testing/account_backend.h"
#include "testing/phone_simulator.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::Channel;
namespace crypto = testing::phone_crypto;

// Reads two digits a step, so "0aff" gives the two bytes 0x0a and 0xff. The bound i + 1 < size
// leaves out a last digit without a partner: "abc" gives one byte, 0xab. Empty text gives an empty
// string.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The vectors hold keys as base64 text while agree takes the decoded bytes, so private and peer
// keys both pass through here.
std::string der(const json& base64) { return crypto::unbase64(base64.get<std::string>()).value(); }

class PhoneVectors : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The assertion leaves the function before a null pointer
  // could reach the path constructor, which does not accept one.
  static void SetUpTestSuite() {
    const char* data = std::getenv("KELVANE_TEST_DATA");
    ASSERT_NE(data, nullptr);
    vectors =
        json::parse(testing::readFile(std::filesystem::path(data) / "account" / "vectors.json"));
  }
  // Static, so the tests share one parsed copy instead of reading the file again for each.
  static inline json vectors;
};

TEST_F(PhoneVectors, SealsAndOpensEveryLabelAsTheIndependentTool) {
  // A loop over an empty list would pass without checking anything, so the size is asserted first.
  ASSERT_GE(vectors["seal"].size(), 8U);
  for (const json& c : vectors["seal"]) {
    const std::string name = c["name"];
    const std::string key = unhex(c["key_hex"].get<std::string>());
    const std::string payload = unhex(c["payload_hex"].get<std::string>());
    const std::string label = c["label"];
    // The nonce comes from the vector, which makes the sealed record repeatable and lets it be
    // compared as a whole.
    EXPECT_EQ(crypto::sealWith(key, unhex(c["nonce_hex"].get<std::string>()), payload, label),
              c["record"])
        << name;
    // Opens the vector's record and not the one just sealed, so a mistake made the same way in
    // sealing and opening still shows.
    EXPECT_EQ(crypto::open(key, c["record"].get<std::string>(), label), payload) << name;
    // The label is bound into the record: with the right key but one more character in the label,
    // opening must fail.
    EXPECT_FALSE(crypto::open(key, c["record"].get<std::string>(), label + "x")) << name;
  }
}

TEST_F(PhoneVectors, DerivesThePairingKeyAndAgreesOnP256) {
  for (const json& c : vectors["wrap_key"]) {
    EXPECT_EQ(crypto::hex(crypto::wrapKey(unhex(c["shared_secret_hex"].get<std::string>()),
                                          c["info"].get<std::string>())),
              c["key_hex"])
        << c["name"];
  }
  for (const json& c : vectors["ecdh"]) {
    const auto secret = crypto::agree(der(c["private_key_pkcs8"]), der(c["peer_public_key"]));
    // An assertion, not an expectation, because the next line dereferences the secret.
    ASSERT_TRUE(secret) << c["name"];
    EXPECT_EQ(crypto::hex(*secret), c["shared_secret_hex"]) << c["name"];
  }
  // The loop above has already agreed with this private key, so a refusal below comes from the
  // peer's key.
  const std::string own = der(vectors["ecdh"][0]["private_key_pkcs8"]);
  for (const json& c : vectors["refused_public_keys"])
    EXPECT_FALSE(crypto::agree(own, der(c["public_key"]))) << c["name"];
}

TEST_F(PhoneVectors, BuildsTheAccountsLabels) {
  const json& in = vectors["inputs"];
  testing::MemoryAccountStorage storage;
  ManualClock clock;
  // Declared after the storage and the clock and before the phone, so that destruction, in reverse
  // order, takes the phone first and the backend before what it was given.
  testing::AccountBackend backend(storage, clock);
  const testing::PhoneSimulator phone(backend, in["identity"].get<std::int64_t>(),
                                      unhex(in["library_key_hex"].get<std::string>()));
  const std::string rowKey = in["row_key"];
  // Keyed by the names the sealed vectors use, so each label can be looked up from its vector.
  std::map<std::string, std::string> built = {
      {"library", phone.libraryLabel()},
      {"progress", phone.rowLabel(Channel::progress, rowKey)},
      {"catalog", phone.rowLabel(Channel::catalog, rowKey)},
      {"download", phone.rowLabel(Channel::downloads, rowKey)},
      {"preferences", phone.rowLabel(Channel::preferences, "playbackSpeed")},
  };
  for (const json& c : vectors["seal"]) {
    // Vectors whose name is not in the map are passed over; they are covered by the sealing test.
    if (const auto it = built.find(c["name"]); it != built.end()) {
      EXPECT_EQ(c["label"], it->second) << it->first;
      // Matched labels leave the map, so what remains after the loop is a label that no vector
      // confirmed.
      built.erase(it);
    }
  }
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(crypto::hex(crypto::sha256("kelvane-recovery-wrap-v1:" +
                                       in["recovery_secret"].get<std::string>())),
            in["recovery_key_hex"]);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Recovery and the channels' row keys, as the new phone and the phone's rows make them.
TEST_F(PhoneVectors, MakesTheRecoveryProofAndTheRowKeysAsTheIndependentTool) {
  const json& r = vectors["recovery"];
  const std::string secret = r["secret"];
  // The session id is no separate input: it is the SHA-256 of the secret, in hex.
  EXPECT_EQ(crypto::hex(crypto::sha256(secret)), r["session_id"]);
  EXPECT_EQ(crypto::recoveryProof(secret, r["session_id"].get<std::string>(),
                                  r["fingerprint"].get<std::string>(),
                                  r["device_ref"].get<std::string>()),
            r["proof"]);
  const std::string key = crypto::sha256("kelvane-recovery-wrap-v1:" + secret);
  EXPECT_EQ(crypto::hex(key), r["key_hex"]);
  const std::string libraryKey = unhex(vectors["inputs"]["library_key_hex"].get<std::string>());
  // Opening with the key derived just above must give back the library key from the inputs, which
  // ties the derivation, the label and the wrapped record together.
  EXPECT_EQ(crypto::open(key, r["wrapped"].get<std::string>(), r["label"].get<std::string>()),
            libraryKey);

  testing::MemoryAccountStorage storage;
  ManualClock clock;
  testing::AccountBackend backend(storage, clock);
  const testing::PhoneSimulator phone(backend, 1, libraryKey);
  std::map<std::string, std::string> made;
  for (const json& row : vectors["row_keys"]) {
    const std::string name = row["name"];
    // Names other than "listen" and "catalog" fall through to downloadKey, so a new kind of row
    // key needs its own branch here.
    made[name] = name == "listen"    ? phone.listenKey(row["episode_url"].get<std::string>())
                 : name == "catalog" ? phone.catalogKey(row["kind"].get<std::string>(),
                                                        row["id"].get<std::string>())
                                     : phone.downloadKey(row["episode_url"].get<std::string>());
    EXPECT_EQ(made[name], row["key"]) << name;
  }
  // The map holds one entry per name, so a repeated name does not count twice: three different
  // names must have been seen.
  EXPECT_EQ(made.size(), 3U);
}

}  // namespace
}  // namespace kelvane
