/*
 * Makes a randomly named folder and removes it with its content, even after a test has taken
 * permissions away inside it.
 */
#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

namespace morva::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::random_device seed;
    const path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const path candidate = base / ("morva-test-" + std::to_string(seed()));
        std::error_code ec;
        // Gives false for a name that already exists, so a folder of another run is never taken
        // over; the loop then draws a new name.
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, ec);
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh folder under " + PathText(base));
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests take permissions away; give them back so everything can go.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links; without the second test a link's target outside the folder
        // would have its permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors go to ec, since an exception leaving a destructor would end the program.
    fs::remove_all(m_path, ec);
}

}  // namespace morva::test
