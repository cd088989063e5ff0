// How the filtering engine's result codes appear in messages: "0x80320009".
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace pivane::service::wfp {

inline std::string code_text(std::uint32_t code) { return fmt::format("{:#x}", code); }

}  // namespace pivane::service::wfp
