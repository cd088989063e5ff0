/*
 * Reads the installed Windows services and works out how the traffic or process of one can be told
 * from another: by its own SID, by its own process and program, or not at all. Both
 * enumerate_services and open_service_for_query go through query_service_config, which turns a raw
 * image path into a program path. The listing then needs a second pass over the finished entries,
 * since shared programs show only when all are known. Failures of the manager itself are returned
 * as errors, while an unreadable service merely gets a weaker description.
 */
#include "common/windows_services.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::windows_services {
namespace {

using text::ascii_lower;
// A fixed set keeps the word breaks of an image path independent of the locale.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Works on a copy because the cause is const and still belongs to the failed result.
Error with_cause(std::string text, const Error& cause) {
  Error e = cause;
  return std::move(e.context(std::move(text)));
}

}  // namespace

// The key is for comparing, not for opening or showing: " C:\Apps\A.EXE" becomes c:/apps/a.exe.
// Only ASCII case is folded, so paths differing in the case of other letters get different keys.
std::string normalise_path_key(std::string_view path) {
  std::string out(text::trim(path));
  for (char& c : out) c = c == '\\' ? '/' : ascii_lower(c);
  return out;
}

// Makes one pass from left to right. Inserted values are not scanned again, so a value that
// contains percent signs cannot cause further expansion.
std::string expand_environment_strings(std::string_view text, const platform::Environment& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find('%', i);
    if (open == std::string_view::npos) break;
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // Two marks in a row enclose an empty name, which is treated like an unknown one and not
    // looked up.
    auto value = name.empty() ? std::nullopt : env.get(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // An unknown name stays, and its closing mark may open the next one.
      out.append(text.substr(open, close - open));
      // For "%a%TEMP%" with a unknown, "%a" is copied and i stays on the second mark, which then
      // opens %TEMP%.
      i = close;
    }
  }
  // Copies what is left, including a mark that has no partner.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Separates the program from its arguments in three ways: the quoted part, the text up to a word
// ending in .exe, or else the first word. Gives no value when nothing remains.
std::optional<std::string> program_path_of_image_path(std::string_view image_path,
                                                      const platform::Environment& env) {
  std::string_view t = text::trim(image_path);
  std::string path;
  if (t.starts_with('"')) {
    // Without a closing quote, everything after the opening one is taken as the path.
    auto close = t.find('"', 1);
    path = std::string(
        t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    // The first ".exe" that ends a word: a folder such as C:\Tools.exe.d is not cut.
    std::string lower(t);
    // The lower-case copy serves only the search. ASCII folding keeps the length, so a position
    // found in it also fits t.
    for (char& c : lower) c = ascii_lower(c);
    std::size_t end = std::string::npos;
    // For C:\Tools.exe.d\run.exe -s, the first hit is followed by a dot and passed over; the
    // second ends before the space, so the path is C:\Tools.exe.d\run.exe. Spaces in folder names
    // survive this way without quotes.
    for (auto at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
      const std::size_t after = at + 4;
      if (after == lower.size() || is_ascii_space(lower[after])) {
        end = after;
        break;
      }
    }
    if (end != std::string::npos) {
      path = std::string(t.substr(0, end));
    } else {
      // With no .exe to go by, the first white space ends the path: C:\a\svc -k gives C:\a\svc.
      auto space = std::find_if(t.begin(), t.end(), is_ascii_space);
      path = std::string(t.begin(), space);
    }
  }
  path = std::string(text::trim(path));
  if (path.empty()) return std::nullopt;
  if (path.find('%') != std::string::npos) {
    // Expansion comes after the cut, so spaces in a value such as C:\Program Files are not taken
    // for the end of the path.
    path = expand_environment_strings(path, env);
    // A variable with an empty value can leave nothing of the path.
    if (path.empty()) return std::nullopt;
  }
  return path;
}

// Reports no errors: whatever cannot be read is left out, and the identity falls back to a weaker
// kind. A caller that needs to know whether the service exists must ask separately, as
// open_service_for_query does.
ServiceConfig query_service_config(platform::ScManager& manager, std::string_view name,
                                   const platform::Environment& env) {
  // 1.
  auto service = manager.open_service(name, platform::kServiceQueryConfig);
  if (!service) return ServiceConfig{};
  // 2-4. The program path and whether the service runs alone in its process.
  std::optional<std::string> program_path;
  bool own_process = false;
  if (auto config = (*service)->query_config()) {
    // The service type is a set of flags, so the bit is tested rather than the whole value.
    own_process = (config->service_type & platform::kServiceWin32OwnProcess) != 0;
    if (auto image = text::from_utf16_strict(config->binary_path_name))
      program_path = program_path_of_image_path(*image, env);
  }
  // 5. A SID type that cannot be read counts as none.
  auto sid_type = (*service)->query_sid_type();
  if (!sid_type && sid_type.error().os_code() == 0u) sid_type = 0u;
  // A SID of its own is tried first because it identifies the service even in a process shared
  // with others.
  if (sid_type && *sid_type != 0) return ServiceConfig{program_path, OwnSid{}};
  // 6.
  if (own_process && program_path) return ServiceConfig{program_path, OwnProcess{*program_path}};
  return ServiceConfig{program_path, Indistinguishable{}};
}

Result<std::vector<ServiceEntry>> enumerate_services(platform::ServiceControl& scm,
                                                     const platform::Environment& env) {
  auto manager = scm.open_manager(platform::kScManagerEnumerateService);
  if (!manager)
    return fail(with_cause("Could not open the service control manager", manager.error()));
  auto records = (*manager)->enumerate(platform::kServiceWin32);
  if (!records) return fail(with_cause("Could not enumerate services", records.error()));
  std::vector<ServiceEntry> out;
  for (const auto& r : *records) {
    auto name = text::from_utf16_strict(r.name);
    auto display = text::from_utf16_strict(r.display_name);
    // A name with an unpaired surrogate cannot be turned into UTF-8 faithfully, so the record is
    // left out and the listing goes on.
    if (!name || !display || name->empty()) continue;
    ServiceConfig config = query_service_config(**manager, *name, env);
    // An empty display name falls back to the service name. The sharing list stays empty until all
    // entries exist.
    out.push_back(ServiceEntry{.name = *name,
                               .display_name = display->empty() ? *name : *display,
                               .shares_program_with = {},
                               .program_path = config.program_path,
                               .identity = config.identity,
                               .running = r.current_state == platform::kServiceRunning});
  }
  // 3. Own-process services that run the same program file cannot be told apart.
  std::map<std::string, std::vector<std::string>> by_program;
  // All entries with a path are grouped here, whatever their identity, because a service with its
  // own SID can still run the same file.
  for (const auto& e : out)
    if (e.program_path) by_program[normalise_path_key(*e.program_path)].push_back(e.name);
  for (auto& e : out) {
    // Only entries identified by their process need the list. If A and B have own-process
    // identities and C has its own SID, all on one program, A lists B and C while C lists none.
    if (!std::holds_alternative<OwnProcess>(e.identity) || !e.program_path) continue;
    for (const auto& other : by_program[normalise_path_key(*e.program_path)])
      if (other != e.name) e.shares_program_with.push_back(other);
  }
  // 4. By display name in Unicode lower case; equal names keep their order.
  std::stable_sort(out.begin(), out.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
    // This uses the simple mapping of winpath, not the full one behind text::compare_names_ci, so
    // the two orders can differ for a few letters.
    return winpath::to_lower(a.display_name) < winpath::to_lower(b.display_name);
  });
  return out;
}

