/*
 * Serves registry calls from a JSON document by walking nested objects, one level per key
 * component. A key string is first split and its root name normalised. Lookups then go through
 * find_key, which changes nothing, while writers use ensure_key, which builds what is missing.
 * Reads work on a copy of the key's node, and changes run inside the callback given to the file's
 * update, so they find and edit their target in the same document. Names match without regard to
 * case, and a write keeps the spelling already stored. Values pass through one pair of JSON
 * converters, and set_value checks a value before the document is touched.
 */
#include "platform/sim/sim_registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::platform::sim {
namespace {

using json::Json;

struct RootName {
  std::string_view full;
  std::string_view short_name;
};
// Input may use either spelling, but only the full one is used to address the document, so HKCU\A
// and HKEY_CURRENT_USER\A reach the same node.
constexpr std::array<RootName, 5> kRoots{{
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},
    {"HKEY_CURRENT_CONFIG", "HKCC"},
}};

// Read in both directions, so a type's name is written and parsed with the same spelling.
constexpr std::array<json::EnumName<RegType>, 7> kTypes{{
    {RegType::None, "REG_NONE"},
    {RegType::Sz, "REG_SZ"},
    {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Binary, "REG_BINARY"},
    {RegType::Dword, "REG_DWORD"},
    {RegType::MultiSz, "REG_MULTI_SZ"},
    {RegType::Qword, "REG_QWORD"},
}};

// Missing keys and missing values share this one code; only the context text tells them apart.
Error not_found(std::string_view what) {
  return Error::os(win32::kFileNotFound).context(std::string(what));
}

// The key's components with its root key spelled in full.
Result<std::vector<std::string>> split_key(std::string_view key) {
  // Only a backslash separates keys: a forward slash belongs to a key's name.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t end = std::min(key.find('\\', i), key.size());
    if (end > i) parts.push_back(key.substr(i, end - i));
    i = end + 1;
  }
  // Reached for an empty string and for one made only of backslashes. Past this check parts[0]
  // exists, and find_key and ensure_key rely on that.
  if (parts.empty())
    return fail(Error::os(win32::kInvalidParameter).context("an empty registry key"));
  std::vector<std::string> out;
  for (const auto& root : kRoots) {
    if (winpath::iequals(parts[0], root.full) || winpath::iequals(parts[0], root.short_name)) {
      out.emplace_back(root.full);
      break;
    }
  }
  if (out.empty())
    return fail(Error::os(win32::kInvalidParameter)
                    .context(fmt::format("the registry key {} has no root key", key)));
  // The subkeys keep the caller's spelling; matching it to the stored one is left to the lookups.
  for (std::size_t i = 1; i < parts.size(); ++i) out.emplace_back(parts[i]);
  return out;
}

// Refuses what the registry cannot store as given, with the code the system answers (87),
// so that the sim takes no value the real registry would not.
Result<> storable(std::string_view key, std::string_view name, const RegValue& value) {
  auto bad = [&](std::string_view why) {
    return fail(
        Error::os(win32::kInvalidParameter).context(fmt::format("{}\\{}: {}", key, name, why)));
  };
  auto text_ok = [&](const std::string& text) -> Result<> {
    if (!text::is_valid_utf8(text)) return bad("the text is not valid UTF-8");
    return {};
  };
  switch (value.type) {
    case RegType::Sz:
    case RegType::ExpandSz: {
      const auto* text = value.text();
      if (!text) return bad("a text value without a text");
      return text_ok(*text);
    }
    case RegType::MultiSz: {
      const auto* texts = std::get_if<std::vector<std::string>>(&value.data);
      if (!texts) return bad("a list value without texts");
      // A multi-string is stored as texts that each end in a zero, with an empty text marking the
      // end, so an empty item in the middle would cut off those after it. An empty list is
      // accepted.
      for (const auto& text : *texts) {
        if (text.empty()) return bad("an empty text would end the list");
        if (auto ok = text_ok(text); !ok) return ok;
      }
      return {};
    }
    case RegType::Dword:
    case RegType::Qword: {
      const auto n = value.number();
      if (!n) return bad("a number value without a number");
      // Both number types carry 64 bits in RegValue, so the width must be checked here: 4294967295
      // passes as a REG_DWORD and 4294967296 is refused.
      if (value.type == RegType::Dword && *n > 0xFFFFFFFFu)
        return bad("the number needs more than 32 bits");
      return {};
    }
    // REG_BINARY and REG_NONE arrive here; both must hold a byte vector, which may be empty.
    default:
      if (!std::get_if<std::vector<std::uint8_t>>(&value.data))
        return bad("a value of raw bytes without bytes");
      return {};
  }
}

