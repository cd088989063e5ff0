/*
 * Reads the system's TCP tables and turns their raw bytes into rows, a listener set and a map from
 * connection endpoints to local addresses. A read fetches a buffer with get_extended_tcp_table,
 * checks the declared row count against its size, and then copies fields at fixed offsets. Ports
 * stay in their raw network-order form in the rows; host_port converts them when sets and maps are
 * built, while ipv6_reset_key copies them as they are.
 */
#include "service/tcp_table.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "common/rules/address_text.hpp"

namespace pivane::service::tcp_table {
namespace {

constexpr std::string_view kTcpTableTarget = "pivane_service::tcp_table";
constexpr std::uint32_t kFirstBufferSize = 16384;
constexpr int kMaxCalls = 6;
// Six 4-byte fields make 24 bytes. An IPv6 row has two 16-byte addresses and six 4-byte fields,
// which makes 56.
constexpr std::size_t kRowV4Size = 24;
constexpr std::size_t kRowV6Size = 56;

std::uint32_t u32_at(std::span<const std::uint8_t> table, std::size_t offset) {
  return bytes::load_le<std::uint32_t>(table, offset);
}

// Does no bounds check: the caller must know that N bytes exist at the offset. The row copiers
// know it from fitting_count.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

// A buffer too short to hold the 4-byte count is taken as an empty table.
std::uint32_t entry_count(std::span<const std::uint8_t> table) {
  return table.size() < 4 ? 0 : u32_at(table, 0);
}

// The declared count when its rows fit the bytes (0 for an empty table), none when they
// overrun: a partial table is never used.
std::optional<std::uint32_t> fitting_count(std::span<const std::uint8_t> table,
                                           std::size_t row_size) {
  // Three IPv4 rows need 4 + 24 * 3 = 76 bytes, so 75 bytes give none. Surplus bytes after the
  // last row are accepted.
  const std::uint32_t count = entry_count(table);
  if (count != 0 && table.size() < 4 + row_size * count) return std::nullopt;
  return count;
}

// Rows follow the 4-byte count directly. The IPv6 row starts with the local address and has its
// state near the end, unlike the IPv4 row, which starts with the state, so the offsets of the two
// copiers cannot be shared.
std::vector<TcpRowV6> copy_tcp_rows_v6(std::span<const std::uint8_t> table) {
  const auto count = fitting_count(table, kRowV6Size);
  if (!count) {
    log::warn(kTcpTableTarget,
              "GetExtendedTcpTable(AF_INET6) buffer shorter than declared {} entries; truncating",
              entry_count(table));
    return {};
  }
  std::vector<TcpRowV6> rows;
  rows.reserve(*count);
  for (std::size_t i = 0, at = 4; i < *count; ++i, at += kRowV6Size) {
    rows.push_back({.local_address = bytes_at<16>(table, at),
                    .local_scope_id = u32_at(table, at + 16),
                    .local_port = u32_at(table, at + 20),
                    .remote_address = bytes_at<16>(table, at + 24),
                    .remote_scope_id = u32_at(table, at + 40),
                    .remote_port = u32_at(table, at + 44),
                    .state = u32_at(table, at + 48),
                    .owning_pid = u32_at(table, at + 52)});
  }
  return rows;
}

// An IPv4-mapped address stands for the IPv4 address it carries.
IpAddress address_of(const std::array<std::uint8_t, 16>& bytes) {
  return fold_mapped(rules::Ipv6Addr{bytes});
}

}  // namespace

// Lets a connection seen through an IPv6 socket compare equal to the same address in plain IPv4
// form. Other IPv6 addresses and IPv4 ones come back unchanged.
IpAddress fold_mapped(const IpAddress& address) {
  if (const auto* v6 = std::get_if<rules::Ipv6Addr>(&address); v6 && v6->is_ipv4_mapped())
    return v6->mapped_ipv4();
  return address;
}

namespace {

// Written by hand: the activity ingest and its snapshots make these texts by the million.
}  // namespace

// Appends without clearing, so a caller can build longer text in one string and reuse its memory.
void append_address_text(std::string& out, const IpAddress& address) {
  std::visit([&](const auto& a) { rules::append_address_text(out, a); }, address);
}

std::string address_text(const IpAddress& address) {
  std::string out;
  append_address_text(out, address);
  return out;
}

// The first byte is the most significant: bytes 1, 2, 3, 4 give 0x01020304. Each shifted byte is
// widened first, because a first byte of 128 or more shifted by 24 would not fit a signed int.
rules::Ipv4Addr ipv4_of(const std::array<std::uint8_t, 4>& b) {
  return {static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
          static_cast<std::uint32_t>(b[2]) << 8 | b[3]};
}

// Reads the port from the field's first two bytes in memory, high byte first, and ignores the
// other two. Port 443 is stored as 0x01 0xBB, and 1 * 256 + 187 gives 443 back.
std::uint16_t host_port(std::uint32_t field) {
  std::uint8_t b[4];
  std::memcpy(b, &field, 4);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// Lays out two 28-byte IPv6 socket addresses back to back, local at 0 and remote at 28. Each has
// the family at 0, port at 2, address at 8 and scope at 24. The flow information at 4 is not
// written and stays zero from the initialisation.
Ipv6ResetKey ipv6_reset_key(const TcpRowV6& row) {
  Ipv6ResetKey key{};
  auto put = [&](std::size_t at, const void* data, std::size_t n) {
    std::memcpy(key.data() + at, data, n);
  };
  const std::uint16_t family = platform::kAfInet6;
  put(0, &family, 2);
  put(2, &row.local_port, 2);  // the field's first two bytes: the port in network order
  put(8, row.local_address.data(), 16);
  put(24, &row.local_scope_id, 4);
  put(28, &family, 2);
  put(30, &row.remote_port, 2);
  put(36, row.remote_address.data(), 16);
  put(52, &row.remote_scope_id, 4);
  return key;
}

// Starts with a 16 KiB buffer and retries with the size the call asked for, since connections
// opened in between can make the table outgrow it again. At most six calls are made, so a table
// that keeps growing ends in an error instead of an endless loop.
Result<std::vector<std::uint8_t>> get_extended_tcp_table(platform::IpHelper& ip,
                                                         std::uint16_t family,
                                                         std::uint32_t table_class) {
  std::vector<std::uint8_t> buffer(kFirstBufferSize, 0);
  std::uint32_t size = kFirstBufferSize;
  for (int call = 0; call < kMaxCalls; ++call) {
    const std::uint32_t code = ip.get_extended_tcp_table(buffer, size, false, family, table_class);
    if (code == 0) {
      // Cuts off the unused tail. The minimum keeps a reported size above the buffer's from adding
      // zero bytes that were never part of the table.
      buffer.resize(std::min<std::size_t>(size, buffer.size()));
      return buffer;
    }
    // Only a buffer that is too small is worth another call; any other code is returned as an
    // error at once.
    if (code != platform::kErrorInsufficientBuffer)
      return fail(fmt::format("GetExtendedTcpTable(family {}) failed: {:#x}", family, code));
    // The call named the size it needs; the table may still grow before the next one.
    buffer.resize(size, 0);
  }
  return fail(fmt::format(
      "GetExtendedTcpTable(family {}): ERROR_INSUFFICIENT_BUFFER did not converge", family));
}

// Gives an empty list when the declared rows overrun the bytes, so callers cannot tell that case
// from a table without rows except by the warning.
std::vector<TcpRowV4> copy_tcp_rows_v4(std::span<const std::uint8_t> table) {
  const auto count = fitting_count(table, kRowV4Size);
  if (!count) {
    log::warn(kTcpTableTarget,
              "GetExtendedTcpTable buffer ({} bytes) shorter than declared {} entries; truncating",
              table.size(), entry_count(table));
    return {};
  }
  std::vector<TcpRowV4> rows;
  rows.reserve(*count);
  for (std::size_t i = 0, at = 4; i < *count; ++i, at += kRowV4Size) {
    rows.push_back({.state = u32_at(table, at),
                    .local_address = bytes_at<4>(table, at + 4),
                    .local_port = u32_at(table, at + 8),
                    .remote_address = bytes_at<4>(table, at + 12),
                    .remote_port = u32_at(table, at + 16),
                    .owning_pid = u32_at(table, at + 20)});
  }
  return rows;
}

// Only a failed read is an error; a table whose count does not fit comes back as an empty list.
Result<std::vector<TcpRowV6>> read_tcp_table_v6(platform::IpHelper& ip) {
  auto table =
      get_extended_tcp_table(ip, platform::kAfInet6, platform::kTcpTableOwnerPidConnections);
  if (!table) return fail(std::move(table.error()));
  return copy_tcp_rows_v6(*table);
}

// Both families must be readable, because a set built from one alone would look complete while
// lacking the other's listeners. Entries hold just the process id and the port; the listening
// address is dropped.
Result<ListenerSet> read_tcp_listeners(platform::IpHelper& ip) {
  auto v4 = get_extended_tcp_table(ip, platform::kAfInet, platform::kTcpTableOwnerPidListener);
  if (!v4) return fail(std::move(v4.error()));
  auto v6 = get_extended_tcp_table(ip, platform::kAfInet6, platform::kTcpTableOwnerPidListener);
  if (!v6) return fail(std::move(v6.error()));
  ListenerSet listeners;
  for (const auto& row : copy_tcp_rows_v4(*v4))
    listeners.emplace(row.owning_pid, host_port(row.local_port));
  for (const auto& row : copy_tcp_rows_v6(*v6))
    listeners.emplace(row.owning_pid, host_port(row.local_port));
  return listeners;
}

// Maps local port, remote address and remote port to the local address. Unlike the listener read,
// it takes what it can get: a family that fails is logged and left out, and if both fail the map
// is empty.
ConnectionEndpointMap read_tcp_connection_tables(platform::IpHelper& ip) {
  ConnectionEndpointMap map;
  // A later row with the same key replaces an earlier one.
  auto insert = [&](EndpointKey key, IpAddress local) {
    map.insert_or_assign(std::move(key), std::move(local));
  };
  if (auto v4 =
          get_extended_tcp_table(ip, platform::kAfInet, platform::kTcpTableOwnerPidConnections);
      !v4) {
    log::debug(kTcpTableTarget, "Could not read the IPv4 TCP table: {}", v4.error().chain());
  } else {
    for (const auto& row : copy_tcp_rows_v4(*v4))
      insert({host_port(row.local_port), ipv4_of(row.remote_address), host_port(row.remote_port)},
             ipv4_of(row.local_address));
  }
  // IPv6 rows go in second, with mapped addresses folded to IPv4, so such a row replaces an IPv4
  // row that has the same ports and remote address.
  if (auto v6 = read_tcp_table_v6(ip); !v6) {
    log::debug(kTcpTableTarget, "Could not read the IPv6 TCP table: {}", v6.error().chain());
  } else {
    for (const auto& row : *v6)
      insert(
          {host_port(row.local_port), address_of(row.remote_address), host_port(row.remote_port)},
          address_of(row.local_address));
  }
  return map;
}

}  // namespace pivane::service::tcp_table
