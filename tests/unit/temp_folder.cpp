/*
 * Makes a uniquely named folder and deletes it with its contents when the object is destroyed.
 */
#include "temp_folder.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vantel::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantel-test-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace vantel::testing
