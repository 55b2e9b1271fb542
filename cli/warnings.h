// The two warnings before a run, as the dialog gives them: a source that is
// empty or cannot be read, and a destination whose content the run will
// overwrite. They stop nothing.
#pragma once

#include <string>
#include <vector>

namespace morva::cli {

// The warning lines for a run from source into destination, each ending in a
// line feed; none when there is nothing to warn about.
std::vector<std::string> WarningsBefore(const std::string& source, const std::string& destination);

}  // namespace morva::cli
