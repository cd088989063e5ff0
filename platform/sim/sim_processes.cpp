#include "platform/sim/sim_processes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include "common/json.hpp"
#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/ip_helper.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

class SimProcessHandle final : public ProcessHandle {
 public:
  SimProcessHandle(SimRoot root, Process process)
      : root_(std::move(root)), process_(std::move(process)) {}

  std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) override {
    // Only the Win32 form is kept in the machine's facts.
    if (flags != 0) return std::unexpected(kErrorInvalidParameter);
    auto path = text::to_utf16(process_.image_path);
    if (path.size() + 1 > capacity) return std::unexpected(kErrorInsufficientBuffer);
    return path;
  }

  std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t access) override {
    if ((access & kTokenQuery) == 0) return std::unexpected(kErrorAccessDenied);
    auto sids = token_sids_of(root_, process_);
    if (!sids) return std::unexpected(sids.error().os_code().value_or(kErrorAccessDenied));
    return std::move(*sids);
  }

  PackageFamilyAnswer get_package_family_name(std::uint32_t capacity) override {
    if (!process_.package_family) return {kAppModelErrorNoPackage, 0, {}};
    auto name = text::to_utf16(*process_.package_family);
    const auto length = static_cast<std::uint32_t>(name.size() + 1);
    if (length > capacity) return {kErrorInsufficientBuffer, length, {}};
    return {0, length, std::move(name)};
  }

 private:
  SimRoot root_;
  Process process_;
};

// A real process of the host that machine.json does not list: one of our own programs run
// against the root. Its image is the Windows path of its executable, which exists only for
// a file inside the root; its token and package are not modelled.
class RealProcessHandle final : public ProcessHandle {
 public:
  explicit RealProcessHandle(std::expected<std::string, std::uint32_t> image) : image_(std::move(image)) {}

  std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) override {
    if (flags != 0) return std::unexpected(kErrorInvalidParameter);
    if (!image_) return std::unexpected(image_.error());
    auto path = text::to_utf16(*image_);
    if (path.size() + 1 > capacity) return std::unexpected(kErrorInsufficientBuffer);
    return path;
  }
  std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t) override {
    return std::unexpected(kErrorAccessDenied);
  }
  PackageFamilyAnswer get_package_family_name(std::uint32_t) override { return {kAppModelErrorNoPackage, 0, {}}; }

 private:
  std::expected<std::string, std::uint32_t> image_;
};

std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_real_process(const SimRoot& root,
                                                                               std::uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) {
    // Gone, or never there; a process of another user cannot be opened.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      return std::unexpected(kErrorAccessDenied);
    return std::unexpected(kErrorProcessNotFound);
  }
  auto image = root.windows_path_of(exe);
  if (!image) return std::make_unique<RealProcessHandle>(std::unexpected(kErrorAccessDenied));
  return std::make_unique<RealProcessHandle>(std::move(*image));
}

}  // namespace

std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> SimProcesses::open_process(
    std::uint32_t pid, std::uint32_t) {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kErrorAccessDenied);
  auto process = std::find_if(machine->processes.begin(), machine->processes.end(),
                              [&](const Process& p) { return p.pid == pid; });
  // The machine's own processes come first: the teardown finds its facts there.
  if (process == machine->processes.end()) return open_real_process(root_, pid);
  if (!process->openable) return std::unexpected(kErrorAccessDenied);
  return std::make_unique<SimProcessHandle>(root_, *process);
}

std::uint32_t SimProcesses::set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) {
  // Only the policy the system sets is modelled.
  if (policy != kProcessSignaturePolicy) return kErrorInvalidParameter;
  auto machine = machine_.current();
  if (machine && machine->process_faults.mitigation_error)
    return *machine->process_faults.mitigation_error;
  std::string line = json::Json{{"pid", ::getpid()}, {"policy", policy}, {"flags", flags}}.dump();
  line.push_back('\n');
  // One append of the whole line, so lines of several processes never mix.
  UniqueFd fd(::open(mitigations_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return win32_from_errno(errno);
  if (int err = write_all(fd.get(), line); err != 0) return win32_from_errno(err);
  return 0;
}

void SimProcesses::trim_own_heap() { (void)::malloc_trim(0); }

Result<std::vector<std::vector<std::uint8_t>>> token_sids_of(const SimRoot& root,
                                                             const Process& process) {
  std::vector<std::vector<std::uint8_t>> sids;
  for (const auto& group : process.token_groups) {
    auto sid = security::sid_to_bytes(group);
    if (!sid) return fail(std::move(sid.error()).context(fmt::format("process {}", process.pid)));
    sids.push_back(std::move(*sid));
  }
  if (!process.hosted_services.empty()) {
    auto services = load_service_database(root);
    if (!services) return fail(std::move(services.error()));
    for (const auto& name : process.hosted_services)
      for (const auto& s : *services)
        if (winpath::iequals(s.name, name) && s.service_sid_type != 0)
          sids.push_back(service_sid_bytes(s.name));
  }
  return sids;
}

}  // namespace pivane::platform::sim
