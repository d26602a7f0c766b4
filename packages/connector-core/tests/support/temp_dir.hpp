#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.
#include <filesystem>

namespace drevon_connector_core::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace drevon_connector_core::testing
