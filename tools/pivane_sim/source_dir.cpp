// The only source that is given the clone's folder, so the compiler cache serves the tool's
// other sources to every clone.
#include "tools/pivane_sim/source_dir.hpp"

namespace pivane::tools {

std::filesystem::path source_dir() { return PIVANE_SOURCE_DIR; }

}  // namespace pivane::tools
