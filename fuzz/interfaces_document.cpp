// interfaces.json: the typed reader and its writer, and the loader that checks the file's
// UTF-8 and keeps a copy of a file it cannot use.
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/interface_registry.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/data_folder.hpp"
#include "fuzz/json_facts.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/sim_system.hpp"

namespace {

using namespace pivane;
namespace fs = std::filesystem;

struct Machine {
  void put(std::string_view text) { data.put("interfaces.json", text); }
  // The copies the loader keeps of unusable files would pile up over a run.
  void forget_copies() {
    for (const auto& entry : fs::directory_iterator(data.folder))
      if (entry.path().filename() != "interfaces.json") fs::remove_all(entry.path());
  }
  RegistryFiles where() { return RegistryFiles{*data.files, data.environment, clock}; }
  fuzz::DataFolder data;
  platform::sim::SystemClock clock;
};

// `utf8`: the registry was read from UTF-8, so its texts are UTF-8 too.
void require_round_trip(const InterfaceRegistry& registry, bool utf8) {
  const std::string text = interface_registry_text(registry);
  auto again = parse_interface_registry(text);
  if (!again)
    fuzz::broken("a written interfaces document reads", again.error().chain() + "\n" + text);
  fuzz::require(*again == registry, "a written interfaces document reads to the same registry",
                text);
  fuzz::require(interface_registry_text(*again) == text,
                "an interfaces document writes the same text twice", text);
  if (utf8) fuzz::require(fuzz::is_json(text), "the writer writes JSON", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine machine;
  const std::string_view text = fuzz::text_of(data, size);

  // The typed reader is handed text the loader has checked as UTF-8.
  const bool utf8 = text::is_valid_utf8(text);
  auto typed = parse_interface_registry(text);
  if (typed) {
    // An unknown member is skipped by its grammar alone, so a number of any size may be in it.
    if (utf8)
      fuzz::require(fuzz::json_facts(text).grammar, "the interfaces reader accepts only JSON",
                    text);
    require_round_trip(*typed, utf8);
  } else {
    fuzz::require_position(typed.error());
  }

  machine.put(text);
  const InterfaceRegistry loaded = load_interface_registry(machine.where());
  machine.forget_copies();
  fuzz::require(loaded.version == kCurrentRegistryVersion,
                "the loader gives a registry in the current schema");
  const bool usable = typed && typed->version == kCurrentRegistryVersion && utf8;
  if (usable)
    fuzz::require(loaded == *typed, "the loader reads a current document as the typed reader does");
  else
    fuzz::require(loaded.interfaces.empty(),
                  "an unusable interfaces file gives no remembered names");
  require_round_trip(loaded, true);
  return 0;
}
