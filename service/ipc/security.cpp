/*
 * Works out the one program path a pipe client may run from and has the client's process image
 * checked against it. verify_pipe_client gives the verdict; describe_pipe_client looks the client
 * up again for log text alone and cannot fail.
 */
#include "service/ipc/security.hpp"

#include <fmt/format.h>

#include "common/pipe_peer.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::service::ipc {

Result<std::string> expected_app_path(const std::optional<std::string>& program_path) {
  // The lambda is called at once, so both failures get the same outer context. A program path of
  // "C:\Tools\svc.exe" gives "C:\Tools\pivane.exe".
  auto resolved = [&]() -> Result<std::string> {
    if (!program_path) return fail("Failed to get service executable path");
    auto folder = winpath::parent(*program_path);
    if (!folder) return fail("Failed to get service executable directory");
    return winpath::join(*folder, pipe_peer::kAppProgram);
  }();
  return context(std::move(resolved), "Failed to resolve expected app path");
}

Result<> verify_pipe_client(platform::PipeInstance& instance, platform::Platform& platform) {
  // 1-2.
  auto expected = expected_app_path(platform.program_path);
  if (!expected) return fail(std::move(expected.error()));
  auto canonical = pipe_peer::canonical_path(*platform.files, *expected);
  // Without a canonical expected path there is nothing to compare with, so every client is
  // refused.
  if (!canonical)
    return fail(std::move(canonical.error()).context("Failed to canonicalize expected app path"));
  // 3.
  auto pid = instance.client_process_id();
  if (!pid) return fail(Error::os(pid.error()).context("GetNamedPipeClientProcessId failed"));
  // 4-7.
  return pipe_peer::check_peer_image(*platform.processes, *platform.files, *pid, *canonical,
                                     pipe_peer::kClientRole);
}

std::string describe_pipe_client(platform::PipeInstance& instance, platform::Platform& platform) {
  auto pid = instance.client_process_id();
  if (!pid) return "pid unknown";
  auto image = pipe_peer::image_path_of(*platform.processes, *pid, pipe_peer::kClientRole);
  if (!image) return fmt::format("pid {}", *pid);
  // Control characters are escaped so that a path cannot break up the log line.
  return fmt::format("pid {}, {}", *pid, text::escape_controls(*image));
}

}  // namespace pivane::service::ipc