// The member of an object whose name equals `name` ignoring case.
template <class J>
auto find_ci(J& object, std::string_view name) -> decltype(&*object.begin()) {
  // A member of the wrong JSON kind counts as having no entries, so callers report "not found" for
  // it.
  if (!object.is_object()) return nullptr;
  // The exact spelling is tried first, so it wins over a name that differs only in case.
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (winpath::iequals(it.key(), name)) return &*it;
  return nullptr;
}

// The spelling under which to write or erase a name: the stored one if some member matches
// ignoring case, otherwise the name as given. Indexing with the caller's spelling instead would
// add a second member beside the first.
std::string key_of_ci(const Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (winpath::iequals(it.key(), name)) return it.key();
  return std::string(name);
}

// Returns null as soon as one level is missing. The pointer leads into `doc` and is good only
// while that document lives unchanged. `parts` must not be empty.
const Json* find_key(const Json& doc, const std::vector<std::string>& parts) {
  const Json* node = find_ci(doc, parts[0]);
  for (std::size_t i = 1; node && i < parts.size(); ++i) {
    const Json* keys = json::find(*node, "keys");
    node = keys ? find_ci(*keys, parts[i]) : nullptr;
  }
  return node;
}

// Walks like find_key but creates each missing level, and replaces any node or "keys" member that
// is not an object with an empty object. Callers that must fail on a missing key therefore call
// find_key first.
Json& ensure_key(Json& doc, const std::vector<std::string>& parts) {
  Json* node = &doc[key_of_ci(doc, parts[0])];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!node->is_object()) *node = Json::object();
    Json& keys = (*node)["keys"];
    if (!keys.is_object()) keys = Json::object();
    node = &keys[key_of_ci(keys, parts[i])];
  }
  if (!node->is_object()) *node = Json::object();
  return *node;
}

}  // namespace

std::string_view reg_type_name(RegType type) { return json::name_of(kTypes, type); }
std::optional<RegType> reg_type_from_name(std::string_view name) {
  return json::value_of(kTypes, name);
}

Json reg_value_to_json(const RegValue& value) {
  Json out = Json::object();
  out["type"] = std::string(reg_type_name(value.type));
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        // Bytes become a hexadecimal string, since assigning the vector directly would write a
        // list of numbers, which reg_value_from_json does not take. The bytes 1 and 255 become
        // four digits. The other alternatives map straight to a JSON string, number or list.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
          out["data"] = text::to_hex(data);
        else
          out["data"] = data;
      },
      value.data);
  return out;
}

// The type is settled first because it decides which JSON kind "data" must have. The first field
// that does not fit ends the parse with its error.
Result<RegValue> reg_value_from_json(const Json& value) {
  auto type_field = json::require(value, "type");
  if (!type_field) return fail(std::move(type_field.error()));
  auto type_name = json::as_string(**type_field);
  if (!type_name) return fail(std::move(type_name.error()));
  auto type = reg_type_from_name(*type_name);
  if (!type) return fail(fmt::format("unknown registry value type `{}`", *type_name));
  const Json* data = json::find(value, "data");
  // Absent data is treated as an explicit null. The null is static so that the pointer stays good
  // for the rest of the function.
  static const Json kNull;
  if (!data) data = &kNull;
  RegValue out{*type, {}};
  switch (*type) {
    case RegType::Sz:
    case RegType::ExpandSz: {
      auto text = json::as_string(*data);
      if (!text) return fail(std::move(text.error()));
      out.data = *text;
      break;
    }
    case RegType::MultiSz: {
      std::vector<std::string> texts;
      if (!data->is_array()) return fail(json::invalid_type(*data, "a list of strings"));
      for (const auto& item : *data) {
        auto text = json::as_string(item);
        if (!text) return fail(std::move(text.error()));
        texts.push_back(*text);
      }
      out.data = std::move(texts);
      break;
    }
    case RegType::Dword: {
      auto n = json::as_u32(*data);
      if (!n) return fail(std::move(n.error()));
      // Widened because RegValue keeps both number types in the same 64-bit alternative.
      out.data = std::uint64_t{*n};
      break;
    }
    case RegType::Qword: {
      auto n = json::as_u64(*data);
      if (!n) return fail(std::move(n.error()));
      out.data = *n;
      break;
    }
    case RegType::Binary:
    case RegType::None: {
      std::string hex;
      // Null or absent data gives an empty byte vector, so these two types may leave "data" out.
      if (!data->is_null()) {
        auto text = json::as_string(*data);
        if (!text) return fail(std::move(text.error()));
        hex = *text;
      }
      auto bytes = text::from_hex(hex);
      if (!bytes) return fail(std::move(bytes.error()));
      out.data = std::move(*bytes);
      break;
    }
  }
  return out;
}

std::string reg_value_display(const RegValue& value) {
  return std::visit(
      [&](const auto& data) -> std::string {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::string>)
          return data;
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return fmt::format("{} ({:#x})", data, data);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
          return text::to_hex(data);
        else
          return fmt::format("{}", fmt::join(data, "\\0"));
      },
      value.data);
}

