// Hostile input for the readers of outside text: mutated copies of real documents must give a
// result or a fault, never a crash (the suite runs under AddressSanitizer and UBSan), and
// whatever reads must write back to text that reads the same.
#include "common/rules/model.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/interface_registry.hpp"
#include "common/json.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/tests/golden.hpp"

namespace pivane::rules {
namespace {

// Flips, inserts, deletes and duplicates bytes, biased toward JSON's structural characters.
std::string mutate(std::string text, std::mt19937& rng) {
  static const std::string kBytes = "{}[]\":,\\ 0123456789-.eEtrufalsn\x01\xff\xc3\xa9/";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0:
        text[at] = kBytes[rng() % kBytes.size()];
        break;
      case 1:
        text.insert(at, 1, kBytes[rng() % kBytes.size()]);
        break;
      case 2:
        text.erase(at, 1 + rng() % 8);
        break;
      case 3:
        text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 40));
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST(ReaderRobustness, MutatedRulesDocumentsReadOrFaultAndRoundTrip) {
  std::mt19937 rng(20261215);
  int read = 0;
  for (const char* seed : {"every-match.json", "example.json", "schema3.json"}) {
    const std::string original = testing::golden(seed);
    for (int i = 0; i < 1500; ++i) {
      const std::string text = mutate(original, rng);
      auto config = parse_rules_document(text);
      auto value = parse_json_value(text);
      if (value) (void)rules_config_from_value(*value);
      if (!config) {
        EXPECT_NE(config.error().message().find(" at line "), std::string::npos)
            << config.error().message();
        continue;
      }
      ++read;
      // What the text reader accepts, the value reader accepts too, with the same records.
      ASSERT_TRUE(value) << text;
      auto from_value = rules_config_from_value(*value);
      ASSERT_TRUE(from_value) << from_value.error().message() << "\n" << text;
      EXPECT_EQ(*from_value, *config) << text;
      // And it writes back to a text that reads the same.
      auto again = parse_rules_document(rules_document_text(*config));
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, *config);
    }
  }
  EXPECT_GT(read, 0);  // some mutations (in strings, unknown keys) still read
}

TEST(ReaderRobustness, MutatedInterfaceRegistriesAndJsonDocuments) {
  std::mt19937 rng(7);
  const std::string registry =
      "{\n  \"version\": 2,\n  \"interfaces\": {\n    \"{A}\": {\n      \"observed_name\": "
      "\"Wi-Fi\",\n"
      "      \"custom_name\": \"Home\",\n      \"last_seen_100ns\": 134100000000000000\n    }\n  "
      "}\n}";
  for (int i = 0; i < 2000; ++i) {
    const std::string text = mutate(registry, rng);
    auto reg = parse_interface_registry(text);
    if (reg) {
      EXPECT_EQ(parse_interface_registry(interface_registry_text(*reg)).value(), *reg) << text;
    }
    (void)json::parse(text);
  }
}

TEST(ReaderRobustness, MutatedAddressLists) {
  std::mt19937 rng(11);
  const std::string list =
      "10.0.0.1, 10.0.0.0/8\n2001:db8::1 192.168.0.1-192.168.0.9 ::ffff:1.2.3.4 fe80::/10";
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutate(list, rng);
    auto parsed = parse_address_list(text);
    for (const auto& e : parsed.entries) {
      // Every entry's text reads back as the same entry.
      auto again = parse_address_entry(e.text);
      ASSERT_TRUE(again) << e.text;
      EXPECT_EQ(again->match, e.match) << e.text;
      (void)destination_category_of_match(e.match);
    }
  }
}

}  // namespace
}  // namespace pivane::rules
