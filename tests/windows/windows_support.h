// Helpers of the suites that run under Wine against the platform's own file
// calls and provider: the expectations that the suite's fixture script made
// with the openssl command line, and the user's default key container.
#pragma once

#include "platform/platform.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#include <string>
#include <vector>

namespace morva::test {

// A file of the fixture folder, whose Windows name the suite's runner puts
// into MORVA_FIXTURES; throws when there is none.
path Fixture(const std::string& name);
// The rows of a fixture table: one a line, its fields split at blanks.
std::vector<std::vector<std::string>> FixtureTable(const std::string& name);
// The bytes of a hex string, as the fixture tables write passwords.
Bytes FromHex(const std::string& hex);

// Deletes the user's default key container and its pairs, so that the next
// acquire finds a fresh profile (NTE_BAD_KEYSET). Nothing when there is none.
void DeleteDefaultContainer();
// Whether a plain acquire opens the default container, and the code if not.
bool DefaultContainerOpens(DWORD& code);
// Imports a PRIVATEKEYBLOB into the default container (made if missing), as
// its exchange pair, exportable.
void ImportExchangePair(const Bytes& privateKeyBlob);

}  // namespace morva::test