Result<json::Json> SimRegistry::key_node(std::string_view key) const {
  auto parts = split_key(key);
  if (!parts) return fail(std::move(parts.error()));
  auto doc = file_.read();
  if (!doc) return fail(std::move(doc.error()));
  const Json* node = find_key(*doc, *parts);
  if (!node) return fail(not_found(key));
  // Returned by value because the document is local and a pointer into it would dangle. The copy
  // includes the whole subtree below the key.
  return *node;
}

Result<RegValue> SimRegistry::get_value(std::string_view key, std::string_view name) const {
  auto node = key_node(key);
  if (!node) return fail(std::move(node.error()));
  const Json* values = json::find(*node, "values");
  // A key without a "values" member is treated like one whose values lack this name.
  const Json* value = values ? find_ci(*values, name) : nullptr;
  if (!value) return fail(not_found(fmt::format("{}\\{}", key, name)));
  auto out = reg_value_from_json(*value);
  if (!out) return fail(std::move(out.error()).context(fmt::format("{}\\{}", key, name)));
  return out;
}

Result<> SimRegistry::set_value(std::string_view key, std::string_view name,
                                const RegValue& value) {
  // The key and the value are both checked before update is called, so bad input never reaches the
  // document.
  auto parts = split_key(key);
  if (!parts) return fail(std::move(parts.error()));
  if (auto ok = storable(key, name, value); !ok) return ok;
  return file_.update([&](Json& doc) -> Result<> {
    Json& node = ensure_key(doc, *parts);
    Json& values = node["values"];
    if (!values.is_object()) values = Json::object();
    // Replaces type and data together. Setting "path" where "Path" exists overwrites that entry
    // and keeps its name.
    values[key_of_ci(values, name)] = reg_value_to_json(value);
    return {};
  });
}

Result<> SimRegistry::delete_value(std::string_view key, std::string_view name) {
  auto parts = split_key(key);
  if (!parts) return fail(std::move(parts.error()));
  return file_.update([&](Json& doc) -> Result<> {
    // Checked first because ensure_key would create the missing key instead of reporting it.
    const Json* node = find_key(doc, *parts);
    if (!node) return fail(not_found(key));
    Json& values = ensure_key(doc, *parts)["values"];
    if (!values.is_object() || !find_ci(values, name))
      return fail(not_found(fmt::format("{}\\{}", key, name)));
    values.erase(key_of_ci(values, name));
    return {};
  });
}

Result<> SimRegistry::create_key(std::string_view key) {
  auto parts = split_key(key);
  if (!parts) return fail(std::move(parts.error()));
  return file_.update([&](Json& doc) -> Result<> {
    // An existing key is left with its subkeys and values, and the call succeeds.
    ensure_key(doc, *parts);
    return {};
  });
}

Result<> SimRegistry::delete_key(std::string_view key) {
  auto parts = split_key(key);
  if (!parts) return fail(std::move(parts.error()));
  // A root key has no parent node to be erased from, so it is refused before the document is
  // opened.
  if (parts->size() < 2) return fail(Error::os(win32::kAccessDenied).context(std::string(key)));
  return file_.update([&](Json& doc) -> Result<> {
    if (!find_key(doc, *parts)) return fail(not_found(key));
    // For HKCU\A\B the parent is HKEY_CURRENT_USER, A and the name to erase is B. B's node holds
    // its own subkeys and values, so they all go with it.
    std::vector<std::string> parent(parts->begin(), parts->end() - 1);
    Json& keys = ensure_key(doc, parent)["keys"];
    keys.erase(key_of_ci(keys, parts->back()));
    return {};
  });
}

Result<std::vector<std::string>> SimRegistry::member_names(std::string_view key,
                                                           std::string_view kind) const {
  auto node = key_node(key);
  if (!node) return fail(std::move(node.error()));
  std::vector<std::string> out;
  // A key that exists but lacks the member gives an empty list; only a missing key is an error.
  if (const Json* members = json::find(*node, kind); members && members->is_object())
    for (auto it = members->begin(); it != members->end(); ++it) out.push_back(it.key());
  return out;
}

Result<std::vector<std::string>> SimRegistry::subkeys(std::string_view key) const {
  auto names = member_names(key, "keys");
  if (!names) return names;
  // The registry keeps a key's subkeys in the order of their upper-cased names.
  std::stable_sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    // Upper case matters for characters that sort between the two cases: "aab" comes before "a_b"
    // because A precedes the underscore, while lower-case a would follow it.
    return winpath::to_upper(a) < winpath::to_upper(b);
  });
  return names;
}

// Names come in the order the JSON object yields them, without the sort that subkeys applies.
Result<std::vector<std::string>> SimRegistry::value_names(std::string_view key) const {
  return member_names(key, "values");
}

}  // namespace pivane::platform::sim
