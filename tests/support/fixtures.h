// The expectations that tests/support/fixtures.sh made with the openssl
// command line before a conformance suite runs: in the folder that the
// environment variable MORVA_FIXTURES names (tests/windows/wine-run.sh sets
// it under Wine), or else in the build's own, which ctest fills on Linux
// (platform.fixtures). The script says what each file holds.
#pragma once

#include "tests/support/bytes.h"

#include <string>
#include <vector>

namespace morva::test {

// A file of the fixture folder; throws when there is none.
path Fixture(const std::string& name);
// The rows of a fixture table: one a line, its fields split at blanks.
std::vector<std::vector<std::string>> FixtureTable(const std::string& name);
// The bytes of a hex string, as the fixture tables write passwords.
Bytes FromHex(const std::string& hex);

}  // namespace morva::test
