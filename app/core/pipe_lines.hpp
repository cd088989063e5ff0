// The app's readers of the service's two pipes: one line of the status pipe into a
// StatusSnapshot, one line of the activity pipe into an ActivitySnapshot, and what the app
// does with activity records besides (equality, names, feedback values).
//
// A line is taken whole or not at all: keys in any order, unknown keys skipped at every
// depth, a known key given twice rejects the line, keys the service always writes but a
// line may leave out take their defaults. Integers are read from their digits into their
// exact widths (up to the 128-bit mirror bounds); a sign on an unsigned value, a fraction,
// an exponent or a quoted number rejects the line. Errors name what was wrong and where
// ("... at line L column C"); they are for the log.
#pragma once

#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/pipe_records.hpp"

namespace pivane::core {

// A line that is not UTF-8 fails with the invalid-data code, as a read of the stream would:
// the stream is broken and the subscription ends the connection. Every other error is a
// malformed line, which is skipped.
bool is_broken_stream(const Error& error);

[[nodiscard]] Result<records::StatusSnapshot> deserialize_status_snapshot(std::string_view line);
[[nodiscard]] Result<records::ActivitySnapshot> deserialize_activity_snapshot(
    std::string_view line);

// Every field compared, texts byte for byte, list order included.
bool record_keys_equal(const records::RecordKey& a, const records::RecordKey& b);
bool activity_records_equal(std::span<const records::ActivityRecord> a,
                            std::span<const records::ActivityRecord> b);
bool activity_entries_equal(std::span<const records::ActivityEntry> a,
                            std::span<const records::ActivityEntry> b);

// "Redirect", "ExplicitBind", ...: the name the activity view composes its row keys with.
std::string_view fmt_decision_debug(records::Decision decision);
// The wire text as a JSON string, and {"kind": <wire text>, "status": <signed number>}: the
// values of the feedback attachment's activity rows.
json::Json decision_to_value(records::Decision decision);
json::Json record_warning_to_value(const records::RecordWarning& warning);

}  // namespace pivane::core
