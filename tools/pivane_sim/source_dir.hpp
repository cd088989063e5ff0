// The folder of the clone the tool was built from, where its default machine description is.
#pragma once

#include <filesystem>

namespace pivane::tools {

std::filesystem::path source_dir();

}  // namespace pivane::tools
