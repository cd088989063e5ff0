/*
 * Loads, updates and saves the remembered adapter names. Loading gives a registry of the current
 * schema or an empty one, and tries to copy aside a file whose contents it cannot use. Refreshing
 * merges a network snapshot into the registry in memory and reports whether a save is due; saving
 * renders the text and hands it to the file writer. The caller holds the registry between these
 * calls and drives their order, since nothing is remembered here.
 */
#include "common/interface_registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/data_paths.hpp"
#include "common/json_file.hpp"
#include "common/json_records.hpp"
#include "common/kept_copy.hpp"
#include "common/log.hpp"
#include "common/rules/model.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane {
namespace {

using namespace json::records;
constexpr std::string_view kInterfaceRegistryLog = "pivane_common::interface_registry";
constexpr std::uint64_t kOneHour100ns = 36'000'000'000ULL;
constexpr std::size_t kMaxEntries = 64;

template <class S>
InterfaceRecord read_record_of(S& s) {
  static constexpr std::array<FieldSpec, 3> kFields{{{"observed_name", true, false},
                                                     {"custom_name", false, false},
                                                     {"last_seen_100ns", false, true}}};
  InterfaceRecord r;
  // The callback picks the member by the field's position in kFields, so the table's order and
  // these branches have to change together.
  read_record(s, "struct InterfaceRecord", kFields, [&](std::size_t i) {
    if (i == 0)
      r.observed_name = read_text(s);
    else if (i == 1)
      r.custom_name = read_optional_text(s);
    else
      r.last_seen_100ns = read_u64(s);
  });
  return r;
}

template <class S>
InterfaceRegistry read_registry(S& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"version", false, true}, {"interfaces", false, true}}};
  InterfaceRegistry reg;
  // The struct starts out with the current version. Starting from 0 instead means that a version
  // left unset while reading cannot pass for the current schema.
  reg.version = 0;
  read_record(s, "struct InterfaceRegistry", kFields, [&](std::size_t i) {
    if (i == 0)
      reg.version = read_u32(s);
    else
      read_map(s, reg.interfaces, read_record_of<S>);
  });
  return reg;
}

}  // namespace

Result<InterfaceRegistry> parse_interface_registry(std::string_view text) {
  return read_document<InterfaceRegistry>(text, [](TextSource& s) { return read_registry(s); });
}

// The layout is written by hand, in the map's key order, so equal registries give identical text.
// Keys and names go through append_quoted because they may contain quotes or backslashes; the
// version and the time are plain numbers.
std::string interface_registry_text(const InterfaceRegistry& registry) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"interfaces\": ", registry.version);
  if (registry.interfaces.empty()) return out + "{}\n}";
  out += "{";
  bool first = true;
  for (const auto& [key, r] : registry.interfaces) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::append_quoted(out, key);
    out += ": {\n      \"observed_name\": ";
    json::append_quoted(out, r.observed_name);
    out += ",\n      \"custom_name\": ";
    if (r.custom_name)
      json::append_quoted(out, *r.custom_name);
    else
      out += "null";
    out += fmt::format(",\n      \"last_seen_100ns\": {}\n    }}", r.last_seen_100ns);
  }
  return out + "\n  }\n}";
}

