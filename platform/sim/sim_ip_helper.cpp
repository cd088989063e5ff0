/*
 * Answers IP Helper calls from a snapshot that current() builds out of the parsed machine and
 * hands out as shared, constant data, so a call keeps one consistent view while another thread
 * moves on to a newer one. Configured faults are looked at before the data and take the place of
 * the real answer. Resets bypass the snapshot: they edit the JSON file itself, and later calls see
 * the result once the file has been read again. Change notifications do not use the snapshot
 * either; each compares text signatures of the file on its own thread.
 */
#include "platform/sim/sim_ip_helper.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/sim/locked_json.hpp"

namespace pivane::platform::sim {
namespace {

using u128 = unsigned __int128;

u128 value_of(const RawAddress& a) {
  u128 v = 0;
  const int n = a.family == kAfInet ? 4 : 16;
  for (int i = 0; i < n; ++i) v = (v << 8) | a.bytes[i];
  return v;
}

// The standard promises no hash for 128-bit integers, so each 64-bit half is hashed apart.
// Multiplying the upper hash keeps addresses with two equal halves from all cancelling to zero in
// the xor.
struct U128Hash {
  std::size_t operator()(u128 v) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(v)) ^
           (std::hash<std::uint64_t>()(static_cast<std::uint64_t>(v >> 64)) *
            0x9E3779B97F4A7C15ULL);
  }
};

// Needs length <= bits. For length 24 of 32 the low part is (1 << 8) - 1 = 0xFF and the mask
// 0xFFFFFF00. Length 0 returns early because an IPv6 shift by 128 would be undefined.
u128 mask_of(unsigned length, unsigned bits) {
  if (length == 0) return 0;
  const u128 all = bits == 32 ? u128{0xFFFFFFFFu} : ~u128{0};
  return all & ~((u128{1} << (bits - length)) - 1) & all;
}

// Longest prefix first, then the lowest route plus interface metric, then table order.
struct Candidate {
  std::uint64_t luid;
  std::uint64_t metric;
  std::size_t order;
};

// Finds a route with at most one hash probe per prefix length in use, instead of a scan of the
// whole table. Keys are masked networks, so a lookup has to mask the destination with the same
// length and width.
struct FamilyIndex {
  unsigned bits = 32;
  std::vector<std::unordered_map<u128, Candidate, U128Hash>> by_length;  // index: prefix length
  std::vector<unsigned> lengths;  // the lengths in use, longest first

