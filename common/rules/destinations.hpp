// Destination entries typed by the user, and the category of any destination (internet,
// CGNAT, local network, system) by a fixed table of special ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/network/range_algebra.hpp"
#include "common/rules/model.hpp"

namespace pivane::rules {

struct AddressEntry {
  std::string text;  // the trimmed piece of input it came from
  RuleMatchType match;
  bool operator==(const AddressEntry&) const = default;
};

struct ParsedAddressList {
  std::vector<AddressEntry> entries;
  bool all_valid = true;
  bool is_empty = true;
};

// In this order; lower is earlier.
enum class DestinationCategory { Internet, Cgnat, LocalNetwork, System };
std::string_view category_name(DestinationCategory c);  // "internet", "cgnat", ...

struct SpecialRange {
  network::u128 first;
  network::u128 last;
  DestinationCategory category;
};
const std::vector<SpecialRange>& ipv4_special_ranges();
const std::vector<SpecialRange>& ipv6_special_ranges();

ParsedAddressList parse_address_list(std::string_view text);
std::optional<AddressEntry> parse_address_entry(std::string_view piece);
bool match_covers_whole_family(const AddressEntry& entry);
bool matches_overlap(const RuleMatchType& a, const RuleMatchType& b);
std::vector<std::string> find_entries_covered_by_group(
    const std::vector<AddressEntry>& entries, const RuleGroup& group,
    std::optional<std::uint32_t> editing_rule_id);
bool matches_cover_families(const std::vector<AddressEntry>& entries);
DestinationCategory destination_category_of_match(const RuleMatchType& match);
DestinationCategory destination_category_of_matches(const std::vector<RuleMatchType>& matches);
DestinationCategory category_in_special_ranges(network::u128 first, network::u128 last,
                                               const std::vector<SpecialRange>& table);

}  // namespace pivane::rules
