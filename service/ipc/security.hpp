// The client check of the service's pipes: only "pivane.exe" of the service program's own
// folder may read them.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace pivane::service::ipc {

// "pivane.exe" in the folder of the running service program (`program_path`).
[[nodiscard]] Result<std::string> expected_app_path(const std::optional<std::string>& program_path);

// Success, or an error whose outermost text says why the client of `instance` is refused.
// The expected path is worked out afresh for every client, so a reinstalled app is seen.
[[nodiscard]] Result<> verify_pipe_client(platform::PipeInstance& instance,
                                          platform::Platform& platform);

}  // namespace pivane::service::ipc
