#include "common/network/snapshot.hpp"

namespace pivane::network {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

rules::AdapterIdentity adapter_identity_of(const NetworkAdapter& adapter) {
  return {adapter.guid, adapter.name, adapter.description, adapter.device_kind};
}

const InterfaceInfo* find_adapter_by_luid(const NetworkSnapshot& snapshot, std::uint64_t luid) {
  for (const auto& i : snapshot.interfaces)
    if (i.adapter.luid == luid) return &i;
  return nullptr;
}

const InterfaceInfo* find_adapter_by_guid(const NetworkSnapshot& snapshot, std::string_view guid) {
  if (guid.empty()) return nullptr;
  for (const auto& i : snapshot.interfaces)
    if (equals_ascii_ci(i.adapter.guid, guid)) return &i;
  return nullptr;
}

bool adapter_identity_matches(const rules::AdapterIdentity& wanted, const NetworkAdapter& candidate) {
  if (wanted.name.empty() || !equals_ascii_ci(wanted.name, candidate.name)) return false;
  if (wanted.description.empty() && wanted.device_kind.empty()) return true;
  return equals_ascii_ci(wanted.description, candidate.description) &&
         equals_ascii_ci(wanted.device_kind, candidate.device_kind);
}

const InterfaceInfo* find_adapter_for_identity(const NetworkSnapshot& snapshot, const rules::AdapterIdentity& wanted) {
  if (const InterfaceInfo* by_guid = find_adapter_by_guid(snapshot, wanted.guid)) return by_guid;
  const InterfaceInfo* found = nullptr;
  for (const auto& i : snapshot.interfaces) {
    if (!adapter_identity_matches(wanted, i.adapter)) continue;
    if (found) return nullptr;  // ambiguous
    found = &i;
  }
  return found;
}

}  // namespace pivane::network
