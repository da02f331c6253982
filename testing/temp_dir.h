// A fresh folder under the system's temporary directory, removed with everything in it when
// the object goes. For tests and benchmarks; one thread at a time.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kelvane::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvane::testing
