// The trace events the service reads: the session's routing by provider, id, version and
// size, the ingest of the driver's flow and warning payloads, and the TCP/IP provider's
// connect event read through its two socket-address properties.
//
// Input: a selector byte, then the payload. Bits 0-1 pick the event: 0 a flow, 1 a warning,
// 2 a TCP connect, 3 a driver event of an id the service does not read. Bits 2-7 spoil the
// header: a driver event's version is XORed with them; for a TCP connect bit 2 drops
// LocalAddress, bit 3 drops RemoteAddress and bits 4-7 are XORed into the event id. A TCP
// connect's payload is a length byte n, n bytes of LocalAddress and the rest RemoteAddress.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/network/snapshot.hpp"
#include "common/rules/address.hpp"
#include "common/trace_events.hpp"
#include "fuzz/check.hpp"
#include "platform/sim/sim_driver_events.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/sim_trace_sessions.hpp"
#include "platform/sim/sim_tracing.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "service/activity/ingest.hpp"
#include "service/activity/session.hpp"

namespace {

using namespace pivane;
using namespace pivane::service::activity;
using pivane::records::ActivityEntry;
using pivane::records::ActivitySnapshot;
using pivane::service::Decision;
using pivane::service::RecordKey;
using pivane::service::RecordWarning;
using pivane::service::WarningKind;
namespace sim = platform::sim;
namespace tcp_table = pivane::service::tcp_table;
using Bytes = std::span<const std::uint8_t>;

// The one interface FreshActivity publishes: a flow whose LUID is 77 must come out with this GUID,
// a flow with another LUID with none.
constexpr std::uint64_t kLuid = 77;
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// Machine gives the simulated root this same device name for C, so drive_form and device_form hold
// only while the two agree.
constexpr std::string_view kVolume = "\\Device\\HarddiskVolume3";  // C:
// U+FFFD in UTF-8, three bytes long, so a decoded text can be longer than its raw bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Little-endian reads of the layouts, written here rather than taken from the decoder.
std::uint64_t le(Bytes b, std::size_t at, std::size_t n) {
  // Each byte is widened to 64 bits before its shift, which reaches 56 for an eight-byte field and
  // would overflow an int. Bytes 4D 00 read with n = 2 give 77. Nothing checks the range: the
  // caller must hold at least at + n bytes.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // From the lead byte come n, the count of continuation bytes, and min, the smallest code point
    // that needs that length. A stray continuation byte such as 0x80 matches no lead pattern and
    // is refused.
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The bytes left include the lead, so a sequence needs n + 1 of them. E2 82 at the end of the
    // text has n = 2 and 2 bytes left, and is refused before the loop could read past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The range is judged only once the code point is complete: C0 80 gives 0, below its min of
    // 0x80, and ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Folds A to Z only, whatever the locale; bytes from 0x80 up must match exactly.
bool ascii_ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a path starts with C:'s device, followed by its end or a backslash.
bool on_volume(std::string_view path) {
  // The size is tested first, so both the prefix and the byte after it are there when read. That
  // byte keeps \Device\HarddiskVolume30 from passing as volume 3.
  return path.size() >= kVolume.size() && ascii_ci_equal(path.substr(0, kVolume.size()), kVolume) &&
         (path.size() == kVolume.size() || path[kVolume.size()] == '\\');
}

// \Device\HarddiskVolume3\Apps\a.exe becomes C:\Apps\a.exe. The device name matches in either
// case, the rest keeps its case, and a path elsewhere is returned unchanged.
std::string drive_form(std::string_view path) {
  if (on_volume(path)) return "C:" + std::string(path.substr(kVolume.size()));
  return std::string(path);
}

// The device form again: any text decodes to itself through it.
std::string device_form(std::string_view path) {
  // A path such as C:x is left alone, because its device form would have no backslash after the
  // volume name and drive_form would not turn it back.
  if (path.starts_with("C:") && (path.size() == 2 || path[2] == '\\'))
    return std::string(kVolume) + std::string(path.substr(2));
  return std::string(path);
}

// A driver text as decoded: raw valid UTF-8 stays as it is; otherwise the text is valid UTF-8
// with a replacement character, its ASCII start kept (a path's then in drive form).
void require_text(std::string_view got, std::string_view raw, bool path) {
  const std::string detail =
      "decoded \"" + std::string(got) + "\" from \"" + std::string(raw) + "\"";
  fuzz::require(valid_utf8(got), "a decoded driver text is valid UTF-8", detail);
  if (valid_utf8(raw)) {
    // Valid text is compared whole, so a lost, added or replaced byte is a fault; for a path the
    // only change allowed is the device name becoming C:.
    fuzz::require(got == (path ? drive_form(raw) : std::string(raw)),
                  "a driver text in valid UTF-8 decodes to itself", detail);
    return;
  }
  fuzz::require(got.find(kReplacement) != std::string_view::npos,
                "invalid UTF-8 decodes with a replacement character", detail);
  // The loop needs no end test: raw is known to be invalid UTF-8 here, so it holds a byte of 0x80
  // or more that stops it.
  std::size_t ascii = 0;
  while (static_cast<unsigned char>(raw[ascii]) < 0x80) ++ascii;
  std::string start(raw.substr(0, ascii));
  // A start that ends right at the device name is followed in raw by a byte of 0x80 or more, not
  // by a backslash. Such a path is not on the volume and keeps its device form, hence the strict
  // size comparison.
  if (path && on_volume(start) && start.size() > kVolume.size()) start = drive_form(start);
  fuzz::require(got.starts_with(start), "a driver text keeps its ASCII start", detail);
}

using Field = std::array<std::uint8_t, 16>;

// Copies 16 bytes without a range check, so b must reach at + 16; the callers pass payloads of a
// fixed size.
Field field_at(Bytes b, std::size_t at) {
  Field f;
  std::copy_n(b.begin() + at, 16, f.begin());
  return f;
}
bool is_zero(const Field& f) {
  return std::all_of(f.begin(), f.end(), [](auto b) { return b == 0; });
}

std::string dotted(const std::uint8_t* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// For IPv4 the last 12 bytes of the field have no effect on the text, so two different fields can
// give the same address.
std::string field_text(const Field& f, bool ipv6) {
  return ipv6 ? rules::to_string(rules::Ipv6Addr{f}) : dotted(f.data());
}

// A field for an address text of the key. An IPv4 0.0.0.0 that is there although its field
// was not empty (bytes 4 to 15 are not read) gets a mark in byte 15.
Field field_of_text(const std::optional<std::string>& text) {
  // No text gives the all-zero field, which the decoder reads as no address.
  Field f{};
  if (!text) return f;
  // The colon test is the one is_v6_text makes when the family is chosen, so the field's layout
  // and the family written beside it agree.
  if (auto v6 = rules::parse_ipv6(*text); v6 && text->find(':') != std::string::npos)
    return v6->bytes;
  auto v4 = rules::parse_ipv4(*text);
  fuzz::require(v4.has_value(), "a decoded address is an address", *text);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(v4->value >> (24 - 8 * i));
  if (is_zero(f)) f[15] = 1;
  return f;
}
bool is_v6_text(const std::optional<std::string>& text) {
  return text && text->find(':') != std::string::npos;
}

tcp_table::IpAddress folded(const Field& f, bool ipv6) {
  const bool mapped = std::all_of(f.begin(), f.begin() + 10, [](auto b) { return b == 0; }) &&
                      f[10] == 0xFF && f[11] == 0xFF;
  const std::uint8_t* v4 = ipv6 ? (mapped ? f.data() + 12 : nullptr) : f.data();
  if (!v4) return rules::Ipv6Addr{f};
  return rules::Ipv4Addr{std::uint32_t{v4[0]} << 24 | std::uint32_t{v4[1]} << 16 |
                         std::uint32_t{v4[2]} << 8 | v4[3]};
}

// What one delivered flow left in a fresh activity: its one entry, or the flow parked for its
// local address.
struct Seen {
  bool parked = false;
  RecordKey key;
  std::optional<std::string> guid;
  bool sender = false;
  std::uint16_t local_port = 0;
  FileTime at = 0;
  std::optional<tcp_table::IpAddress> remote;  // parked only
  // The comparison covers parked and remote too, so a flow written again must take the same route
  // through the activity, not just give the same key.
  bool operator==(const Seen&) const = default;
};

// An activity with one applied rule and one known interface, both set before a flow arrives
// because they decide whether it is kept and which GUID it gets. Making a new one for each
// delivery keeps earlier flows from merging with the one under test.
struct FreshActivity {
  explicit FreshActivity(std::uint32_t rule) {
    activity.with_store(
        [&](ActivityStore& s) { s.replace_rule_ids(std::vector<std::uint32_t>{rule}); });
    network::NetworkSnapshot net;
    net.interfaces.emplace_back().adapter = {.luid = kLuid, .guid = kGuid};
    activity.publish_interfaces_to_activity(net);
  }
  // Reads the result back from both places a flow can end up, the recorded entries and the pending
  // list, and gives none when the flow was dropped.
  std::optional<Seen> seen() {
    std::optional<Seen> out;
    std::size_t count = 0;
    const bool ran = activity.with_store([&](ActivityStore& s) {
      const ActivitySnapshot snap = s.snapshot_activity();
      const auto& pending = s.correlation().pending;
      // Entries and parked flows are counted together, so a flow that was both recorded and parked
      // counts as 2 and fails the check below.
      count = snap.entries.size() + pending.size();
      fuzz::require(snap.records.size() == snap.entries.size(),
                    "one flow makes one record with its entry");
      if (!snap.entries.empty()) {
        const auto& e = snap.entries.front();
        fuzz::require(!e.warning, "a flow carries no warning");
        out = Seen{.key = e.key,
                   .guid = e.local_interface_guid,
                   .sender = e.sender_stated_source,
                   .local_port = e.local_port,
                   .at = e.at};
      } else if (!pending.empty()) {
        // The parked flow's key is turned into a RecordKey, so check_flow can compare parked and
        // recorded flows by the same rules.
        const auto& f = pending.front();
        out = Seen{
            .parked = true,
            .key = record_key(f.key),
            .guid = f.local_interface_guid ? std::optional(*f.local_interface_guid) : std::nullopt,
            .sender = f.sender_stated_source,
            .local_port = f.local_port,
            .at = f.at,
            .remote = f.remote_address};
      }
    });
    fuzz::require(ran, "the store is not broken by a flow");
    fuzz::require(count <= 1, "one flow is seen at most once");
    return out;
  }
  Activity activity;
};

// The simulated machine the decoding runs on. Members are built from earlier ones, files from
// root, texts from files and session from tracing, and are destroyed in reverse, so their order of
// declaration matters.
struct Machine {
  Machine() {
    const auto folder = fuzz::make_scratch_folder();
    root.emplace(sim::SimRoot::open(folder).value());
    // The volume is set before files and texts are made, so that the path decoding they serve
    // knows C: from the start.
    sim::testing::edit_machine(*root, [](json::Json& m) {
      m["volumes"] = {{"C", std::string(kVolume)}};
    });
    files.emplace(*root);
    texts.emplace(*files);
    tracing.emplace(*root);
    session.emplace(*tracing);
  }
  std::optional<sim::SimRoot> root;
  std::optional<sim::SimFiles> files;
  std::optional<FlowTexts> texts;
  std::optional<sim::SimTracing> tracing;
  std::optional<TraceSession> session;
};

// Built on the first call and kept for the whole process. Inputs share its text decoder and trace
// session, while recorded activity lives in a fresh Activity for each delivery.
Machine& machine() {
  static Machine m;
  return m;
}

// Stands in for the service's event sink and copies what it is handed, so the bytes can be
// compared after the session call has returned.
struct Delivered final : EventSink {
  void flow(FlowPayload p) override { ++calls, flow_bytes.emplace(p.begin(), p.end()); }
  void warning(WarningPayload p) override { ++calls, warning_bytes.emplace(p.begin(), p.end()); }
  void tcp_connect(const TcpConnectEvent& e) override { ++calls, connect = e; }
  // Counts the three kinds of event together, so a count of 1 rules out a second delivery of any
  // kind.
  int calls = 0;
  std::optional<std::vector<std::uint8_t>> flow_bytes;
  std::optional<std::vector<std::uint8_t>> warning_bytes;
  std::optional<TcpConnectEvent> connect;
};

std::optional<Seen> ingest_flow(std::uint32_t rule, FlowPayload p) {
  FreshActivity fresh(rule);
  ingest_flow_event(fresh.activity, *machine().texts, p);
  return fresh.seen();
}

// Reads the payload by its own offsets, compares each decoded value with them, then writes the
// decoded flow again and decodes that. The payload must have the full flow size, since the offsets
// are not checked here.
void check_flow(FlowPayload p) {
  const auto at = static_cast<FileTime>(le(p, 0, 8));
  const std::uint64_t luid = le(p, 8, 8);
  const auto rule = static_cast<std::uint32_t>(le(p, 16, 4));
  const Field remote = field_at(p, 20), local = field_at(p, 36), redirect = field_at(p, 52);
  const auto local_port = static_cast<std::uint16_t>(le(p, 68, 2));
  const auto remote_port = static_cast<std::uint16_t>(le(p, 70, 2));
  const std::uint8_t protocol = p[72], decision = p[73];
  // Any family other than 23 is read as IPv4.
  const bool ipv6 = p[74] == 23;
  const std::string_view raw(reinterpret_cast<const char*>(p.data()), p.size());
  // The stated length is capped at the room the layout has: a length of 300 gives 260 bytes, 78 to
  // 337. The service text below works the same way, its length in byte 338 and at most 64 bytes
  // from 339.
  const std::string_view path = raw.substr(78, std::min<std::size_t>(le(p, 76, 2), 260));
  const std::string_view service = raw.substr(339, std::min<std::size_t>(p[338], 64));

  const std::optional<Seen> seen = ingest_flow(rule, p);
  {
    // Flipping the lowest bit gives an id that surely differs, 8 becoming 9, so this activity does
    // not have the flow's rule applied.
    FreshActivity other(rule ^ 1);
    ingest_flow_event(other.activity, *machine().texts, p);
    fuzz::require(!other.seen(), "a flow of a rule not applied is dropped");
  }
  // Rule id 0 is refused even though the fresh activity was given 0 as its applied rule.
  const bool accepted = decision >= 1 && decision <= 8 && rule != 0;
  fuzz::require(seen.has_value() == accepted,
                "a flow is kept exactly when its decision and rule id are valid");
  if (!seen) return;

  const RecordKey& key = seen->key;
  fuzz::require(key.rule_id == rule, "a flow's rule id is bytes 16 to 19");
  fuzz::require(key.decision == static_cast<Decision>(decision - 1),
                "a flow's decision is byte 73 less one");
  fuzz::require(key.protocol == protocol_name(protocol), "a flow's protocol is byte 72");
  fuzz::require(key.remote_port == remote_port && seen->local_port == local_port,
                "a flow's ports are bytes 68 to 71");
  fuzz::require(seen->at == at, "a flow's time is bytes 0 to 7");
  fuzz::require(seen->sender == (p[75] != 0), "a flow's sender flag is byte 75");
  const std::optional<std::string> remote_text =
      is_zero(remote) ? std::nullopt : std::optional(field_text(remote, ipv6));
  fuzz::require(key.remote_ip == remote_text,
                "a flow's remote address is bytes 20 to 35, none when 0");
  std::optional<std::string> via;
  if (decision == 1)
    via = field_text(redirect, ipv6);
  else if (decision != 2 && !is_zero(local))
    via = field_text(local, ipv6);
  fuzz::require(key.via == via,
                "a redirect goes via bytes 52 to 67, a block via none, others via 36 to 51");
  // A LUID the snapshot does not list gives no interface, but only LUID 0 lets the flow be parked
  // below: with LUID 5 it is recorded at once without a GUID.
  const std::optional<std::string> guid =
      luid == kLuid ? std::optional<std::string>(kGuid) : std::nullopt;
  fuzz::require(seen->guid == guid, "a flow's interface is the one of its LUID");

  // A redirect never waits, since it always has a via, and a block is left out by its decision. A
  // permitted TCP flow with a remote address, LUID 0 and a zero local address does wait.
  const bool parked = remote_text && luid == 0 && decision != 2 && protocol == 6 && !via;
  fuzz::require(seen->parked == parked,
                "a TCP flow without interface or source waits for its local address");
  if (parked)
    fuzz::require(seen->remote == folded(remote, ipv6),
                  "a waiting flow keeps its remote address folded");

  require_text(key.process, path, true);
  fuzz::require(key.service.has_value() == !service.empty(),
                "a flow has a service exactly when its length is not 0");
  if (key.service) require_text(*key.service, service, false);

  // Written again by the sim's driver, the decoded flow decodes the same.
  const std::string image = device_form(key.process);
  // The decoded texts can outgrow the layout: a three-byte replacement character may stand for a
  // single raw byte, and the device name is longer than C:. Written again they would be cut and
  // decode differently, so the second pass is left out.
  if (image.size() > 260 || key.service.value_or("").size() > 64) return;
  sim::DriverFlow again{
      .at = seen->at,
      .interface_luid = luid,
      .rule_id = key.rule_id,
      .remote_addr = field_of_text(key.remote_ip),
      .local_port = seen->local_port,
      .remote_port = key.remote_port,
      .protocol = key_protocol(key.protocol).number,
      .decision = static_cast<sim::FlowDecision>(static_cast<int>(key.decision) + 1),
      .family =
          static_cast<std::uint8_t>(is_v6_text(key.remote_ip) || is_v6_text(key.via) ? 23 : 2),
      .sender_stated_source = seen->sender,
      .image_path = image,
      .service_name = key.service.value_or("")};
  // The via text came from one of two fields, so it must go back into the one the decoder reads
  // for this decision.
  if (key.decision == Decision::Redirect)
    again.redirect_addr = field_of_text(key.via);
  else
    again.local_addr = field_of_text(key.via);
  const auto bytes = sim::flow_payload(again);
  // Decoded values are compared rather than bytes, because the payload may hold bytes the decoder
  // does not read, such as the tail of an IPv4 field.
  fuzz::require(ingest_flow(rule, FlowPayload(bytes)) == seen,
                "a decoded flow written again decodes the same");
}

// A warning turns the redirect sighting it names into a block.
ActivitySnapshot warned(WarningPayload p, const RecordKey& sighting, bool& changed) {
  Activity activity;
  activity.with_store([&](ActivityStore& s) {
    s.record_activity(sighting, std::optional<std::string>(kGuid), true, 4000, 1000);
    // Recording the sighting may itself set the flag; clearing it here makes changed tell only
    // what the warning did.
    s.changed = false;
  });
  ingest_warning_event(activity, p);
  ActivitySnapshot snap;
  activity.with_store([&](ActivityStore& s) {
    snap = s.snapshot_activity();
    changed = s.changed;
  });
  return snap;
}

void check_warning(WarningPayload p) {
  // The offsets are the warning's own and differ from a flow's: the rule id is at 8 and the remote
  // address at 12. They rely on the full warning size.
  const auto rule = static_cast<std::uint32_t>(le(p, 8, 4));
  const Field remote = field_at(p, 12);
  const auto port = static_cast<std::uint16_t>(le(p, 28, 2));
  const std::uint8_t protocol = p[30];
  const bool ipv6 = p[31] == 23;
  const auto kind = static_cast<std::uint16_t>(le(p, 32, 2));
  // Going through 32 unsigned bits first lets the top bit become the sign: FF FF FF FF is -1, not
  // 4294967295.
  const auto status = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(p, 36, 4)));
  // The sighting is made from the warning's own rule, protocol and remote end, so a warning read
  // correctly must find it. Its via is there to show that turning it into a block clears it.
  const RecordKey sighting{
      .rule_id = rule,
      .process = "C:\\Apps\\App.exe",
      .protocol = protocol_name(protocol),
      .remote_ip = is_zero(remote) ? std::nullopt : std::optional(field_text(remote, ipv6)),
      .remote_port = port,
      .decision = Decision::Redirect,
      .via = "10.0.0.1"};
  bool changed = false;
  const ActivitySnapshot snap = warned(p, sighting, changed);
  // The count is checked before front() is used, and it also shows that a warning for a known
  // sighting changes that entry instead of adding one.
  fuzz::require(snap.entries.size() == 1 && snap.records.size() == 1, "a warning adds no sighting");
  const ActivityEntry& e = snap.entries.front();
  const bool valid = kind == 1 || kind == 2;
  fuzz::require(changed == valid,
                "a warning of kind 1 or 2 blocks the redirect it names, another is dropped");
  if (!valid) {
    fuzz::require(e.key == sighting && !e.warning,
                  "a dropped warning leaves the sighting as it was");
    return;
  }
  RecordKey blocked = sighting;
  blocked.decision = Decision::Block;
  blocked.via.reset();
  fuzz::require(e.key == blocked, "a warning names its rule, protocol and remote end");
  fuzz::require(e.warning == RecordWarning{static_cast<WarningKind>(kind), status},
                "a warning's kind is bytes 32 and 33, its status bytes 36 to 39");

  // Written again by the sim's driver, the warning does the same.
  const auto bytes = sim::warning_payload(
      {.rule_id = rule,
       .remote_addr = field_of_text(sighting.remote_ip),
       .remote_port = port,
       .protocol = key_protocol(sighting.protocol).number,
       .family = static_cast<std::uint8_t>(is_v6_text(sighting.remote_ip) ? 23 : 2),
       .kind = kind,
       .status = status});
  bool changed_again = false;
  // Whole snapshots are compared, and the changed flag is required as well, so the rewritten
  // warning must really have been applied.
  fuzz::require(warned(WarningPayload(bytes), sighting, changed_again) == snap && changed_again,
                "a decoded warning written again does the same");
}

// A socket address as the layout has it: family, port in network order, the address.
std::optional<std::pair<tcp_table::IpAddress, std::uint16_t>> socket_address(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  const auto family = le(b, 0, 2);
  // The port is big-endian, unlike the family before it: bytes 01 BB are port 443.
  const auto port = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  Field f{};
  // The sizes are minimums, so trailing bytes are ignored. The IPv4 address starts at byte 4.
  if (family == 2 && b.size() >= 8) {
    std::copy_n(b.begin() + 4, 4, f.begin());
    return std::pair{folded(f, false), port};
  }
  // The IPv6 address starts at byte 8, after four bytes that are skipped, so 24 bytes are enough.
  // A mapped address is folded, and the connect event is expected to carry it as IPv4.
  if (family == 23 && b.size() >= 24) {
    std::copy_n(b.begin() + 8, 16, f.begin());
    return std::pair{folded(f, true), port};
  }
  return std::nullopt;
}

platform::RawAddress raw_address(const tcp_table::IpAddress& a) {
  platform::RawAddress out;
  if (const auto* v4 = std::get_if<rules::Ipv4Addr>(&a)) {
    // Writes the address highest byte first, the order folded reads it in; the family keeps its
    // default for IPv4.
    for (int i = 0; i < 4; ++i) out.bytes[i] = static_cast<std::uint8_t>(v4->value >> (24 - 8 * i));
  } else {
    out.family = platform::kAfInet6;
    out.bytes = std::get<rules::Ipv6Addr>(a).bytes;
  }
  return out;
}

// Passes the properties through a frame hung on the event's context and leaves the user data
// empty, so the session can get the addresses only by property name. The frame is local and must
// outlive the session call, which it does because the sink is filled before the return.
Delivered deliver_tcp(const platform::EventHeader& header,
                      const std::vector<sim::TraceProperty>& properties) {
  sim::FrameView frame{.header = header};
  for (const auto& p : properties) frame.properties.emplace_back(p.name, p.value);
  const platform::EventRecord event{.header = header, .user_data = {}, .adapter_context = &frame};
  Delivered sink;
  machine().session->on_activity_event(&event, sink);
  return sink;
}

void check_tcp_connect(unsigned spoil, Bytes rest) {
  // The length byte is capped at what follows it: a length of 10 with 5 bytes left gives
  // LocalAddress all 5 and RemoteAddress none. An empty rest leaves both empty.
  const std::size_t local_size = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
  const Bytes local = rest.empty() ? rest : rest.subspan(1, local_size);
  const Bytes remote = rest.empty() ? rest : rest.subspan(1 + local_size);
  std::vector<sim::TraceProperty> properties;
  // spoil has already lost the selector's two lowest bits, so its bit 0 is input bit 2 and its bit
  // 1 is input bit 3.
  if (!(spoil & 1)) properties.push_back({"LocalAddress", {local.begin(), local.end()}});
  if (!(spoil & 2)) properties.push_back({"RemoteAddress", {remote.begin(), remote.end()}});
  const platform::EventHeader header{
      .provider = trace_events::kTcpIpProvider,
      .id = static_cast<std::uint16_t>(trace_events::kTcpConnectEventId ^ (spoil >> 2)),
      .level = 4,
      .keyword = trace_events::kTcpIpConnectionKeyword};
  const Delivered sink = deliver_tcp(header, properties);
  fuzz::require(!sink.flow_bytes && !sink.warning_bytes && sink.calls <= 1,
                "a TCP/IP event is only a connect event");

  const auto l = socket_address(local), r = socket_address(remote);
  std::optional<TcpConnectEvent> expected;
  // An event is expected only with an unchanged id, both properties present and both addresses
  // readable; one failing is enough to expect none.
  if ((spoil >> 2) == 0 && !(spoil & 3) && l && r)
    expected = TcpConnectEvent{l->first, l->second, r->first, r->second};
  fuzz::require(
      sink.connect == expected,
      "event 1033 with both socket addresses readable is a connect event, anything else none");
  if (!expected) return;

  // Written again by the sim's TCP/IP provider, the connection reads the same.
  const sim::TraceEvent again =
      sim::tcp_connect_event(raw_address(expected->local_address), expected->local_port,
                             raw_address(expected->remote_address), expected->remote_port);
  // The sim's own header is used here as well, so its provider, id and property names are checked
  // along with the addresses.
  fuzz::require(deliver_tcp(again.header, again.properties).connect == expected,
                "a decoded connect event written again reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // For example 0x05 gives kind 1, a warning, and spoil 1, which changes the version so that the
  // event must be dropped.
  const unsigned kind = data[0] & 3, spoil = data[0] >> 2;
  const Bytes rest(data + 1, size - 1);
  if (kind == 2) {
    check_tcp_connect(spoil, rest);
    return 0;
  }

  // Indexed by kind. The 0 only fills the place of kind 2, which has returned above; kind 3 takes
  // the id that is not read.
  const std::uint16_t ids[] = {trace_events::kFlowEventId, trace_events::kWarningEventId, 0, 3};
  const platform::EventHeader header{
      .provider = trace_events::kDriverProvider,
      .id = ids[kind],
      .version = static_cast<std::uint8_t>(trace_events::kDriverEventVersion ^ spoil),
      .level = 4};
  // An empty payload is passed as a default span, with a null pointer, instead of a pointer just
  // past the selector byte.
  const platform::EventRecord event{.header = header, .user_data = rest.empty() ? Bytes{} : rest};
  Delivered sink;
  machine().session->on_activity_event(&event, sink);

  const bool current = spoil == 0;
  // The size must match exactly: a payload one byte short or long must not reach the sink, even
  // with the right id and version.
  const bool flow = current && kind == 0 && rest.size() == kFlowEventSize;
  const bool warning = current && kind == 1 && rest.size() == kWarningEventSize;
  fuzz::require(
      sink.calls == (flow || warning ? 1 : 0) && !sink.connect,
      "a driver event is handed on exactly when its id, version and size are the layout's");
  if (flow) {
    fuzz::require(sink.flow_bytes && std::equal(rest.begin(), rest.end(), sink.flow_bytes->begin()),
                  "a flow is handed on byte for byte");
    // The fields are checked only after the routing has been, and from the input's own bytes,
    // whose size the flow condition has established.
    check_flow(FlowPayload(rest.data(), kFlowEventSize));
  }
  if (warning) {
    fuzz::require(
        sink.warning_bytes && std::equal(rest.begin(), rest.end(), sink.warning_bytes->begin()),
        "a warning is handed on byte for byte");
    check_warning(WarningPayload(rest.data(), kWarningEventSize));
  }
  return 0;
}
