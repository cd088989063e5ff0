/*
 * Owns a real-time trace session that listens to two providers, the driver and Windows TCP/IP, and
 * turns their events into calls on an EventSink. A capture is started first, then consumed by a
 * call that blocks its thread and delivers the events on it, and ended by stopping the session
 * from another thread. The session handle is shared between these steps and set only after a
 * successful start. Events with an unexpected version, size or content do not reach the sink.
 */
#include "service/activity/session.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "common/log.hpp"

namespace pivane::service::activity {
namespace {

namespace etw = platform::etw;
using namespace trace_events;
using platform::EventRecord;

constexpr std::string_view kSessionTarget = "pivane_service::activity::session";
constexpr std::uint8_t kLevelVerbose = 5;
constexpr std::uint8_t kLevelInformational = 4;
constexpr std::uint32_t kClientContextQpc = 1;

// Highest byte first: 0x01, 0xBB gives 443. The caller makes sure that both bytes exist.
std::uint16_t network_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A Windows socket address: family and port first, then the address of that family.
std::optional<std::pair<tcp_table::IpAddress, std::uint16_t>> socket_address(
    std::span<const std::uint8_t> b) {
  // Family and port take the first four bytes, so nothing can be read from less.
  if (b.size() < 4) return std::nullopt;
  // The family is in the machine's little-endian order, unlike the port: 2, 0 gives 2.
  const auto family = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  const std::uint16_t port = network_u16(b, 2);
  if (family == platform::kAfInet && b.size() >= 8)
    return std::pair{tcp_table::IpAddress{tcp_table::ipv4_of({b[4], b[5], b[6], b[7]})}, port};
  // Bytes 4 to 7 hold the IPv6 flow information and are passed over; the address takes bytes 8 to
  // 23, hence the minimum of 24.
  if (family == platform::kAfInet6 && b.size() >= 24) {
    rules::Ipv6Addr v6;
    std::copy(b.begin() + 8, b.begin() + 24, v6.bytes.begin());
    // The flow events and the tables name such peers by their IPv4 address.
    return std::pair{tcp_table::fold_mapped(v6), port};
  }
  // Another family, or a buffer too short for its own family.
  return std::nullopt;
}

}  // namespace

SessionProperties session_properties() {
  namespace p = etw::properties;
  // Starts zeroed, so every field not set below stays 0.
  SessionProperties block{};
  bytes::store_le<std::uint32_t>(block, p::kBufferSize, kSessionPropertiesSize);
  bytes::store_le<std::uint32_t>(block, p::kClientContext, kClientContextQpc);
  bytes::store_le<std::uint32_t>(block, p::kFlags, etw::kFlagTracedGuid);
  bytes::store_le<std::uint32_t>(block, p::kLogFileMode, etw::kRealTimeMode);
  // The session's name belongs directly behind the fixed part of the block.
  bytes::store_le<std::uint32_t>(block, p::kLoggerNameOffset, p::kSize);
  return block;
}

std::vector<std::uint8_t> tcp_connect_filter_data() {
  // filter-in, reserved, count 1 (u16), the id (u16).
  return {1, 0, 1, 0, kTcpConnectEventId & 0xFF, kTcpConnectEventId >> 8};
}

// Asks for the size first and then for the data. A failed call and an empty property both give
// nullopt, so a caller that gets bytes has at least one.
std::optional<std::vector<std::uint8_t>> get_tdh_property(platform::Tracing& tracing,
                                                          const EventRecord& event,
                                                          std::u16string_view name) {
  // The index 0xFFFFFFFF asks for the property as a whole, not for one element of an array.
  const platform::PropertyDataDescriptor descriptor{
      .property_name = name, .array_index = 0xFFFFFFFF, .reserved = 0};
  std::uint32_t size = 0;
  if (tracing.get_property_size(event, std::span(&descriptor, 1), size) != 0 || size == 0)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(size, 0);
  if (tracing.get_property(event, std::span(&descriptor, 1), bytes) != 0) return std::nullopt;
  return bytes;
}

std::optional<TcpConnectEvent> read_tcpip_event_properties(platform::Tracing& tracing,
                                                           const EventRecord& event) {
  auto local_bytes = get_tdh_property(tracing, event, u"LocalAddress");
  auto remote_bytes = get_tdh_property(tracing, event, u"RemoteAddress");
  // A connection is useful only with both ends. The ports need no lookup of their own, as each
  // socket address carries its port.
  if (!local_bytes || !remote_bytes) return std::nullopt;
  auto local = socket_address(*local_bytes);
  auto remote = socket_address(*remote_bytes);
  if (!local || !remote) return std::nullopt;
  return TcpConnectEvent{.local_address = local->first,
                         .local_port = local->second,
                         .remote_address = remote->first,
                         .remote_port = remote->second};
}

std::expected<void, std::uint32_t> TraceSession::start_activity_session() {
  platform::TraceHandle handle = 0;
  SessionProperties block = session_properties();
  std::uint32_t code = tracing_.start_trace(handle, kSessionName, block);
  // Tried again a single time: if the name is still taken after that, the code goes back to the
  // caller as an error.
  if (code == win32::kAlreadyExists) {
    // A session of our name outlived an earlier run: take it down and make ours, once.
    stop_activity_session();
    // Built anew, because the tracing functions write into the block they are given.
    block = session_properties();
    code = tracing_.start_trace(handle, kSessionName, block);
  }
  if (code != 0) return std::unexpected(code);

  code = tracing_.enable_trace(handle, kDriverProvider, etw::kEnableProvider, kLevelVerbose, 0, 0,
                               0, nullptr);
  // Without the driver's events the session has no purpose, so it is taken down and the start
  // fails. It goes by name, since session_handle_ is not set yet.
  if (code != 0) {
    stop_activity_session();
    return std::unexpected(code);
  }

  // The filter names the one event wanted from this provider, which keeps its other events from
  // being delivered.
  const platform::EnableTraceParameters tcp_parameters{
      .version = 2,
      .enable_property = 0,
      .control_flags = 0,
      .source_id = {},
      .filters = {{.type = etw::kFilterTypeEventId, .data = tcp_connect_filter_data()}}};
  code = tracing_.enable_trace(handle, kTcpIpProvider, etw::kEnableProvider, kLevelInformational,
                               kTcpIpConnectionKeyword, 0, 0, &tcp_parameters);
  // These events are an extra: without them the start still succeeds and the driver's events are
  // captured.
  if (code != 0)
    log::warn(kSessionTarget,
              "Activity can name the interface only for TCP connections that stay open a while: "
              "Windows' connection events are unavailable (WIN32_ERROR({}))",
              code);

  // Stored last, so stop_session_by_handle finds 0, and does nothing, unless the start went
  // through.
  session_handle_.store(handle);
  return {};
}

// Works by name and needs no handle, so it also reaches a session left by an earlier run or one
// that is only half set up.
void TraceSession::stop_activity_session() {
  SessionProperties block = session_properties();
  (void)tracing_.control_trace(0, kSessionName, block, etw::kControlStop);
}

void TraceSession::stop_session_by_handle() {
  // Taken and cleared in one step: of several calls only one stops the session, and a later one
  // cannot use an old handle.
  const platform::TraceHandle handle = session_handle_.exchange(0);
  if (handle == 0) return;
  SessionProperties block = session_properties();
  (void)tracing_.control_trace(handle, {}, block, etw::kControlStop);
}

// Both failures below are logged and end in a normal return, so the caller learns that the capture
// is over but not why.
void TraceSession::consume_activity_session(EventSink& sink) {
  platform::TraceLogfile logfile{
      .logger_name = std::u16string(kSessionName),
      .process_trace_mode = etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord,
      .event_record_callback = [this, &sink](const EventRecord* event) {
        // Nothing may escape into the tracing functions.
        try {
          on_activity_event(event, sink);
        } catch (...) {
        }
      }};
  const platform::TraceHandle trace = tracing_.open_trace(logfile);
  if (trace == platform::kInvalidProcessTraceHandle) {
    log::error(kSessionTarget,
               "Could not attach to the driver's trace session (OpenTraceW failed)");
    return;
  }
  // Blocks here, calling the callback for each event, until the session is stopped or processing
  // fails.
  const std::uint32_t code = tracing_.process_trace(std::span(&trace, 1));
  if (code != 0)
    log::warn(kSessionTarget, "Driver trace consumption ended with WIN32_ERROR({})", code);
  (void)tracing_.close_trace(trace);
}

void TraceSession::on_activity_event(const EventRecord* event, EventSink& sink) {
  if (!event) return;
  const auto& header = event->header;
  if (header.provider == kDriverProvider) {
    const auto payload = event->user_data;
    if (payload.empty() || payload.data() == nullptr) return;
    // Checked before the id and the size, since both are only meaningful for the layout this
    // service knows.
    if (header.version != kDriverEventVersion) {
      // The exchange returns the earlier value, so the message appears once for this object, while
      // each mismatched event is still dropped.
      if (driver_version_warned_.exchange(true)) return;
      log::error(kSessionTarget,
                 "Ignoring driver activity: the loaded driver speaks version {} but this service "
                 "expects {}. Reinstall so both match.",
                 header.version, kDriverEventVersion);
      return;
    }
    // The payload is copied: the tracing functions own the event's buffer.
    if (header.id == kFlowEventId && payload.size() == kFlowEventSize) {
      std::array<std::uint8_t, kFlowEventSize> copy;
      std::copy(payload.begin(), payload.end(), copy.begin());
      sink.flow(FlowPayload(copy));
    } else if (header.id == kWarningEventId && payload.size() == kWarningEventSize) {
      std::array<std::uint8_t, kWarningEventSize> copy;
      std::copy(payload.begin(), payload.end(), copy.begin());
      sink.warning(WarningPayload(copy));
    }
    return;
  }
  if (header.provider == kTcpIpProvider && header.id == kTcpConnectEventId) {
    // An event whose addresses cannot be read is dropped here; the activity then gets nothing for
    // that connection from this provider.
    if (auto connect = read_tcpip_event_properties(tracing_, *event)) sink.tcp_connect(*connect);
  }
}

}  // namespace pivane::service::activity
