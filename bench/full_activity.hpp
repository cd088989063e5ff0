// The activity of a full store as the service publishes it: the most entries it keeps
// (200,000), some thousands of records, realistic texts, the newest first. Shared by the
// benchmarks of the activity line's two ends, so both measure the same bytes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>

#include "common/pipe_records.hpp"

namespace pivane::bench {

// Generates a large activity snapshot purely from index arithmetic, with no clock or random
// source, so each caller gets the same content. full_activity fills the entries and then the
// records, and takes the key of both from full_activity_key, so record i has the same key as entry
// i.
inline constexpr std::size_t kFullEntries = 200000;
inline constexpr std::size_t kFullRecords = 4000;

inline records::RecordKey full_activity_key(std::size_t i) {
  static const char* const kProcesses[] = {
      R"(C:\Program Files\Contoso\Sync\syncsvc.exe)",
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Users\Alex\AppData\Local\Programs\Fabrikam Chat\fabrikam-chat.exe)",
      R"(C:\Windows\System32\svchost.exe)",
      R"(C:\Program Files\Contoso VPN\vpnsvc.exe)",
  };
  // Remainder 3 is also the position of svchost.exe in kProcesses, so only that process gets a
  // service name. Reordering the list would break the pairing.
  const bool service = i % 5 == 3;
  return records::RecordKey{
      .rule_id = static_cast<std::uint32_t>(1 + i % 40),
      .process = kProcesses[i % 5],
      .service = service ? std::optional<std::string>("Dnscache") : std::nullopt,
      .protocol = i % 3 ? "TCP" : "UDP",
      .remote_ip = i % 7 ? fmt::format("203.0.{}.{}", i / 250 % 250, i % 250 + 1)
                         : fmt::format("2a02:8108:1240:3c00::{:x}", i % 65536),
      .remote_port = static_cast<std::uint16_t>(i % 3 ? 443 : 53),
      .decision = static_cast<records::Decision>(i % 8),
      .via = i % 8 == 1 ? std::nullopt : std::optional<std::string>("10.8.0.17"),
  };
}

inline records::ActivitySnapshot full_activity() {
  using namespace records;
  ActivitySnapshot s;
  s.entries.reserve(kFullEntries);
  // Entries lie 1,000 ticks apart, or 0.1 ms, so the full set spans about 20 seconds. The
  // remainder of 16000 keeps the local port at 65151 or below, within 16 bits.
  for (std::size_t i = 0; i < kFullEntries; ++i)
    s.entries.push_back(ActivityEntry{
        .key = full_activity_key(i),
        .local_port = static_cast<std::uint16_t>(49152 + i % 16000),
        .local_interface_guid = "{F0E1D2C3-B4A5-4968-8776-655443322110}",
        .sender_stated_source = i % 11 == 0,
        .warning = i % 97 == 0
                       ? std::optional<RecordWarning>(RecordWarning{
                             .kind = WarningKind::RedirectInjectFailed, .status = -1073741823})
                       : std::nullopt,
        .at = 134418658819682176ull - i * 1000});
  // first_seen is 600 seconds before the newest time, and last_seen goes back at most 0.4 seconds,
  // so the two stay in order.
  for (std::size_t i = 0; i < kFullRecords; ++i)
    s.records.push_back(
        ActivityRecord{.key = full_activity_key(i),
                       .local_interface_guid = "{F0E1D2C3-B4A5-4968-8776-655443322110}",
                       .local_port = static_cast<std::uint16_t>(49152 + i),
                       .first_seen = 134418658819682176ull - 6000000000ull,
                       .last_seen = 134418658819682176ull - i * 1000,
                       .count = static_cast<std::uint32_t>(50 + i)});
  return s;
}

}  // namespace pivane::bench
