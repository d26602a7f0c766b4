/*
 * Wraps mkdtemp in an RAII object, so a test's folder lives as long as the TempFolder variable in
 * its scope.
 */
#pragma once
// A fresh folder removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelvo_installer::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-installer-test-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer it is given, hence the mutable
        // local string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, while the first object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

}  // namespace zelvo_installer::testing
