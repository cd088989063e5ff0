// rules.json in both schemas: the current reader, and the carrying forward of schema 3
// through an old interfaces.json and a live network.
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "common/rules/store.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/data_folder.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/sim_system.hpp"

namespace {

using namespace pivane;
namespace fs = std::filesystem;

network::NetworkSnapshot live_network() {
  network::NetworkSnapshot s;
  network::InterfaceInfo ethernet;
  ethernet.adapter = {.luid = 1688849877041152ULL,
                      .guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}",
                      .name = "Ethernet",
                      .description = "Intel(R) Ethernet Connection (17) I219-V",
                      .device_kind = "PCI",
                      .is_enabled = true,
                      .adapter_type = network::AdapterType::Ethernet};
  s.interfaces.push_back(ethernet);
  return s;
}

struct Machine {
  Machine() {
    data.put("interfaces.json",
             R"({"version": 1, "interfaces": {"99": {"observed_name": "Old VPN"}}})");
  }
  void put_rules(std::string_view text) { data.put("rules.json", text); }
  rules::RulesFiles where() {
    return rules::RulesFiles{*data.files, data.environment, clock,
                             [] { return Result<network::NetworkSnapshot>(live_network()); }};
  }
  fuzz::DataFolder data;
  platform::sim::SystemClock clock;
};

// A configuration's file text reads back to the same configuration, and writes the same text.
void require_round_trip(const rules::RulesConfig& config) {
  const std::string text = rules::rules_document_text(config);
  auto again = rules::parse_rules_document(text);
  if (!again) fuzz::broken("a written rules document reads", again.error().chain() + "\n" + text);
  fuzz::require(*again == config, "a written rules document reads to the same rules", text);
  fuzz::require(rules::rules_document_text(*again) == text,
                "a rules document writes the same text twice", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine machine;
  const std::string_view text = fuzz::text_of(data, size);

  // The typed reader is handed text the loader has checked as UTF-8.
  auto current = rules::parse_rules_document(text);
  if (current) {
    if (text::is_valid_utf8(text))
      fuzz::require(fuzz::is_json(text), "the rules reader accepts only JSON", text);
    require_round_trip(*current);
  } else {
    fuzz::require_position(current.error());
  }

  // The loader's way, schema 3 carried forward through the old names and the live network.
  machine.put_rules(text);
  auto read = rules::read_rules_file(machine.where());
  if (read) {
    fuzz::require(text::is_valid_utf8(text) && fuzz::is_json(text),
                  "the rules loader accepts only JSON in UTF-8");
    fuzz::require(read->carried_forward || (current && read->config == *current),
                  "the loader reads a current document as the typed reader does");
    if (read->carried_forward)
      fuzz::require(read->config.version == rules::kCurrentRulesVersion,
                    "a carried document is in the current schema");
    require_round_trip(read->config);
  }
  return 0;
}
