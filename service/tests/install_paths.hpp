// Where the service's files are installed on a simulated machine.
#pragma once

namespace pivane::service::testing {

inline constexpr const char* kProgram = R"(C:\Program Files\Pivane\pivane-service.exe)";
inline constexpr const char* kDriverFile = R"(C:\Program Files\Pivane\pivane.sys)";

}  // namespace pivane::service::testing
