// A reader of the pipe records for the tests, over nlohmann's DOM with the numbers beyond
// 64 bits kept as their digits: it reads back what the service's writers write, and is no
// check of the lines' grammar.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/pipe_records.hpp"

namespace pivane::core::testing {

[[nodiscard]] Result<records::StatusSnapshot> read_status_line(std::string_view line);
[[nodiscard]] Result<records::ActivitySnapshot> read_activity_line(std::string_view line);

}  // namespace pivane::core::testing
