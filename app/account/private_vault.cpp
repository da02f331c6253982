/*
 * Serves one vault request from start to end: it checks the caller's scope against the paired
 * credentials, turns the key into a file path inside that scope's folder, then gets, puts, lists
 * or deletes sealed JSON files. Writing goes from JSON text through protection to an atomic file
 * write; reading goes the other way, with a size or depth check ahead of the costlier steps. The
 * file name and the key convert into each other exactly, so listing needs no index. Failures come
 * back as a status and a text.
 */
#include "app/account/private_vault.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/account/pair.h"
#include "app/account/protection.h"
#include "app/base/digest.h"
#include "app/base/error.h"
#include "app/base/json_text.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

VaultAnswer failure(int status, std::string text) {
  return VaultAnswer{.status = status, .body = {}, .error = std::move(text)};
}

VaultAnswer success(OJ body) { return VaultAnswer{.status = 200, .body = std::move(body), .error = {}}; }

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Upper-case digits are refused on purpose: "6A" and "6a" would otherwise both decode to "j", and
// one key could have two files.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A text member of the request; a member of another type fails the request.
bool readText(const nlohmann::json& request, const char* name, std::string& out) {
  // An absent or null member leaves `out` as it was, so the caller sees an empty text and decides
  // what that means.
  const auto it = request.find(name);
  if (it == request.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A record as stored: the file, bounded, opened for this user, and valid JSON.
Result<OJ> readRecord(const fs::path& file) {
  std::error_code ec;
  // The size is asked first so that an oversized file is not loaded. If asking fails, the read
  // below reports the error.
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kVaultFileLimit) return internal(kVaultRecordInvalid);
  auto bytes = platform::readFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked again on the bytes read, as the file may have grown since, or its size may have been
  // unavailable.
  if (bytes->size() > kVaultFileLimit) return internal(kVaultRecordInvalid);
  auto text = unprotectLocal(*bytes);
  if (!text) return std::unexpected(text.error());
  // Depth is measured on the plain text, before a tree of that depth is built.
  if (jsonNestingDepth(*text) > kMaxJSONDepth) return internal(kVaultRecordInvalid);
  auto value = OJ::parse(*text, nullptr, false);
  if (value.is_discarded()) return internal(kVaultRecordInvalid);
  return value;
}

// Links are not followed, so a dangling link counts as present. A failed lookup does too, and the
// read that follows then reports the error instead of a false "no record".
bool missing(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() == fs::file_type::not_found;
}

}  // namespace

// At the limit of 120 characters the file name has 240 hexadecimal digits plus 7 for the suffix,
// 247 in all, which stays below the usual 255.
bool validVaultKey(std::string_view key) {
  return !key.empty() && key.size() <= kVaultKeyLimit && std::ranges::all_of(key, keyChar);
}

// Two digits for each byte: "a-1" gives "612d31.sealed".
std::optional<std::string> vaultFileName(std::string_view key) {
  if (!validVaultKey(key)) return std::nullopt;
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size())) +
         kVaultSuffix;
}

// The reverse of `vaultFileName`, used on whatever the folder holds.
std::optional<std::string> vaultKeyOf(std::string_view fileName) {
  if (!fileName.ends_with(kVaultSuffix)) return std::nullopt;
  const std::string_view hex = fileName.substr(0, fileName.size() - std::strlen(kVaultSuffix));
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
  }
  // Well-formed hexadecimal can still spell a forbidden key: "2f" decodes to "/", and a bare
  // ".sealed" to an empty key.
  if (!validVaultKey(key)) return std::nullopt;
  return key;
}

VaultAnswer privateVault(PairManager& pair, const nlohmann::json& request) {
  std::string op;
  std::string scope;
  std::string key;
  if (!request.is_object() || !readText(request, "op", op) || !readText(request, "scope", scope) ||
      !readText(request, "key", key)) {
    return failure(400, "pedido inválido");
  }

  std::lock_guard lock(pair.mu);
  const Credentials& creds = pair.credentialsLocked();
  // The parts are tested for presence first, since identity 0 with an empty device identifier
  // would match the scope "0:". With identity 42 and device "d1" the scope must be exactly
  // "42:d1".
  if (creds.token.empty() || creds.identity <= 0 || creds.deviceID.empty() ||
      scope != std::to_string(creds.identity) + ":" + creds.deviceID) {
    return failure(403, kVaultSessionExpired);
  }
  // This comes before the operation is looked at, so "list" needs a valid, non-empty key as well.
  const auto name = vaultFileName(key);
  if (!name) return failure(400, kVaultRequestInvalid);

  const fs::path dir = pair.dataDir() / kVaultFolder / sha256Hex(scope);
  if (auto made = platform::createPrivateFolder(dir); !made) return failure(500, made.error().message);
  const fs::path file = dir / *name;

  if (op == "get") {
    // No record is a normal answer, not an error. A stored null reads the same way.
    if (missing(file)) return success(OJ{{"value", nullptr}});
    auto value = readRecord(file);
    if (!value) return failure(500, value.error().message);
    return success(OJ{{"value", std::move(*value)}});
  }
  if (op == "put") {
    // An explicit null is a value and gets stored; a request without the member is refused.
    const auto value = request.find("value");
    if (value == request.end()) return failure(400, kVaultRequestInvalid);
    std::string text;
    try {
      // `dump` throws when a string is not valid UTF-8.
      text = value->dump();
    } catch (const std::exception&) {
      return failure(400, kVaultRequestInvalid);
    }
    // The limit applies to the serialized value. It lies 8,192 bytes under the file limit, which
    // leaves room for what protection adds.
    if (text.size() > kVaultValueLimit) return failure(400, kVaultRequestInvalid);
    auto sealed = protectLocal(text);
    if (!sealed) return failure(500, sealed.error().message);
    // The old record stays until the new one replaces it whole.
    if (auto written = platform::writeFileAtomic(file, *sealed, "vault"); !written) {
      return failure(500, written.error().message);
    }
    return success(OJ{{"ok", true}});
  }
  if (op == "list") {
    std::vector<std::pair<std::string, std::string>> found;  // file name, key
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      const std::string fileName = it->path().filename().string();
      const auto recordKey = vaultKeyOf(fileName);
      // Here the key acts as a prefix: "chat-" finds "chat-1" and "chat-2". Files whose names do
      // not decode are passed over.
      if (recordKey && recordKey->starts_with(key)) found.emplace_back(fileName, *recordKey);
    }
    if (ec) return failure(500, systemError("list " + dir.filename().string(), ec.value()).error().message);
    // Directory order is unspecified. Sorting by file name gives key order, because hexadecimal
    // keeps byte order and "." sorts before the digits, so "a" precedes "a-".
    std::ranges::sort(found);
    OJ rows = OJ::array();
    for (const auto& [fileName, recordKey] : found) {
      auto value = readRecord(dir / fileName);
      // One unreadable record fails the whole list, so the caller does not mistake a partial list
      // for a full one.
      if (!value) return failure(500, value.error().message);
      rows.push_back(OJ{{"key", recordKey}, {"value", std::move(*value)}});
    }
    return success(OJ{{"rows", std::move(rows)}});
  }
  if (op == "delete") {
    // Deleting a record that is not there succeeds, so a repeated request is harmless.
    if (auto removed = platform::removeFile(file); !removed && removed.error().kind != ErrorKind::notFound) {
      return failure(500, removed.error().message);
    }
    return success(OJ{{"ok", true}});
  }
  return failure(400, kVaultRequestInvalid);
}

}  // namespace kelvane
