// machine.json, the simulated machine's description: it has no writer, so what is checked
// is that only JSON reads, and that every fault names the file and where it is.
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"
#include "platform/sim/machine.hpp"

namespace {

using namespace pivane;

constexpr std::string_view kFile = "machine.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto machine = platform::sim::parse_machine(text, kFile);
  const fuzz::JsonFacts facts = fuzz::json_facts(text);
  if (machine) {
    fuzz::require(facts.in_range, "the machine reader accepts only JSON in UTF-8", text);
    return 0;
  }
  const Error& error = machine.error();
  fuzz::require(error.chain().starts_with(std::string(kFile) + ": "),
                "a machine fault names its file", error.chain());
  // The library gives up on a number beyond a double as it meets it, before the grammar
  // fails later on, and names the number rather than its place.
  const bool overflow = error.root_cause().starts_with("number overflow parsing '");
  if (!facts.grammar && !overflow) {
    fuzz::require_position(error);
  } else if (facts.in_range && !fuzz::ends_with_position(error.root_cause())) {
    // A fault in the content names the member it is in, or the document.
    const std::string& cause = error.root_cause();
    const auto colon = cause.find(": ");
    fuzz::require(colon != std::string::npos && colon > 0,
                  "a machine content fault names where it is", error.chain());
  }
  return 0;
}
