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

// Who is at the other end of `instance`, as far as can be told, for the refusal line:
// "pid 4242, C:\Tools\x.exe", "pid 4242" when its image cannot be read, or "pid unknown".
std::string describe_pipe_client(platform::PipeInstance& instance, platform::Platform& platform);

}  // namespace pivane::service::ipc
