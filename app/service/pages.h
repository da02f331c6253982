// The web pages carried inside the executable, and how the service answers for them.
// A page set is constant data built into the binary; safe for concurrent use.
#pragma once

#include <span>
#include <string_view>

#include "app/service/http.h"

namespace kelvane {

struct PageFile {
  std::string_view name;  // path below the site root, e.g. "style.css"
  std::string_view data;
};
using PageSet = std::span<const PageFile>;

// The product's pages (app/ui/), embedded at build time.
[[nodiscard]] PageSet productPages();

// The content type of a page file by its extension ("" for a kind the pages do not use).
[[nodiscard]] std::string_view pageContentType(std::string_view name);
[[nodiscard]] const PageFile* findPage(PageSet pages, std::string_view name);
// GET or HEAD of a page path: the file (with byte ranges), "/index.html" redirected to
// "./", or 404 "404 page not found".
[[nodiscard]] Response servePage(PageSet pages, const Request& req);

}  // namespace kelvane
