/*
 * Pins down what the address, digest, Base64, UTF-8 and JSON helpers accept and return, using
 * short tables and single examples. The tests share no state and need no set-up, so they can run
 * alone or in any order. Refused input gets as much attention as good input, since callers depend
 * on exactly where each helper says no.
 */
#include <gtest/gtest.h>

#include "app/base/digest.h"
#include "app/base/json_text.h"
#include "app/base/text.h"
#include "app/base/url.h"

namespace kelvane {
namespace {

TEST(Url, AcceptanceRule) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://example.com/feed.xml", true},
      {"HTTPS://Example.com/a?b=c", true},
      {"https://example.com:443/x", true},
      {"https://[2001:db8::1]/x", true},
      {"http://example.com/feed", false},
      {"https://example.com:8443/x", false},
      {"https://user@example.com/x", false},
      {"https://user:pw@example.com/x", false},
      {"https://example.com/x#top", false},
      {"https://example.com/x#", false},
      {" https://example.com/x", false},
      {"https://example.com/x\n", false},
      {"https:///x", false},
      {"https:example.com/x", false},
      {"https:/example.com/x", false},
      {"/relative/path", false},
      {"", false},
      {"ftp://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHTTPS(c.text), c.ok) << c.text;
}

TEST(Url, SafeHTTPSTrimsFirst) {
  // The result is the trimmed text, and a refused address comes back as an empty string.
  EXPECT_EQ(safeHTTPS("  https://a.example/x \t"), "https://a.example/x");
  EXPECT_EQ(safeHTTPS(" http://a.example/x "), "");
}

TEST(Digest, Sha256HexAndHexCheck) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isHex(sha256Hex("x"), 64));
  EXPECT_TRUE(isHex("ABCDEF0123456789", 16));
  // The second argument is an exact digit count: this text has the right length but a bad digit,
  // the next has good digits but is one short.
  EXPECT_FALSE(isHex("abcdefg", 7));
  EXPECT_FALSE(isHex("abc", 4));
  // The argument counts bytes, so 32 gives 64 digits.
  EXPECT_EQ(randomHex(32).size(), 64u);
  EXPECT_NE(randomHex(16), randomHex(16));
  EXPECT_TRUE(equalConstantTime("same", "same"));
  EXPECT_FALSE(equalConstantTime("same", "Same"));
  EXPECT_FALSE(equalConstantTime("same", "sam"));
}

TEST(Digest, Base64IsStrictStandard) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : good) {
    EXPECT_EQ(encodeBase64(bytes), text);
    EXPECT_EQ(decodeBase64(text).value_or("(none)"), bytes) << text;
  }
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", " Zg==", "Zm9v\n", "-_8=", "Zm=v", "===="})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

TEST(Text, Utf8Helpers) {
  EXPECT_TRUE(validUTF8("olá, 世界 🎧"));
  // In order: an overlong slash, a surrogate, a value above U+10FFFF, a sequence cut short and a
  // lone continuation byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(validUTF8(bad)) << testing::PrintToString(std::string(bad));
  }
  EXPECT_EQ(toValidUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(codePointCount("ação"), 4u);
  EXPECT_EQ(cutCodePoints("ação!", 3), "açã");
  EXPECT_EQ(cutCodePoints("🎧🎧", 1), "🎧");
  EXPECT_EQ(cutCodePoints("ab", 5), "ab");
  EXPECT_EQ(trimSpace("\u00a0 \t título \u3000\n"), "título");
  EXPECT_EQ(trimSpace("   "), "");
  // Only A to Z change; the accented capital stays.
  EXPECT_EQ(lowerASCII("ÁbC"), "Ábc");
}

TEST(JsonText, EscapesMarkupInsideStrings) {
  nlohmann::json v = {{"a<b>", "x & y</script>\u2028\u2029"}, {"n", 1}};
  EXPECT_EQ(encodeJSON(v),
            R"({"a\u003cb\u003e":"x \u0026 y\u003c/script\u003e\u2028\u2029","n":1})");
  EXPECT_EQ(nlohmann::json::parse(encodeJSON(v)), v);
  EXPECT_EQ(encodeJSON(nlohmann::json{{"k", std::vector<int>{1}}}, 2), "{\n  \"k\": [\n    1\n  ]\n}");
  // A bad byte becomes U+FFFD, where the library's default dump would throw.
  EXPECT_EQ(encodeJSON(nlohmann::json("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kelvane
