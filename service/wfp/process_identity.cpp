#include "service/wfp/process_identity.hpp"

#include <fmt/format.h>

#include "common/target_scope.hpp"
#include "common/text.hpp"
#include "common/windows_services.hpp"
#include "common/winpath.hpp"
#include "service/wfp/wfp_error.hpp"

namespace pivane::service::wfp {
namespace {

Bytes utf16le_bytes(std::u16string_view units) {
  Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace

Bytes downcase_app_id(const Bytes& utf16le) {
  std::u16string units(utf16le.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(utf16le[2 * i] | (utf16le[2 * i + 1] << 8));
  Bytes out = utf16le_bytes(winpath::downcase_units(units));
  if (utf16le.size() % 2) out.push_back(utf16le.back());
  return out;
}

Result<Bytes> app_id_from_file_name(platform::fwp::FilteringPlatform& filtering, std::string_view path) {
  if (!scope::is_local_drive_path(text::trim(path)))
    return fail(fmt::format("Failed to get AppId from '{}': only paths on local drives are looked up", path));
  auto answer = filtering.app_id_from_file_name(text::to_utf16(path));
  if (!answer) return fail(fmt::format("Failed to get AppId from '{}': {}", path, code_text(answer.error())));
  if (answer->empty()) return fail(fmt::format("Failed to get AppId from '{}': {}", path, code_text(0)));
  return downcase_app_id(*answer);
}

Result<Bytes> folder_app_id_prefix(platform::Files& files, std::string_view path) {
  auto real = scope::final_path_of(files, path, /*nt_form=*/true);
  if (!real) return fail(std::move(real.error()).context(fmt::format("Folder rule for '{}'", path)));
  std::string_view trimmed = *real;
  while (trimmed.ends_with('\\')) trimmed.remove_suffix(1);
  std::string prefix = std::string(trimmed) + "\\";
  return utf16le_bytes(winpath::downcase_units(text::to_utf16(prefix)));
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
