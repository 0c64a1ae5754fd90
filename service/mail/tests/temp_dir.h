#pragma once

#include <filesystem>

namespace velmo::testing {

// A fresh folder under the system's temporary folder (mkdtemp, so two test programs running
// at once never share one), removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmo::testing
