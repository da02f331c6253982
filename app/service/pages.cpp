/*
 * Answers page requests from the embedded set: servePage turns the path into a name, findPage
 * looks it up by exact match, and pageContentType labels the bytes by extension.
 */
#include "app/service/pages.h"

#include "app/service/byte_range.h"

namespace kelvane {

std::string_view pageContentType(std::string_view name) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  for (const auto& k : kinds) {
    if (name.ends_with(k.extension)) return k.type;
  }
  return {};
}

// The result points into the caller's set and is null when no name matches.
const PageFile* findPage(PageSet pages, std::string_view name) {
  for (const auto& page : pages) {
    if (page.name == name) return &page;
  }
  return nullptr;
}

Response servePage(PageSet pages, const Request& req) {
  if (req.path == "/index.html") {
    Response res;
    res.status = 301;
    // Relative, so from "/index.html" it leads to "/", which serves that page directly without
    // another redirect.
    res.set("Location", "./");
    return res;
  }
  const std::string_view name = req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
  const PageFile* page = req.path.starts_with("/") ? findPage(pages, name) : nullptr;
  if (!page) return plainText(404, "404 page not found");
  return bytesResponse(req, page->data, pageContentType(page->name));
}

}  // namespace kelvane
