#include "app/base/url.h"

#include <curl/curl.h>

#include <memory>

#include "app/base/text.h"

namespace kelvane {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

bool hasPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &raw, 0);
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  return rc == CURLUE_OK && text && *text;
}

}  // namespace

bool isHTTPS(std::string_view text) {
  if (text.empty() || text != trimSpace(text)) return false;
  // A fragment marker fails even when what follows it is empty.
  if (text.find('#') != std::string_view::npos) return false;
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;

  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
  const std::unique_ptr<char, CurlTextDeleter> scheme(raw);
  if (lowerASCII(scheme.get()) != "https") return false;
  // curl accepts "https:host" and "https:/host"; an absolute address has "//".
  const std::size_t colon = copy.find(':');
  if (copy.compare(colon + 1, 2, "//") != 0) return false;
  if (!hasPart(u.get(), CURLUPART_HOST)) return false;
  if (hasPart(u.get(), CURLUPART_USER) || hasPart(u.get(), CURLUPART_PASSWORD) ||
      hasPart(u.get(), CURLUPART_OPTIONS)) {
    return false;
  }
  // curl reads "https:///x" as host "x"; the authority itself must name the host.
  const std::size_t authorityEnd = copy.find_first_of("/?", colon + 3);
  const std::string authority = copy.substr(colon + 3, authorityEnd - (colon + 3));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &raw, 0) == CURLUE_OK) {
    const std::unique_ptr<char, CurlTextDeleter> port(raw);
    if (port && std::string_view(port.get()) != "443") return false;
  }
  return true;
}

std::string safeHTTPS(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  return isHTTPS(trimmed) ? std::string(trimmed) : std::string();
}

}  // namespace kelvane