  std::optional<std::uint64_t> best(u128 destination) const {
    for (unsigned len : lengths) {
      auto it = by_length[len].find(destination & mask_of(len, bits));
      if (it != by_length[len].end()) return it->second.luid;
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<RawAddress> parse_raw_address(std::string_view text) {
  RawAddress a;
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = kAfInet;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = kAfInet6;
    return a;
  }
  return std::nullopt;
}

struct SimIpHelper::State {
  Machine machine;
  std::vector<RawAdapter> adapters;
  // Summed per adapter: a friendly name of 8, a description of 10, an adapter name of 38 and one
  // address give 448 + 36 + 38 + 64 = 586.
  std::size_t adapters_size = 0;
  std::vector<RawRoute> routes;
  // One map more than the address has bits, because both /0 and the full length are valid: 0 to 32
  // here, 0 to 128 below.
  FamilyIndex v4{32, std::vector<std::unordered_map<u128, Candidate, U128Hash>>(33), {}};
  FamilyIndex v6{128, std::vector<std::unordered_map<u128, Candidate, U128Hash>>(129), {}};
};

SimIpHelper::SimIpHelper(std::filesystem::path machine_file)
    : file_(machine_file), live_(std::move(machine_file)) {}
SimIpHelper::~SimIpHelper() = default;

// The mutex is held through the rebuild, so callers arriving together wait for one new state
// instead of each building their own. States already handed out live on until their last user
// drops them.
std::shared_ptr<const SimIpHelper::State> SimIpHelper::current() {
  std::lock_guard lock(mutex_);
  auto machine = live_.current();
  // Compares pointers, not contents. Because seen_ owns the old machine, its address cannot be
  // reused by a new one and pass for unchanged.
  if (machine == seen_) return state_;
  seen_ = machine;
  if (!machine) {
    state_ = nullptr;
    return state_;
  }
  auto state = std::make_shared<State>();
  // Copied before the loop below, as by_luid points into this copy's adapters; they must not be
  // moved or resized while routes are processed.
  state->machine = *machine;
  std::unordered_map<std::uint64_t, const Adapter*> by_luid;
  for (const auto& a : state->machine.adapters) {
    by_luid.emplace(a.luid, &a);
    RawAdapter raw{.luid = a.luid,
                   .adapter_name = a.adapter_name,
                   .friendly_name = a.friendly_name,
                   .description = a.description,
                   .if_type = a.if_type,
                   .oper_status = a.oper_status,
                   .ipv6_if_index = a.ipv6_if_index,
                   .unicast = {}};
    for (const auto& u : a.unicast) {
      // An address that does not parse is left out, but its adapter stays in the list.
      if (auto addr = parse_raw_address(u.address))
        raw.unicast.push_back({*addr, u.dad_state, u.suffix_origin});
    }
    // Roughly what the adapter's records take in the caller's buffer.
    state->adapters_size += 448 + 2 * (a.friendly_name.size() + a.description.size()) +
                            a.adapter_name.size() + 64 * raw.unicast.size();
    state->adapters.push_back(std::move(raw));
  }
  for (std::size_t i = 0; i < state->machine.routes.size(); ++i) {
    const Route& r = state->machine.routes[i];
    auto slash = r.destination.find('/');
    auto prefix = parse_raw_address(r.destination.substr(0, slash));
    if (!prefix) continue;
    unsigned length = static_cast<unsigned>(std::stoul(r.destination.substr(slash + 1)));
    // The row's length is one byte, so 300 is stored as 255. The full value is kept for the range
    // test below, which must come before by_length is indexed.
    state->routes.push_back({r.luid, *prefix, static_cast<std::uint8_t>(std::min(length, 255u))});
    // Only routes through an interface that is up take part in best-route choices.
    auto adapter = by_luid.find(r.luid);
    FamilyIndex& index = prefix->family == kAfInet ? state->v4 : state->v6;
    if (adapter == by_luid.end() || adapter->second->oper_status != 1 || length > index.bits)
      continue;
    const std::uint64_t metric =
        r.metric +
        (prefix->family == kAfInet ? adapter->second->ipv4_metric : adapter->second->ipv6_metric);
    Candidate c{r.luid, metric, i};
    auto [it, inserted] =
        index.by_length[length].try_emplace(value_of(*prefix) & mask_of(length, index.bits), c);
    // Strictly less, so the earlier route stays on a tie: 25 + 10 and 5 + 30 both make 35, and the
    // first one listed wins.
    if (!inserted && c.metric < it->second.metric) it->second = c;
  }
  for (FamilyIndex* index : {&state->v4, &state->v6}) {
    // Testing before the decrement visits the full length down to 0 without the unsigned counter
    // wrapping inside the loop. This order is what makes best() return the longest match.
    for (unsigned len = index->bits + 1; len-- > 0;)
      if (!index->by_length[len].empty()) index->lengths.push_back(len);
  }
  state_ = std::move(state);
  return state_;
}

// Family and flags are ignored: adapters come with the addresses of both families. A buffer that
// is too small gets the needed size and no adapters, so the caller can retry with that size.
AdaptersAnswer SimIpHelper::get_adapters_addresses(std::uint16_t, std::uint32_t,
                                                   std::size_t buffer_size) {
  auto state = current();
  if (!state) return {31, 0, {}};
  const auto& faults = state->machine.ip_helper_faults;
  if (faults.adapters_error) return {*faults.adapters_error, 0, {}};
  if (state->adapters.empty()) return {kErrorNoData, 0, {}};
  std::size_t needed = state->adapters_size;
  if (faults.adapter_list_grows) {
    // The mutex is not recursive; it can be taken here because current() has already let go of it.
    // With 600 needed and 15000 offered, the first call asks for 19096, and a retry with that for
    // 19096 + 8192 = 27288.
    std::lock_guard lock(mutex_);
    // Always more than the buffer offered, so no regrowth ever catches up.
    needed = std::max(needed, buffer_size) + 4096 * ++calls_;
  }
  if (buffer_size < needed) return {kErrorBufferOverflow, needed, {}};
  return {0, needed, state->adapters};
}

// Both families are returned whatever was asked for. The routes_missing fault reports success with
// no table at all, which differs from a table without rows.
RoutesAnswer SimIpHelper::get_ip_forward_table(std::uint16_t) {
  auto state = current();
  if (!state) return {31, std::nullopt};
  const auto& faults = state->machine.ip_helper_faults;
  if (faults.routes_error) return {*faults.routes_error, std::nullopt};
  if (faults.routes_missing) return {0, std::nullopt};
  return {0, state->routes};
}

BestRouteAnswer SimIpHelper::get_best_route(const RawAddress& destination) {
  auto state = current();
  if (!state) return {31, 0};
  if (auto code = state->machine.ip_helper_faults.best_route_error) return {*code, 0};
  const FamilyIndex& index = destination.family == kAfInet ? state->v4 : state->v6;
  if (auto luid = index.best(value_of(destination))) return {0, *luid};
  return {kErrorNetworkUnreachable, 0};
}

namespace {

// Writes the host's own byte order, unlike put_port, which fixes the order of its bytes.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

// A port in network byte order in the low 16 bits of its 32-bit field.
void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  // Port 443 (0x01BB) is written as 01 BB 00 00; host_port_of is the inverse.
  out.insert(out.end(),
             {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0});
}

void put_address(std::vector<std::uint8_t>& out, const RawAddress& a, std::size_t length) {
  out.insert(out.end(), a.bytes.begin(), a.bytes.begin() + length);
}

// The owner-pid table of one family and class as Windows lays it out: count, then rows.
std::vector<std::uint8_t> tcp_table_bytes(const Machine& machine, std::uint16_t family,
                                          bool listeners) {
  // Rows are gathered apart because the count that precedes them is known only after filtering.
  std::vector<std::uint8_t> rows;
  std::uint32_t count = 0;
  for (const auto& c : machine.tcp_connections) {
    auto local = parse_raw_address(c.local_address);
    auto remote = parse_raw_address(c.remote_address);
    // State 2 marks a listener: the listener table takes only those rows, the connection table all
    // others. The local address decides the family, and a row with either address unreadable is
    // dropped.
    if (!local || !remote || local->family != family || (c.state == 2) != listeners) continue;
    ++count;
    // The two layouts differ in more than address size: state opens the 24-byte IPv4 row but
    // stands next to last in the 56-byte IPv6 row, and only IPv6 has scope ids.
    if (family == kAfInet) {
      append_u32(rows, c.state);
      put_address(rows, *local, 4);
      put_port(rows, c.local_port);
      put_address(rows, *remote, 4);
      put_port(rows, c.remote_port);
      append_u32(rows, c.owning_pid);
    } else {
      put_address(rows, *local, 16);
      append_u32(rows, c.local_scope_id);
      put_port(rows, c.local_port);
      put_address(rows, *remote, 16);
      append_u32(rows, c.remote_scope_id);
      put_port(rows, c.remote_port);
      append_u32(rows, c.state);
      append_u32(rows, c.owning_pid);
    }
  }
  std::vector<std::uint8_t> table;
  append_u32(table, count);
  table.insert(table.end(), rows.begin(), rows.end());
  return table;
}

}  // namespace

// `size` goes in as the caller's capacity and comes out as the bytes needed or written. The sort
// flag is ignored and rows keep the file's order.
std::uint32_t SimIpHelper::get_extended_tcp_table(std::span<std::uint8_t> buffer,
                                                  std::uint32_t& size, bool, std::uint16_t family,
                                                  std::uint32_t table_class) {
  if ((family != kAfInet && family != kAfInet6) ||
      (table_class != kTcpTableOwnerPidListener && table_class != kTcpTableOwnerPidConnections))
    return kErrorInvalidParameter;
  auto state = current();
  if (!state) return 31;
  const auto& faults = state->machine.ip_helper_faults;
  if (faults.tcp_table_error) return *faults.tcp_table_error;
  auto table = tcp_table_bytes(state->machine, family, table_class == kTcpTableOwnerPidListener);
  std::size_t needed = table.size();
  if (faults.tcp_table_grows) {
    std::lock_guard lock(mutex_);
    // Always more than the buffer offered, so no regrowth ever catches up.
    needed = std::max<std::size_t>(needed, size) + 4096 * ++tcp_calls_;
  }
  // Both the stated size and the real span must be large enough, so a probe with size 0 learns the
  // needed size. Even an empty table needs 4 bytes for its count.
  if (size < needed || buffer.size() < needed) {
    size = static_cast<std::uint32_t>(needed);
    return kErrorInsufficientBuffer;
  }
  std::copy(table.begin(), table.end(), buffer.begin());
  size = static_cast<std::uint32_t>(table.size());
  return 0;
}

namespace {

// Compares the whole array, so the bytes behind an IPv4 address must match as well.
bool same_raw_address(const RawAddress& a, const RawAddress& b) {
  return a.family == b.family && a.bytes == b.bytes;
}

// A table port field (network order in its low 16 bits) in host order.
std::uint16_t host_port_of(std::uint32_t field) {
  std::uint8_t b[4];
  std::memcpy(b, &field, 4);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// Gives one spelling per address, so rewriting "FE80::0001" as "fe80::1" does not change a
// signature.
std::string address_text(const RawAddress& a) {
  char text[64] = {};
  ::inet_ntop(a.family == kAfInet ? AF_INET : AF_INET6, a.bytes.data(), text, sizeof text);
  return text;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

enum class Watched { Addresses, Routes };

bool in_family(std::uint16_t wanted, std::uint16_t family) {
  return wanted == kAfUnspec || wanted == family;
}

// What a notification of one kind and family looks at, as one comparable text.
std::string watched_signature(const Machine& m, Watched what, std::uint16_t family) {
  std::string out;
  if (what == Watched::Addresses) {
    for (const auto& a : m.adapters) {
      out += fmt::format("{}:{}[", a.luid, a.oper_status);
      for (const auto& u : a.unicast) {
        auto raw = parse_raw_address(u.address);
        if (raw && in_family(family, raw->family))
          out += fmt::format("{}/{}/{},", address_text(*raw), u.prefix_length, u.dad_state);
      }
      out += "]";
    }
  } else {
    for (const auto& r : m.routes) {
      auto raw = parse_raw_address(r.destination.substr(0, r.destination.find('/')));
      if (raw && in_family(family, raw->family))
        out += fmt::format("{}>{}>{}>{};", r.destination, r.luid, r.next_hop, r.metric);
    }
  }
  return out;
}

// Polls machine.json on a thread of its own and calls back when the watched part changes.
// The destructor stops the thread and so waits for a callback that is running.
class SimChangeNotification final : public ChangeNotification {
 public:
  // The state of the file now is the baseline: there is no initial notification.
  SimChangeNotification(std::filesystem::path file, Watched what, std::uint16_t family,
                        ChangeCallback callback)
      : file_(std::move(file)), what_(what), family_(family), callback_(std::move(callback)) {
    // Taken before the thread starts, so an edit made after construction is not mistaken for the
    // baseline. If the file does not read or parse, the baseline stays empty and a later good
    // version can trigger the callback.
    if (auto text = read_text(file_)) {
      if (auto machine = parse_machine(*text, file_.string())) {
        seen_text_ = std::move(*text);
        seen_ = watched_signature(*machine, what_, family_);
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  // The callback must not destroy its own notification, since a thread cannot join itself.
  ~SimChangeNotification() override {
    {
      // Set under the mutex so the wake-up cannot fall between the waiter's test of stop_ and its
      // sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; })) {
      // Released while polling, so the destructor can set stop_ even during a long callback. The
      // seen_ fields need no lock, as only this thread touches them once it runs.
      lock.unlock();
      poll();
      lock.lock();
    }
  }

  void poll() {
    // The content, not the file's time: edits within one clock tick share a time stamp.
    auto text = read_text(file_);
    if (!text || *text == seen_text_) return;
    // A file caught half-written is looked at again at the next poll.
    auto machine = parse_machine(*text, file_.string());
    if (!machine) return;
    // Stored even when the watched part is the same, so an unrelated edit is parsed once and not
    // at every poll.
    seen_text_ = std::move(*text);
    auto signature = watched_signature(*machine, what_, family_);
    if (signature == seen_) return;
    // Advanced before the callback, so each difference is reported once. Edits between two polls
    // merge into one call, and a change undone in that time goes unnoticed.
    seen_ = std::move(signature);
    callback_();
  }

  std::filesystem::path file_;
  Watched what_;
  std::uint16_t family_;
  ChangeCallback callback_;
  std::string seen_;
  std::string seen_text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

NotifyAnswer start_notification(const std::filesystem::path& file, const Machine& machine,
                                Watched what, std::uint16_t family, ChangeCallback callback) {
  if (family != kAfUnspec && family != kAfInet && family != kAfInet6)
    return {kErrorInvalidParameter, nullptr};
  const auto& faults = machine.ip_helper_faults;
  if (auto code =
          what == Watched::Addresses ? faults.notify_address_error : faults.notify_route_error)
    return {*code, nullptr};
  return {0, std::make_unique<SimChangeNotification>(file, what, family, std::move(callback))};
}

}  // namespace

std::uint32_t reset_tcp_connection(const std::filesystem::path& machine_file,
                                   const RawAddress& local, std::uint16_t local_port,
                                   const RawAddress& remote, std::uint16_t remote_port,
                                   std::string_view via) {
  bool found = false;
  LockedJsonFile file(machine_file);
  auto updated = file.update([&](json::Json& doc) -> Result<> {
    // Parses the document handed over by the update, not a cached snapshot, so the index found
    // below fits the rows about to be edited.
    auto machine = parse_machine(doc.dump(), machine_file.string());
    if (!machine) return fail(std::move(machine.error()));
    // Rows read back in the order the document lists them.
    for (std::size_t i = 0; i < machine->tcp_connections.size(); ++i) {
      const TcpConnection& c = machine->tcp_connections[i];
      auto l = parse_raw_address(c.local_address);
      auto r = parse_raw_address(c.remote_address);
      if (!l || !r || !same_raw_address(*l, local) || !same_raw_address(*r, remote) ||
          c.local_port != local_port || c.remote_port != remote_port)
        continue;
      found = true;
      // `c` belongs to the parsed machine and not to the document, so it stays valid for the reset
      // record after this erase.
      doc["tcp_connections"].erase(i);
      json::Json& resets = doc["tcp_resets"];
      if (resets.is_null()) resets = json::Json::array();
      resets.push_back(tcp_reset_to_json({.family = local.family == kAfInet ? "ipv4" : "ipv6",
                                          .local_address = c.local_address,
                                          .local_port = c.local_port,
                                          .remote_address = c.remote_address,
                                          .remote_port = c.remote_port,
                                          .owning_pid = c.owning_pid,
                                          .via = std::string(via)}));
      return {};
    }
    // This text is compared below to tell a missing connection from a file error; change both
    // together.
    return fail("no such connection");
  });
  if (found) return updated ? 0 : kErrorGenFailure;
  return updated.error().message() == "no such connection" ? kErrorNotFound : kErrorGenFailure;
}

// Deleting is the only state change accepted, and it is checked before any configured fault. The
// snapshot serves only for that fault; the row itself is looked up in the file.
std::uint32_t SimIpHelper::set_tcp_entry(const RawTcpRowV4& row) {
  if (row.state != kTcpStateDeleteTcb) return kErrorInvalidParameter;
  auto state = current();
  if (!state) return kErrorGenFailure;
  if (auto code = state->machine.ip_helper_faults.set_tcp_entry_error) return *code;
  RawAddress local{kAfInet, {}}, remote{kAfInet, {}};
  std::copy(row.local_address.begin(), row.local_address.end(), local.bytes.begin());
  std::copy(row.remote_address.begin(), row.remote_address.end(), remote.bytes.begin());
  return reset_tcp_connection(file_, local, host_port_of(row.local_port), remote,
                              host_port_of(row.remote_port), "SetTcpEntry");
}

// The callback runs on the notification's polling thread, not on the caller's.
NotifyAnswer SimIpHelper::notify_unicast_address_change(std::uint16_t family,
                                                        ChangeCallback callback) {
  auto state = current();
  if (!state) return {kErrorGenFailure, nullptr};
  return start_notification(file_, state->machine, Watched::Addresses, family, std::move(callback));
}

NotifyAnswer SimIpHelper::notify_route_change(std::uint16_t family, ChangeCallback callback) {
  auto state = current();
  if (!state) return {kErrorGenFailure, nullptr};
  return start_notification(file_, state->machine, Watched::Routes, family, std::move(callback));
}

}  // namespace pivane::platform::sim
