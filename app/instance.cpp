/*
 * Stores the address and token of a running copy and checks that the copy still answers.
 * writeInstance saves both as JSON in the data folder; readInstance loads them, tests their form
 * with loopbackHost and isHex, and then has askAlive make one HTTP request. Failures travel back
 * as a Status or Result, so a caller holds an Instance from readInstance only after that copy
 * answered 200.
 */
#include "app/instance.h"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/base/digest.h"
#include "app/base/json_text.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

constexpr char kFileName[] = "instance.json";

bool loopbackHost(std::string_view host) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!host.starts_with(prefix)) return false;
  const std::string_view port = host.substr(prefix.size());
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value > 0 && value < 65536;
}

Status askAlive(const Instance& instance) {
  CURL* curl = curl_easy_init();
  if (!curl) return internal("curl_easy_init");
  const std::string url = "http://" + instance.host + "/api/alive";
  const std::string cookie = "kelvane_session=" + instance.token;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  // Overrides proxy settings from the environment too; a proxy would otherwise receive the token.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Returning the full size discards the body and counts as success; without a callback libcurl
  // would print it to stdout.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return internal(std::string("Get \"") + url + "\": " + curl_easy_strerror(code));
  // libcurl does not follow redirects by default, so a 302 is refused here as well.
  if (status != 200) return invalid("instância indisponível");
  return {};
}

}  // namespace

std::string entryAddress(const Instance& instance) {
  return "http://" + instance.host + "/?t=" + instance.token;
}

Status writeInstance(const std::filesystem::path& dataDir, const Instance& instance) {
  nlohmann::ordered_json record;
  record["host"] = instance.host;
  record["token"] = instance.token;
  return platform::writeFileAtomic(dataDir / kFileName, encodeJSON(record), "instance");
}

Result<Instance> readInstance(const std::filesystem::path& dataDir) {
  const auto path = dataDir / kFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("open " + path.string(), errno);
  std::stringstream text;
  text << in.rdbuf();
  Instance instance;
  try {
    const auto record = nlohmann::json::parse(text.str());
    if (!record.is_object()) return invalid("instância inválida");
    // A missing key leaves the string empty, which the checks below refuse; a value of another
    // type throws and is caught.
    if (record.contains("host")) record.at("host").get_to(instance.host);
    if (record.contains("token")) record.at("token").get_to(instance.token);
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  // Only this machine's own service is ever asked, and only with a well-formed token: the
  // token is a credential and goes out as a cookie.
  if (!loopbackHost(instance.host) || !isHex(instance.token, 64)) return invalid("instância inválida");
  if (auto alive = askAlive(instance); !alive) return std::unexpected(alive.error());
  return instance;
}

}  // namespace kelvane
