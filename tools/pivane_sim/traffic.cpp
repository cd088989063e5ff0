/*
 * Plays connection attempts against the filters installed on the simulated machine and reports the
 * verdict on each as a table or as JSON. traffic() first judges all attempts, then records the
 * connections that were established, then writes the trace events, and formats the answer last.
 * That order matters, because events and JSON both use the rows that recording hands back. An
 * attempt that can't be set up ends the call before anything is recorded.
 */
#include "tools/pivane_sim/traffic.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/json_file.hpp"
#include "common/text.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_driver.hpp"
#include "platform/sim/sim_driver_events.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_trace_provider.hpp"
#include "tools/pivane_sim/show.hpp"

namespace pivane::tools {
namespace {

namespace sim = platform::sim;
using json::Json;

std::string protocol_text(std::uint8_t protocol) {
  if (protocol == 6) return "TCP";
  if (protocol == 17) return "UDP";
  return fmt::format("{}", protocol);
}

// Every family other than IPv4 gets brackets, which keep the port apart from the colons in the
// address.
std::string endpoint_text(const platform::RawAddress& address, std::uint16_t port) {
  const std::string text = sim::address_text(address);
  return address.family == platform::kAfInet ? fmt::format("{}:{}", text, port)
                                             : fmt::format("[{}]:{}", text, port);
}

// A scope id of 0 means none. Otherwise it follows the address after a percent sign, such as "%7".
std::string source_text(const sim::Verdict& v) {
  if (!v.source) return "-";
  std::string out = sim::address_text(*v.source);
  if (v.scope_id) out += fmt::format("%{}", v.scope_id);
  return out;
}

// Any name other than the two tested, an empty one included, means an IPv4 socket.
sim::SocketKind socket_kind(const std::string& name) {
  if (name == "dual-stack") return sim::SocketKind::DualStack;
  return name == "ipv6" ? sim::SocketKind::Ipv6 : sim::SocketKind::Ipv4;
}

// Absent values become null, so the keys stay the same for each attempt. The exception is
// local_port, which is present only for a recorded connection.
Json verdict_json(const sim::ConnectionAttempt& a, const sim::Verdict& v,
                  const std::optional<platform::sim::TcpConnection>& recorded) {
  // Starting from an explicit array makes a verdict without deciding filters give [] rather than
  // null.
  Json deciding = Json::array();
  for (const auto& d : v.deciding)
    deciding.push_back({{"layer", d.layer},
                        {"filter_id", d.filter_id},
                        {"name", text::from_utf16_lossy(d.name)},
                        {"blocked", d.blocked}});
  Json out = {
      {"pid", a.pid},
      {"image", a.image_path},
      {"protocol", a.protocol},
      {"remote", sim::address_text(a.remote)},
      {"port", a.remote_port},
      {"decision", sim::decision_name(v.decision)},
      {"rule", v.rule_id ? Json(*v.rule_id) : Json()},
      {"interface_luid", v.interface_luid ? Json(*v.interface_luid) : Json()},
      {"interface", v.interface_luid ? Json(text::from_utf16_lossy(v.interface_name)) : Json()},
      {"source", v.source ? Json(sim::address_text(*v.source)) : Json()},
      {"scope_id", v.scope_id},
      {"deciding", std::move(deciding)}};
  if (recorded) out["local_port"] = recorded->local_port;
  return out;
}

}  // namespace

Result<std::string> traffic(const sim::SimRoot& root,
                            const std::optional<std::filesystem::path>& scenario, bool as_json) {
  auto machine = sim::load_machine(root.machine_file());
  if (!machine) return fail(std::move(machine.error()));
  std::vector<sim::TrafficAttempt> plays = machine->traffic;
  // The scenario's attempts replace the machine's own rather than adding to them. Nothing else is
  // taken from that file: processes and adapters still come from the root's machine.
  if (scenario) {
    auto file = sim::load_machine(*scenario);
    if (!file) return fail(std::move(file.error()));
    plays = std::move(file->traffic);
  }
  auto objects = sim::read_installed_objects(root);
  if (!objects) return fail(std::move(objects.error()).context("reading the installed filters"));
  const bool running = sim::driver_running(root);
  sim::SimIpHelper ip(root.machine_file());

  struct Played {
    sim::ConnectionAttempt attempt;
    sim::Verdict verdict;
    // An index rather than a copy, because recording replaces the contents of `established`. It
    // stays right only while the returned rows keep the order of those passed in.
    std::optional<std::size_t> row;  // into `established`
  };
  std::vector<Played> played;
  std::vector<sim::TcpConnection> established;
  for (std::size_t i = 0; i < plays.size(); ++i) {
    const auto& p = plays[i];
    // The reader has checked both addresses.
    const auto remote = *sim::parse_raw_address(p.remote);
    std::optional<platform::RawAddress> local;
    if (p.local) local = *sim::parse_raw_address(*p.local);
    auto attempt = sim::connection_attempt(root, *machine, p.pid, p.protocol, socket_kind(p.socket),
                                           remote, p.port, local);
    if (!attempt) return fail(std::move(attempt.error()).context(fmt::format("traffic[{}]", i)));
    Played entry{.attempt = std::move(*attempt)};
    entry.verdict = sim::classify(*objects, entry.attempt, running, *machine, ip);
    if (auto row = sim::established_connection(entry.attempt, entry.verdict)) {
      // Taken before the push, the size is the index of the new row. If the first of three
      // attempts is blocked and the others connect, their rows are none, 0 and 1.
      entry.row = established.size();
      established.push_back(std::move(*row));
    }
    played.push_back(std::move(entry));
  }
  if (!established.empty()) {
    auto rows = sim::record_tcp_connections(root, std::move(established));
    if (!rows) return fail(std::move(rows.error()));
    // The vector was moved from, so it has to be refilled before recorded() reads it. From here on
    // it holds the rows as recorded.
    established = std::move(*rows);
  }

  auto recorded = [&](const Played& p) -> std::optional<sim::TcpConnection> {
    if (!p.row) return std::nullopt;
    return established[*p.row];
  };
  // The driver and the TCP/IP provider report each connection to the live trace sessions.
  {
    sim::SimTraceProvider events(root);
    // One index serves both lists, since each play has added exactly one entry to `played`.
    for (std::size_t i = 0; i < played.size(); ++i) {
      const Played& p = played[i];
      // An attempt may lie in the past: with ago_secs at 60, its events are stamped one minute
      // before now.
      const FileTime at =
          to_file_time(std::chrono::system_clock::now() - std::chrono::seconds(plays[i].ago_secs));
      for (const auto& e : sim::connection_events(*machine, p.attempt, p.verdict, recorded(p), at))
        events.write(e);
    }
  }
  if (as_json) {
    Json out = Json::array();
    for (const auto& p : played) out.push_back(verdict_json(p.attempt, p.verdict, recorded(p)));
    auto text = json::to_pretty(out);
    // A failure here comes after the connections and events were written, and doesn't take them
    // back.
    if (!text) return fail(std::move(text.error()));
    return *text + "\n";
  }
  // The table leaves out the deciding filters and the local port, which the JSON form carries.
  Table t({"PROCESS", "PROTOCOL", "REMOTE", "DECISION", "RULE", "INTERFACE", "SOURCE"});
  for (const auto& p : played) {
    const auto& v = p.verdict;
    t.add({fmt::format("{} ({})", p.attempt.image_path, p.attempt.pid),
           protocol_text(p.attempt.protocol),
           endpoint_text(p.attempt.remote, p.attempt.remote_port),
           std::string(sim::decision_name(v.decision)),
           v.rule_id ? fmt::format("{}", *v.rule_id) : "-",
           v.interface_luid ? text::from_utf16_lossy(v.interface_name) : "-", source_text(v)});
  }
  return t.render();
}

}  // namespace pivane::tools
