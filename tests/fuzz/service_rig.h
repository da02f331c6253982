// The service's request handler over a library kept in memory, for the request fuzz
// targets: a real Store and App (no outbound client, the account backend routed to a closed
// port on 127.0.0.1, a fixed session token so that inputs can pass the gate), built once per
// process. Saves go nowhere, so inputs run fast.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/account/pair.h"
#include "app/base/clock.h"
#include "build_config.h"
#include "app/library/model.h"
#include "app/service/app.h"
#include "app/service/pages.h"

namespace kelvane::fuzz {

inline constexpr char kHost[] = "127.0.0.1:8080";
inline const std::string kToken(64, 'a');

inline App& serviceRig() {
  static SystemClock clock;
  // The data folder (media files, if any), removed when the process ends.
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string folder = (std::filesystem::temp_directory_path() / "kelvane-fuzz-XXXXXX").string();
      if (::mkdtemp(folder.data()) == nullptr) std::abort();
      path = folder;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  static const std::filesystem::path& dir = folder.path;
  static std::unique_ptr<Store> store = [] {
    auto loaded = loadStore(dir, clock, [](const std::filesystem::path&, std::string_view, std::string_view) {
      return Status{};
    });
    if (!loaded) std::abort();
    return std::move(*loaded);
  }();
  static const PairOptions pairing = [] {
    PairOptions o;
    std::string host = std::string(build::kBackendURL).substr(std::string_view("https://").size());
    host = host.substr(0, host.find_first_of(":/"));
    o.backend.hostRoutes[host] = HostRoute{1, {*IPAddress::parse("127.0.0.1")}};
    o.backend.timeLimit = std::chrono::milliseconds(200);
    o.writer = [](const std::filesystem::path&, std::string_view, std::string_view) { return Status{}; };
    return o;
  }();
  static App app(*store, nullptr, kHost, kToken, productPages(), pairing);
  return app;
}

}  // namespace kelvane::fuzz
