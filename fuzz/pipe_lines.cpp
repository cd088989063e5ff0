// One line of the status pipe or of the activity pipe, as the app reads it; the first byte
// picks which (even: status, odd: activity). What reads is written again by the service's
// writer to a line that reads to the same value; only JSON reads; a malformed line's fault
// names its place, a line that is not UTF-8 breaks the stream.
#include <string>

#include "app/core/pipe_lines.hpp"
#include "common/pipe_records.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;

template <class T, class Write, class Read>
void check_line(std::string_view line, Write write, Read read) {
  auto value = read(line);
  if (!value) {
    if (!text::is_valid_utf8(line)) {
      fuzz::require(core::is_broken_stream(value.error()),
                    "a line that is not UTF-8 breaks the stream");
      return;
    }
    fuzz::require(!core::is_broken_stream(value.error()), "a malformed UTF-8 line is only skipped",
                  line);
    fuzz::require_position(value.error());
    return;
  }
  // Unknown values are skipped by grammar alone, numbers beyond a double included.
  fuzz::require(fuzz::json_facts(line).grammar, "a pipe line reads only when it is JSON", line);
  const std::string written = write(*value);
  fuzz::require(written.find('\n') == std::string::npos, "a written line holds no line feed",
                written);
  auto again = read(written);
  if (!again) fuzz::broken("a written line reads", again.error().chain() + "\n" + written);
  fuzz::require(*again == *value, "a written line reads to the same value", written);
  fuzz::require(write(*again) == written, "a value writes the same line twice", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view line = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_line<records::StatusSnapshot>(line, records::status_snapshot_json,
                                        core::deserialize_status_snapshot);
  else
    check_line<records::ActivitySnapshot>(line, records::activity_snapshot_json,
                                          core::deserialize_activity_snapshot);
  return 0;
}
