#include "service/wfp/process_identity.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/target_scope.hpp"
#include "common/text.hpp"
#include "common/windows_services.hpp"
#include "common/winpath.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::uint32_t kImageNameCapacity = 1024;
constexpr std::uint32_t kPackageFamilyCapacity = 65;

}  // namespace

std::optional<ProcessIdentity> identify_process(platform::Processes& processes, std::uint32_t pid) {
  // 1. The handle closes when it goes out of scope, on every path.
  auto process = processes.open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return std::nullopt;
  // 2-3. The Win32 path form.
  auto path = (*process)->query_full_image_name(0, kImageNameCapacity);
  if (!path) return std::nullopt;
  std::string program_path = text::from_utf16_lossy(*path);
  ProcessIdentity identity{.image_path = text::to_lower_full(program_path),
                           .program_path = std::move(program_path)};
  // 4. A token that cannot be read leaves the list empty.
  if (auto sids = (*process)->token_group_sids(platform::kTokenQuery))
    identity.service_sids = std::move(*sids);
  // 5. The reported length counts the terminator.
  auto package = (*process)->get_package_family_name(kPackageFamilyCapacity);
  if (package.code == 0) {
    const std::size_t units =
        std::min<std::size_t>({package.length > 0 ? package.length - 1 : 0,
                               kPackageFamilyCapacity - 1, package.name.size()});
    identity.package_family_name =
        text::from_utf16_lossy(std::u16string_view(package.name).substr(0, units));
  }
  return identity;
}

Bytes downcase_app_id(const Bytes& utf16le) {
  Bytes out = text::utf16le_bytes(winpath::downcase_units(text::utf16_from_le_bytes(utf16le)));
  if (utf16le.size() % 2) out.push_back(utf16le.back());
  return out;
}

Result<Bytes> app_id_from_file_name(platform::fwp::FilteringPlatform& filtering,
                                    std::string_view path) {
  if (!scope::is_local_drive_path(text::trim(path)))
    return fail(fmt::format(
        "Failed to get AppId from '{}': only paths on local drives are looked up", path));
  auto answer = filtering.app_id_from_file_name(text::to_utf16(path));
  if (!answer)
    return fail(fmt::format("Failed to get AppId from '{}': {}", path, code_text(answer.error())));
  if (answer->empty())
    return fail(fmt::format("Failed to get AppId from '{}': {}", path, code_text(0)));
  return downcase_app_id(*answer);
}

Result<Bytes> folder_app_id_prefix(platform::Files& files, std::string_view path) {
  auto real = scope::final_path_of(files, path, /*nt_form=*/true);
  if (!real)
    return fail(std::move(real.error()).context(fmt::format("Folder rule for '{}'", path)));
  std::string_view trimmed = *real;
  while (trimmed.ends_with('\\')) trimmed.remove_suffix(1);
  std::string prefix = std::string(trimmed) + "\\";
  return text::utf16le_bytes(winpath::downcase_units(text::to_utf16(prefix)));
}

Result<Bytes> derive_package_sid(platform::Accounts& accounts, std::string_view family_name) {
  return accounts.derive_app_container_sid(family_name);
}

Result<std::string> service_user_sddl(platform::Accounts& accounts, std::string_view service_name) {
  auto sid = windows_services::lookup_service_sid(accounts, service_name);
  if (!sid) return fail(std::move(sid.error()));
  auto text = windows_services::format_service_sid(*sid);
  if (!text) return fail(std::move(text.error()));
  return fmt::format("O:SYD:(A;;CCRC;;;{})", *text);
}

}  // namespace pivane::service::wfp
