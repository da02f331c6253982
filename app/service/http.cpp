/*
 * Looks up headers, query parameters and cookies in a received request, and builds replies and
 * streams their bodies. Header names are matched without regard to case throughout, while query
 * and cookie names must match exactly. Lookups scan the stored text anew on each call and the
 * first usable match wins. The two default stream methods both go through write(), so a connection
 * that implements only write() can already send files and pieces.
 */
#include "app/service/http.h"

#include <algorithm>
#include <memory>

#include "platform/platform.h"

namespace kelvane {

Result<std::string> StringBody::readAll(std::size_t limit) {
  // The size is checked before the text is moved out, so a refused read leaves the body in place,
  // while a successful one hands it over and can be done only once.
  if (data_.size() > limit) return invalid("pedido inválido");
  return std::move(data_);
}

// The view points into `headers` and holds only until that header is changed or removed.
std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

std::optional<std::string> decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and is refused because 0 + 2 >= 2,
      // while "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // The loop's own ++i steps over the third character of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Request::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // Without a further "&", amp is npos and the pair is all that remains; likewise a pair without
    // "=" is all name, with an empty value.
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto key = decodeQueryComponent(pair.substr(0, eq));
    if (!key || *key != name) continue;
    // A pair whose value cannot be decoded is skipped, as if it were absent.
    const auto value = decodeQueryComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const std::size_t eq = part.find('=');
      // The blanks around a part are already gone, so "a=1; b=2" finds "b"; a part without "=" is
      // passed over.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of enclosing quotes is dropped; the size check keeps a lone quote from counting
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Response::set(std::string_view name, std::string_view value) {
  // Erasing comes before copying, so `name` and `value` must not be views into a header that is
  // about to be removed.
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
  add(name, value);
}

void Response::add(std::string_view name, std::string_view value) {
  headers.push_back(Header{std::string(name), std::string(value)});
}

void Response::setDefault(std::string_view name, std::string_view value) {
  const bool present =
      std::ranges::any_of(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
  if (!present) add(name, value);
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

Response plainText(int status, std::string_view message) {
  Response res;
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
  return res;
}

void addSecurityHeaders(Response& res) {
  res.setDefault("X-Content-Type-Options", "nosniff");
  res.setDefault("Referrer-Policy", "no-referrer");
  res.setDefault("Cache-Control", "no-store");
  res.setDefault("X-Frame-Options", "DENY");
  res.setDefault("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
                 "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
                 "frame-ancestors 'none'; form-action 'self'");
}

Status BodyWriter::writeFile(const platform::ReadFile& file, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kChunk = std::size_t{256} * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  // `done` advances by what was really read, so short reads are continued: 600 KiB goes out as
  // 256, 256 and 88 KiB when each read is full.
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - done));
    const auto got = file.readAt(offset + done, buffer.get(), want);
    if (!got) return std::unexpected(got.error());
    // A read of nothing before `length` is reached must end the loop, which would otherwise never
    // advance.
    if (*got == 0) return internal("ficheiro encurtado");  // cut short under us
    if (Status st = write(std::string_view(buffer.get(), *got)); !st) return st;
    done += *got;
  }
  return {};
}

Status BodyWriter::writePieces(std::span<const std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    // A failure stops the sequence, with the earlier pieces already written.
    if (Status st = write(piece); !st) return st;
  }
  return {};
}

}  // namespace kelvane
