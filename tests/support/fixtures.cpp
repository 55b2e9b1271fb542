/*
 * Turns what openssl wrote before the run into paths, table rows and bytes for the conformance
 * suites. FixtureTable opens its file through Fixture, which looks in FixtureFolder; FromHex then
 * decodes a field of a row. A missing folder or file and a table without rows all throw, so a
 * suite cannot pass by looping over no expectations.
 */
#include "tests/support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morva::test {

namespace {

path FixtureFolder()
{
#ifdef _WIN32
    const wchar_t* folder = _wgetenv(L"MORVA_FIXTURES");
#else
    const char* folder = std::getenv("MORVA_FIXTURES");
#endif
    // A variable that is set but empty counts as unset and falls through to the build's folder.
    if (folder != nullptr && *folder != 0) {
        return path(folder);
    }
#ifdef MORVA_FIXTURES_DIR
    return path(MORVA_FIXTURES_DIR);
#else
    throw std::runtime_error("MORVA_FIXTURES names no folder: run the suite through wine-run.sh");
#endif
}

}  // namespace

path Fixture(const std::string& name)
{
    const path file = FixtureFolder() / PathOf(name);
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("no fixture " + PathText(file) +
                                 ": ctest makes them first (platform.fixtures)");
    }
    return file;
}

std::vector<std::vector<std::string>> FixtureTable(const std::string& name)
{
    std::ifstream in(Fixture(name));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) {
            row.push_back(field);
        }
        // Blank lines give no row, so each row returned has at least a first field.
        if (!row.empty()) {
            rows.push_back(row);
        }
    }
    if (rows.empty()) {
        throw std::runtime_error("fixture table " + name + " is empty");
    }
    return rows;
}

Bytes FromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("odd hex string");
    }
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make a byte: "0aff" gives 0x0A, 0xFF. A pair without a hex digit makes stoul
        // throw.
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace morva::test