InterfaceRegistry load_interface_registry(const RegistryFiles& where) {
  const std::string path = interfaces_path(where.environment);
  // A missing file, or one whose metadata cannot be read, starts empty and silently.
  if (!where.files.stat(path)) return InterfaceRegistry{};
  auto text = read_data_file(where.files, path, kMaxInterfacesFileBytes);
  // A default-constructed Result would hold an empty registry and count as success, so this starts
  // as a failure until one of the three branches below replaces it.
  Result<InterfaceRegistry> read = fail("");
  if (!text)
    read = fail(std::move(text.error()));
  else if (!text::is_valid_utf8(*text))
    read = fail("stream did not contain valid UTF-8");
  else
    read = parse_interface_registry(*text);
  // A schema-1 file keeps its LUID-keyed names for the rules upgrade, whether or not its
  // records read as today's.
  auto keep = [&](bool schema_one) -> Result<std::string> {
    if (!schema_one) return keep_copy(where.files, where.clock, path);
    // interfaces_path names a file inside the data folder, so there is a parent to dereference.
    const std::string copy = winpath::join(*winpath::parent(path), kSchemaOneCopy);
    if (auto copied = copy_durably(where.files, path, copy); !copied)
      return fail(std::move(copied.error()));
    return copy;
  };
  if (!read) {
    // The old file is kept before the next save can replace it.
    std::string reason = fmt::format("Could not read {}: {}. Starting with no remembered names.",
                                     path, read.error().message());
    // With an operating-system error there are no contents from which to tell the schema, so no
    // copy is attempted and an empty registry is returned.
    if (read.error().os_code()) {
      log::warn(kInterfaceRegistryLog, "{}", reason);
      return InterfaceRegistry{};
    }
    // The typed reader has refused the text, so it is parsed again as plain JSON just to learn its
    // version. A document with "version": 1 and records of another shape still gets the schema-1
    // copy name; text that is not JSON yields no version and takes the ordinary copy. *text must
    // hold a value here, which relies on a failed file read having returned above.
    auto generic = rules::parse_json_value(*text);
    const json::Json* version = generic ? json::find(*generic, "version") : nullptr;
    // The number type is tested before get, which would throw on a string.
    const bool schema_one =
        version && version->is_number_unsigned() && version->get<std::uint64_t>() == 1;
    if (auto kept = keep(schema_one))
      log::warn(kInterfaceRegistryLog, "{} The old file is kept as {}.", reason, *kept);
    else
      log::warn(kInterfaceRegistryLog, "{} The old file could not be kept: {}.", reason,
                kept.error().message());
    return InterfaceRegistry{};
  }
  // Newer schemas land here as well as older ones: version 3 is kept under the ordinary copy name,
  // version 1 under kSchemaOneCopy.
  if (read->version != kCurrentRegistryVersion) {
    // The file is forgotten, not lost.
    std::string reason = fmt::format(
        "interfaces.json is schema v{} (current is v{}) - forgetting remembered interface names.",
        read->version, kCurrentRegistryVersion);
    if (auto kept = keep(read->version == 1))
      log::info(kInterfaceRegistryLog, "{} The old file is kept as {}.", reason, *kept);
    else
      log::info(kInterfaceRegistryLog, "{} The old file could not be kept: {}.", reason,
                kept.error().message());
    return InterfaceRegistry{};
  }
  return std::move(*read);
}

bool refresh_interface_registry(InterfaceRegistry& registry,
                                const network::NetworkSnapshot& snapshot, FileTime now) {
  bool changed = false;
  for (const auto& i : snapshot.interfaces) {
    const auto& a = i.adapter;
    // Without a GUID there is no key to remember the adapter by, and several such adapters would
    // share one entry.
    if (a.guid.empty()) continue;
    auto it = registry.interfaces.find(a.guid);
    if (it == registry.interfaces.end()) {
      registry.interfaces.emplace(a.guid, InterfaceRecord{a.name, std::nullopt, now});
      changed = true;
      continue;
    }
    InterfaceRecord& r = it->second;
    // A rename in the system touches the observed name alone, so a custom name survives it.
    if (r.observed_name != a.name) {
      r.observed_name = a.name;
      changed = true;
    }
    // If the clock was set back, now is below the stored time and the unsigned subtraction would
    // wrap to a huge gap; the gap counts as 0 instead.
    if ((now > r.last_seen_100ns ? now - r.last_seen_100ns : 0) >= kOneHour100ns) changed = true;
    r.last_seen_100ns = now;
  }
  // The limit is a soft one. With 70 entries, of which 3 are named and 65 others were just seen,
  // there are 2 candidates, and 68 entries remain after both are erased.
  if (registry.interfaces.size() > kMaxEntries) {
    // The oldest entries go first; named ones and those just seen stay.
    std::vector<std::pair<std::uint64_t, std::string>> candidates;
    for (const auto& [key, r] : registry.interfaces)
      if (!r.custom_name && r.last_seen_100ns != now)
        candidates.emplace_back(r.last_seen_100ns, key);
    // Pairs compare by time and then by key, so entries of the same age go in a fixed order. The
    // candidates hold copies of the keys, which stay valid while the map's own entries are erased.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [seen, key] : candidates) {
      if (registry.interfaces.size() <= kMaxEntries) break;
      registry.interfaces.erase(key);
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> remembered_interface_name(const InterfaceRegistry& registry,
                                                     std::string_view guid) {
  // The map's default comparison takes no string_view, hence the temporary string.
  auto it = registry.interfaces.find(std::string(guid));
  if (it == registry.interfaces.end()) return std::nullopt;
  return it->second.custom_name.value_or(it->second.observed_name);
}

Result<> save_interface_registry(const RegistryFiles& where, const InterfaceRegistry& registry) {
  const std::string path = interfaces_path(where.environment);
  if (auto parent = winpath::parent(path)) {
    // The data folder may not exist before the first save, so it is created ahead of the write; a
    // failure here ends the save.
    if (auto made = where.files.create_directories(*parent); !made)
      return fail(std::move(made.error()));
  }
  return json::save_text_file(where.files, path, interface_registry_text(registry));
}

}  // namespace pivane
