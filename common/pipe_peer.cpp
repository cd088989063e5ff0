/*
 * Decides whether the process at the other end of a pipe runs an expected program. A pid is turned
 * into an image path, that path into a canonical one, and the result is compared with an expected
 * path that must be canonical already. Every failure along the way is returned with context, so a
 * process that cannot be opened or read fails the check.
 */
#include "common/pipe_peer.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::pipe_peer {

bool same_canonical_path(std::string_view a, std::string_view b) {
  return text::equals_ascii_ci(a, b);
}

Result<std::string> canonical_path(platform::Files& files, std::string_view path) {
  return files.final_path(path, false);
}

Result<std::string> image_path_of(platform::Processes& processes, std::uint32_t pid,
                                  PeerRole role) {
  // The handle is closed when this function returns, whether the query worked or not.
  auto process = processes.open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process)
    return fail(Error::os(process.error())
                    .context(fmt::format("OpenProcess failed for {} pid {}", role.peer, pid)));
  auto name = (*process)->query_full_image_name(0, kImageNameCapacity);
  if (!name) return fail(Error::os(name.error()).context("QueryFullProcessImageNameW failed"));
  return text::from_utf16_lossy(*name);
}

Result<std::string> canonical_image_of(platform::Processes& processes, platform::Files& files,
                                       std::uint32_t pid, PeerRole role) {
  auto image = image_path_of(processes, pid, role);
  if (!image) return fail(std::move(image.error()));
  auto canonical = canonical_path(files, *image);
  if (!canonical)
    return fail(std::move(canonical.error())
                    .context(fmt::format("Failed to canonicalize {} image path", role.peer)));
  return canonical;
}

// `expected` is compared as given, so the caller must have passed it through canonical_path first;
// another spelling or a link to the same file would be refused.
Result<> check_peer_image(platform::Processes& processes, platform::Files& files, std::uint32_t pid,
                          std::string_view expected, PeerRole role) {
  auto image = canonical_image_of(processes, files, pid, role);
  if (!image) return fail(std::move(image.error()));
  if (!same_canonical_path(*image, expected))
    return fail(fmt::format("{} {} is not the authorized {} at {}", role.peer,
                            text::escape_controls(*image), role.authorized,
                            text::escape_controls(expected)));
  return {};
}

Result<> verify_pipe_server(platform::PipeClient& pipe, platform::Processes& processes,
                            platform::Files& files, std::string_view app_program) {
  // The service is expected beside the app: for C:\Apps\pivane.exe that is
  // C:\Apps\pivane-service.exe.
  auto folder = winpath::parent(app_program);
  if (!folder)
    return fail(Error("Failed to get app executable directory")
                    .context("Failed to resolve expected service path"));
  // This needs the service program to exist, so its absence is reported before the pipe is asked
  // for its server.
  auto expected = canonical_path(files, winpath::join(*folder, kServiceProgram));
  if (!expected)
    return fail(
        std::move(expected.error()).context("Failed to canonicalize expected service path"));
  // The pid comes from the system's record of the pipe, not from anything the server sends.
  auto pid = pipe.server_process_id();
  if (!pid) return fail(Error::os(pid.error()).context("GetNamedPipeServerProcessId failed"));
  return check_peer_image(processes, files, *pid, *expected, kServerRole);
}

}  // namespace pivane::pipe_peer
