// A temporary folder of a test's own, for the suites of both builds.
#pragma once

#include "tests/support/bytes.h"

#include <string>

namespace morva::test {

// A fresh folder under the system's temporary folder (on Windows the user's,
// inside the Wine prefix), that only its owner may enter, removed with its
// content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const path& Path() const { return m_path; }
    // An entry of the folder, named in UTF-8.
    path operator/(const std::string& utf8Name) const { return m_path / PathOf(utf8Name); }

private:
    path m_path;
};

}  // namespace morva::test
