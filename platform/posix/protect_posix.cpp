// User data protection on Linux: AES-256-GCM under a random 32-byte key of this user. The
// key is kept by the Secret Service (GNOME Keyring, KWallet) when one answers on the
// session bus with its default collection unlocked, else in a file that only the user may
// read. Nothing here may ask for a password: a locked keyring counts as none.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/base/aes_gcm.h"
#include "app/base/digest.h"
#include "platform/platform.h"

namespace kelvane::platform {
namespace {

constexpr char kBlobLabel[] = "kelvane-user-protection-v1";
constexpr char kItemLabel[] = "Kelvane Podcasts: chave de proteção";

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "app.kelvane.Podcasts.ProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

template <class T>
struct GObjectFree {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectFree<T>>;

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() { g_clear_error(&error); }
};

// Only a bus that is already there is asked: without an address GLib would try to start
// one (dbus-launch), a process nobody would end.
bool sessionBusKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GHashTable* keyAttributes() {
  return secret_attributes_build(keySchema(), "application", "kelvane-podcasts", "purpose",
                                 "user-protection-key", nullptr);
}

// What the Secret Service said about the key.
enum class Kept { none, found, locked };
struct ServiceKey {
  Kept kept = Kept::none;
  std::string key;
  GRef<SecretService> service;  // set when a Secret Service answered
};

ServiceKey lookUpService() {
  ServiceKey out;
  GErrorHolder err;
  out.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error));
  if (!out.service) return out;
  GHashTable* attributes = keyAttributes();
  GErrorHolder searchErr;
  GList* items = secret_service_search_sync(
      out.service.get(), keySchema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &searchErr.error);
  g_hash_table_unref(attributes);
  if (searchErr.error != nullptr) {
    out.service.reset();
    return out;
  }
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) {
      if (out.kept == Kept::none) out.kept = Kept::locked;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    const auto key = decodeBase64(std::string_view(text, length));
    secret_value_unref(value);
    if (key && key->size() == kGcmKeySize) {
      out.kept = Kept::found;
      out.key.assign(key->data(), key->size());
      break;
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

// Stores `key` in the default collection when that is open; false otherwise (no prompt).
bool storeInService(SecretService* service, const std::string& key) {
  GErrorHolder err;
  GRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error));
  if (!collection || secret_collection_get_locked(collection.get())) return false;
  const std::string text = encodeBase64(key);
  SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()),
                                        "text/plain");
  GHashTable* attributes = keyAttributes();
  GErrorHolder createErr;
  GRef<SecretItem> item(secret_item_create_sync(collection.get(), keySchema(), attributes,
                                                kItemLabel, value, SECRET_ITEM_CREATE_NONE,
                                                nullptr, &createErr.error));
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  return item != nullptr;
}

Result<std::filesystem::path> keyFilePath(const ProtectionOptions& options) {
  if (!options.keyFile.empty()) return options.keyFile;
  auto base = localDataFolder();
  if (!base) return std::unexpected(base.error());
  return *base / "Kelvane Podcasts" / "user.key";
}

// The key in `path`: an error of kind notFound when the file does not exist, of another
// kind when it exists but cannot be read (another user's) or is not a key.
Result<std::string> readKeyFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return notFound("chave de proteção não encontrada");
    return systemError("open " + path.filename().string(), errno);
  }
  std::string data(kGcmKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kGcmKeySize) return internal("chave de proteção inválida");
  data.resize(got);
  return data;
}

// Writes a new key file (0600, its folder 0700) without ever replacing one: when another
// process got there first, its key is the one to use.
Result<std::string> createKeyFile(const std::filesystem::path& path, const std::string& key) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (auto made = createPrivateFolder(dir); !made) return std::unexpected(made.error());
  const auto temp = dir / ("." + path.filename().string() + "-" + randomHex(8) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("create " + temp.filename().string(), errno);
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(fd) == 0;
  const int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return systemError("write " + path.filename().string(), writeErr);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && linkErr != EEXIST) return systemError("link " + path.filename().string(), linkErr);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (linked == 0) return key;
  return readKeyFile(path);
}

// The user's key; with `create`, one is made when none exists yet.
Result<std::string> userKey(const ProtectionOptions& options, bool create) {
  auto path = keyFilePath(options);
  if (!path) return std::unexpected(path.error());
  // A key once kept in a file stays there, so blobs made without a Secret Service still
  // open once one appears.
  auto fromFile = readKeyFile(*path);
  if (fromFile || fromFile.error().kind != ErrorKind::notFound) return fromFile;

  ServiceKey service;
  if (options.secretService && sessionBusKnown()) service = lookUpService();
  if (service.kept == Kept::found) return std::move(service.key);
  if (service.kept == Kept::locked) return internal("chaveiro bloqueado");
  if (!create) return fromFile;

  std::string key(kGcmKeySize, '\0');
  randomBytes({reinterpret_cast<unsigned char*>(key.data()), key.size()});
  if (service.service && storeInService(service.service.get(), key)) return key;
  return createKeyFile(*path, key);
}

std::unexpected<Error> unavailable(const Error& cause) {
  return makeError(ErrorKind::internal, kProtectUnavailable, cause.message);
}

}  // namespace

Result<std::string> protectData(std::string_view data, bool protect,
                                const ProtectionOptions& options) {
  if (data.empty()) return makeError(ErrorKind::invalid, kProtectEmpty);
  auto key = userKey(options, protect);
  if (!key) return unavailable(key.error());
  Result<std::string> out;
  if (protect) {
    GcmNonce nonce{};
    randomBytes(nonce);
    out = gcmSeal(*key, nonce, kBlobLabel, data);
  } else {
    out = gcmOpen(*key, data, kBlobLabel);
  }
  if (!out) return unavailable(out.error());
  return out;
}

}  // namespace kelvane::platform
