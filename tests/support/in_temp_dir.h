// A fresh working directory for the life of a test, removed afterwards: the sample layer and the
// demonstrations create their stream and audio files in their working directory, which would
// otherwise be the build tree (or the checkout).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qvtest {

class InTempDir {
 public:
  InTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv_test_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "no temporary directory from " << templ;
      return;
    }
    path_ = templ;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~InTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, old_;
};

}  // namespace qvtest
