/*
 * Checks the sealed records, the key derivation, the elliptic-curve agreement, the stored
 * credentials and the decoding of backend replies, first against fixed vectors and then on
 * hand-made edge cases. The vector tests read one JSON document, found through KELVANE_TEST_DATA,
 * parsed on first use and only read after that, so the tests can run in any order. Failures are
 * compared by their exact message, which makes the error texts part of the behaviour held fixed
 * here.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/account/backend_channel.h"
#include "app/account/credentials.h"
#include "app/account/pair_ec.h"
#include "app/account/protection.h"
#include "app/account/sealed_record.h"
#include "app/base/digest.h"
#include "testing/test_files.h"

namespace kelvane {
namespace {

// An empty string gives an empty result, so a vector without payload needs no special case.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The static is filled on the first call and later calls return the same object. KELVANE_TEST_DATA
// must be set by then, as its value goes straight into a path.
const nlohmann::json& vectors() {
  static const nlohmann::json v = nlohmann::json::parse(testing::readFile(
      std::filesystem::path(std::getenv("KELVANE_TEST_DATA")) / "account" / "vectors.json"));
  return v;
}

// Takes a result of any value type. A success becomes "(no error)", so an unexpected success shows
// up as a plain text mismatch and error() is not read from a result that has none.
std::string errorOf(const auto& result) { return result ? "(no error)" : result.error().message; }

// Every label of the table: the labels built here, the records sealed with the vector's
// nonce and opened again must equal what the independent implementation made.
TEST(SealedRecord, MatchesVectorsForEveryLabel) {
  const auto& in = vectors()["inputs"];
  const std::int64_t id = in["identity"];
  const std::string row = in["row_key"];
  // Keyed by the "name" member of the vectors. The two preference rows differ only in the setting
  // named in the label.
  const std::map<std::string, std::string> labels = {
      {"pair", pairLabel(in["pairing_code"].get<std::string>())},
      {"library", libraryLabel(id)},
      {"recovery", recoveryLabel(in["recovery_session_id"].get<std::string>())},
      {"progress", progressLabel(id, row)},
      {"catalog", catalogLabel(id, row)},
      {"download", downloadLabel(id, row)},
      {"preferences", preferencesLabel(id, "playbackSpeed")},
      {"empty payload", preferencesLabel(id, "language")},
  };
  // Together with labels.at below, which throws for an unknown name, the equal counts keep a label
  // from being left untested when a vector is added or removed.
  ASSERT_EQ(vectors()["seal"].size(), labels.size());
  for (const auto& v : vectors()["seal"]) {
    const std::string name = v["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(labels.at(name), v["label"].get<std::string>());
    const std::string key = unhex(v["key_hex"]);
    const std::string nonceBytes = unhex(v["nonce_hex"]);
    std::array<unsigned char, kNonceSize> nonce{};
    std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
    const std::string payload = unhex(v["payload_hex"]);
    // Seals under the label from the vector and not the one built above, so a wrong label builder
    // fails its own check without also spoiling the comparison of the record.
    auto sealed = sealWithNonce(key, payload, v["label"].get<std::string>(), nonce);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(*sealed, v["record"].get<std::string>());
    auto opened = unseal(key, v["record"].get<std::string>(), v["label"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, payload);
  }
  // The key is a temporary that lives until the end of the full expression, long enough for
  // hexLower to read it through the pointer. The length is given as 32, so recoveryKey has to
  // return at least that many bytes.
  EXPECT_EQ(hexLower({reinterpret_cast<const unsigned char*>(
                          recoveryKey(in["recovery_secret"].get<std::string>()).data()),
                      32}),
            in["recovery_key_hex"].get<std::string>());
}

TEST(SealedRecord, FreshNonceAndFailures) {
  const std::string key(32, 'k');
  const std::string payload = "{\"position\":12.5}";
  const std::string label = progressLabel(7, "row");
  auto a = seal(key, payload, label);
  auto b = seal(key, payload, label);
  ASSERT_TRUE(a && b);
  // Same key, payload and label, yet different records: seal picks a new nonce each time, and the
  // record carries what unseal needs to open it.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(unseal(key, *a, label).value_or(""), payload);
  EXPECT_EQ(unseal(key, *b, label).value_or(""), payload);

  std::string changed = *decodeBase64(*a);
  // Flips a single bit and keeps the length, so the record still decodes and only authentication
  // can notice the change.
  changed[14] = static_cast<char>(changed[14] ^ 0x01);
  // The two sides of the shortest record: 28 bytes is what remains with no payload, so it goes as
  // far as authentication and fails there, while 27 bytes is refused as malformed.
  const std::string record27 = encodeBase64(decodeBase64(*a)->substr(0, 27));
  const std::string record28 = encodeBase64(decodeBase64(*a)->substr(0, 28));
  // Two messages are told apart: kSealedInvalid for text that cannot be a record,
  // kSealedAuthFailed for one that does not open. The payload is 17 bytes, so with the 28 of
  // overhead a record is 45 bytes or 60 Base64 characters; without its first character it has 59,
  // not a multiple of four. The URL-safe row replaces four characters by four, leaving the
  // alphabet as the only fault.
  struct Case {
    const char* what;
    std::string key, sealed, label, error;
  } cases[] = {
      {"other label", key, *a, progressLabel(8, "row"), kSealedAuthFailed},
      {"other key", std::string(32, 'x'), *a, label, kSealedAuthFailed},
      {"changed byte", key, encodeBase64(changed), label, kSealedAuthFailed},
      {"28 bytes, no payload", key, record28, label, kSealedAuthFailed},
      {"27 bytes", key, record27, label, kSealedInvalid},
      {"not Base64", key, "@@@@", label, kSealedInvalid},
      {"URL-safe alphabet", key, "-_-_" + a->substr(4), label, kSealedInvalid},
      {"cut short of a Base64 quantum", key, a->substr(1), label, kSealedInvalid},
      {"short key", std::string(16, 'k'), *a, label, "crypto/aes: invalid key size 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(unseal(c.key, c.sealed, c.label)), c.error) << c.what;
  // Sealing checks the key length as well, and the message names the length it was given.
  EXPECT_EQ(errorOf(seal(std::string(31, 'k'), payload, label)), "crypto/aes: invalid key size 31");
}

TEST(WrapKey, MatchesVectorsAndSeparatesCodes) {
  EXPECT_EQ(pairingSalt().size(), 20u);
  EXPECT_EQ(pairingSalt(), vectors()["inputs"]["pairing_salt"].get<std::string>());
  for (const auto& v : vectors()["wrap_key"]) {
    // The shared secret and the info text both go into the key, so two pairings with the same
    // secret but different codes get different keys.
    const std::string key = wrapKey(unhex(v["shared_secret_hex"]), v["info"].get<std::string>());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(hexLower({reinterpret_cast<const unsigned char*>(key.data()), key.size()}),
              v["key_hex"].get<std::string>())
        << v["name"];
  }
  const std::string secret(32, 's');
  const std::string a = wrapKey(secret, "00112233445566778899");
  const std::string b = wrapKey(secret, "00112233445566778898");
  // The codes differ in their last digit only. For unrelated keys, 32 positions at one in 256 give
  // about 0.125 equal bytes, so six or more would mean that the code barely affects the result.
  int same = 0;
  for (std::size_t i = 0; i < 32; ++i) same += a[i] == b[i];
  EXPECT_LT(same, 6);  // unrelated keys: about one equal byte in 256 expected per position
  // Empty inputs are not an error here: the derivation still gives a full-length key.
  EXPECT_EQ(wrapKey("", "").size(), 32u);
}

TEST(PairEC, AgreesWithVectorsAndRefusesOtherKeys) {
  for (const auto& v : vectors()["ecdh"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto own = keyPairFromPKCS8(*decodeBase64(v["private_key_pkcs8"].get<std::string>()));
    ASSERT_TRUE(own) << own.error().message;
    auto peer = parseECDH(v["peer_public_key"].get<std::string>());
    ASSERT_TRUE(peer) << peer.error().message;
    auto shared = agreeECDH(*own, *peer);
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(hexLower({reinterpret_cast<const unsigned char*>(shared->data()), shared->size()}),
              v["shared_secret_hex"].get<std::string>());
  }
  for (const auto& v : vectors()["refused_public_keys"]) {
    // The expected message comes from the vector, so each kind of refused key is held to its own
    // reason.
    EXPECT_EQ(errorOf(parseECDH(v["public_key"].get<std::string>())),
              v["error"].get<std::string>())
        << v["name"];
  }
  // A fresh pair agrees with itself both ways and its public key reads back.
  auto a = generateP256();
  auto b = generateP256();
  ASSERT_TRUE(a && b);
  auto pa = parseECDH(encodeBase64(a->publicDER));
  auto pb = parseECDH(encodeBase64(b->publicDER));
  ASSERT_TRUE(pa && pb);
  // The two fallback values differ on purpose: if both agreements failed, "a" would not equal "b"
  // and the test would still fail.
  EXPECT_EQ(agreeECDH(*a, *pb).value_or("a"), agreeECDH(*b, *pa).value_or("b"));
  // Another agreement curve reads but cannot agree with P-256; a curve without agreement
  // in the pairing's sense is refused as a curve.
  const auto spki = [](const char* curve) {
    // PKey owns the generated key. Called with a null pointer, i2d_PUBKEY allocates the buffer
    // itself, so the bytes are copied into a string before OPENSSL_free gives it back.
    PKey key(EVP_EC_gen(curve));
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return encodeBase64(out);
  };
  auto p384 = parseECDH(spki("P-384"));
  ASSERT_TRUE(p384) << p384.error().message;
  // The curve mismatch is found only when agreeing, so a caller that has parsed a peer key must
  // still handle a failure from agreeECDH.
  EXPECT_FALSE(agreeECDH(*a, *p384));
  EXPECT_EQ(errorOf(parseECDH(spki("secp256k1"))), kCurveInvalid);
  EXPECT_FALSE(parseECDH("not base64!"));
  EXPECT_FALSE(parseECDH(encodeBase64("not DER")));
  EXPECT_FALSE(parseECDH(encodeBase64(a->publicDER + "x"))) << "trailing bytes";
}

TEST(Credentials, RoundTripAndLibraryKey) {
  Credentials c{"tok", encodeBase64(std::string(32, 'L')), 42, "ana", "dev-1"};
  // Compares the exact text, so the member names and their order are fixed as well as the values.
  EXPECT_EQ(encodeCredentials(c),
            "{\"token\":\"tok\",\"library_key\":\"" + c.libraryKey +
                "\",\"identity\":42,\"username\":\"ana\",\"device_id\":\"dev-1\"}");
  EXPECT_EQ(decodeCredentials(encodeCredentials(c)).value_or(Credentials{}), c);
  EXPECT_EQ(libraryKeyBytes(c).value_or(""), std::string(32, 'L'));
  // 31 bytes is valid Base64 of the wrong length, and "!!" below is not Base64: libraryKeyBytes
  // refuses both, so a key it returns has the length the cipher needs.
  c.libraryKey = encodeBase64(std::string(31, 'L'));
  EXPECT_FALSE(libraryKeyBytes(c));
  c.libraryKey = "!!";
  EXPECT_FALSE(libraryKeyBytes(c));
  // A number written as a string is refused and not converted.
  EXPECT_FALSE(decodeCredentials("{\"identity\":\"42\"}"));
  EXPECT_FALSE(decodeCredentials("[]"));
  // Unknown members are ignored and missing ones keep their defaults, so a record with just a
  // token still reads.
  EXPECT_EQ(decodeCredentials("{\"token\":\"t\",\"extra\":1}").value_or(Credentials{}).token, "t");
}

TEST(PairResponse, DecodesMembersAndKeepsCommunityVerbatim) {
  // The identity is 2^53 + 1, which a double would round to 9007199254740992, so it shows that
  // integers are read as integers. The id "a\"}" holds an escaped quote and a brace, which would
  // end the community value early if brackets were counted without regard to strings.
  const std::string body = R"({"status":"approved","identity":9007199254740993,"username":"ana",
    "device_id":"d","mobile_key":"m","wrapped_key":"w","revision":3,"ciphertext":"c",
    "role":"r","updated_at":"2026-01-01T00:00:00Z","expires_in":600,"unknown":{"x":[1,2]},
    "community" : { "rooms" : [ {"id":"a\"}"} ], "n": 1.50 } ,
    "rows":[{"key":"k1","revision":5,"ciphertext":"c1"}],"accepted":[{"key":"k2","revision":6}],
    "conflicts":[],"more":true,"catalog":{"error":"","rows":[],"more":true},
    "downloads":null,"preferences":{"accepted":[{"key":"p","revision":1}]}})";
  auto r = decodePairResponse(body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "approved");
  EXPECT_EQ(r->identity, 9007199254740993);
  // The inner spaces and the 1.50 survive, which parsing and writing out again would lose. The
  // space around the value is not part of it.
  EXPECT_EQ(r->community, R"({ "rooms" : [ {"id":"a\"}"} ], "n": 1.50 })");
  EXPECT_EQ(r->expiresIn, 600);
  EXPECT_EQ(r->updatedAt, "2026-01-01T00:00:00Z");
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0], (ProgressRow{"k1", 5, "c1"}));
  // An accepted row has no ciphertext in the reply and reads as an empty one.
  EXPECT_EQ(r->accepted[0], (ProgressRow{"k2", 6, ""}));
  EXPECT_TRUE(r->more);
  ASSERT_TRUE(r->catalog);
  EXPECT_TRUE(r->catalog->more);
  // A null block counts as absent, while the catalog, with an empty error and no rows, counts as
  // present.
  EXPECT_FALSE(r->downloads);
  ASSERT_TRUE(r->preferences);
  EXPECT_EQ(r->preferences->accepted.size(), 1u);

  auto empty = decodePairResponse("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->identity, 0);
  EXPECT_TRUE(empty->community.empty());
  EXPECT_EQ(decodePairResponse(R"({"community":[1, 2] })").value_or(PairResponse{}).community,
            "[1, 2]");
  // When a member is repeated the last one wins, for the verbatim text too.
  EXPECT_EQ(decodePairResponse(R"({"community":"a","community":7})").value_or(PairResponse{}).community,
            "7");

  // All of these end in one message, whether the text is no JSON, not an object or has a member of
  // the wrong type. The last identity is 2^64 - 1, which does not fit a signed 64-bit number and
  // must not wrap to -1.
  for (const char* bad : {"", "[]", "null", "<html>", R"({"identity":"5"})",
                          R"({"identity":1.5})", R"({"more":"yes"})", R"({"rows":{}})",
                          R"({"rows":[{"revision":"1"}]})", R"({"catalog":[]})",
                          R"({"identity":18446744073709551615})"}) {
    EXPECT_EQ(errorOf(decodePairResponse(bad)), kPairUnavailable) << bad;
  }
  // 600 arrays inside each other have to come back as an ordinary error and not use up the stack.
  EXPECT_EQ(errorOf(decodePairResponse(std::string(600, '[') + std::string(600, ']'))),
            kPairUnavailable);
}

// Nothing to protect fails before any key is looked for, in both directions.
TEST(Protection, EmptyInput) {
  EXPECT_EQ(errorOf(protectLocal("")), "credencial vazia");
  EXPECT_EQ(errorOf(unprotectLocal("")), "credencial vazia");
}

}  // namespace
}  // namespace kelvane