Result<ServiceLookup> open_service_for_query(platform::ServiceControl& scm, std::string_view name,
                                             const platform::Environment& env) {
  auto manager = scm.open_manager(platform::kScManagerEnumerateService);
  if (!manager)
    return fail(with_cause("Could not open the service control manager", manager.error()));
  ServiceConfig config = query_service_config(**manager, name, env);
  // An indistinguishable result may also come from a service that could not be opened at all. Any
  // stronger identity proves that the service was opened.
  if (std::holds_alternative<Indistinguishable>(config.identity)) {
    auto again = (*manager)->open_service(name, platform::kServiceQueryConfig);
    // Only the code for a missing service counts as not found. Other failures, such as denied
    // access, keep the indistinguishable result.
    if (!again && again.error().os_code() == platform::kErrorServiceDoesNotExist)
      return ServiceLookup{NotFound{}};
  }
  return ServiceLookup{config};
}

Result<std::vector<std::uint8_t>> lookup_service_sid(platform::Accounts& accounts,
                                                     std::string_view name) {
  // Windows gives services accounts under the NT SERVICE domain, so the SID comes from an ordinary
  // account lookup.
  auto sid = accounts.lookup_account_name(fmt::format("NT SERVICE\\{}", name));
  if (!sid) {
    // An unmapped name is an expected answer and gets a plain message; other failures keep their
    // cause.
    if (sid.error().os_code() == platform::kErrorNoneMapped)
      return fail(fmt::format("Windows does not know a service named '{}'", name));
    return fail(
        with_cause(fmt::format("Could not resolve the SID for service '{}'", name), sid.error()));
  }
  return sid;
}

Result<std::string> format_service_sid(const std::vector<std::uint8_t>& sid) {
  // Bytes that do not form a SID are reported with the invalid-parameter code as the cause.
  auto text = security::sid_from_bytes(sid);
  if (!text)
    return fail(with_cause("Could not format a service SID", Error::os(win32::kInvalidParameter)));
  return text;
}

}  // namespace pivane::windows_services
