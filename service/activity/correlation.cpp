#include "service/activity/correlation.hpp"

#include <algorithm>
#include <variant>

namespace pivane::service::activity {
namespace {

using tcp_table::fold_mapped;

tcp_table::EndpointKey match_key(const PendingFlow& flow) {
  return {flow.local_port, flow.remote_address, flow.key.remote_port};
}

bool too_old(MonotonicTime arrived, MonotonicTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - arrived) >= kRecentConnectMaxAge;
}

void purge_old_connects(TcpCorrelation& c, MonotonicTime now) {
  std::erase_if(c.recent, [&](const auto& item) { return too_old(item.second.arrived, now); });
}

void record_flow(ActivityStore& store, PendingFlow& flow, KeyAddress via) {
  flow.key.via = std::move(via);
  store.record_activity(std::move(flow.key), std::move(flow.local_interface_guid),
                        flow.sender_stated_source, flow.local_port, flow.at);
  store.changed = true;
}

}  // namespace

void correlate_tcp_flow(ActivityStore& store, ActivityKey key, SharedText local_interface_guid,
                        bool sender_stated_source, std::uint16_t local_port, FileTime at,
                        const tcp_table::IpAddress& remote_address) {
  TcpCorrelation& c = store.correlation();
  PendingFlow flow{.key = std::move(key),
                   .local_interface_guid = std::move(local_interface_guid),
                   .sender_stated_source = sender_stated_source,
                   .at = at,
                   .local_port = local_port,
                   .remote_address = fold_mapped(remote_address)};
  // 1, 2. A connect event that came first is used up, whatever its age.
  if (const auto seen = c.recent.find(match_key(flow)); seen != c.recent.end()) {
    KeyAddress via = key_address(seen->second.local_address);
    c.recent.erase(seen);
    record_flow(store, flow, std::move(via));
    return;
  }
  // 3. Park it.
  if (c.pending.size() < kPendingFlowLimit) {
    flow.parked = ++c.parked;
    c.pending.push_back(std::move(flow));
    return;
  }
  // 4. Too many waiting: recorded as it is.
  record_flow(store, flow, {});
}

void ingest_tcp_connect_event(Activity& activity, const TcpConnectEvent& e) {
  const MonotonicTime now = activity.clocks().monotonic();
  const tcp_table::EndpointKey key{e.local_port, fold_mapped(e.remote_address), e.remote_port};
  activity.with_store([&](ActivityStore& store) {
    TcpCorrelation& c = store.correlation();
    // 2, 3. The first parked flow of this connection; the last one takes its place.
    const auto waiting = std::find_if(c.pending.begin(), c.pending.end(),
                                      [&](const PendingFlow& f) { return match_key(f) == key; });
    if (waiting != c.pending.end()) {
      PendingFlow flow = std::move(*waiting);
      if (waiting != c.pending.end() - 1) *waiting = std::move(c.pending.back());
      c.pending.pop_back();
      record_flow(store, flow, key_address(e.local_address));
      return;
    }
    // 4. Kept for a flow still to come, within the bound.
    if (c.recent.size() >= kRecentConnectLimit) {
      purge_old_connects(c, now);
      if (c.recent.size() >= kRecentConnectLimit) return;
    }
    c.recent.insert_or_assign(key, RecentConnect{e.local_address, now});
  });
}

void resolve_pending_tcp_interfaces(Activity& activity, platform::IpHelper& ip) {
  // 1 to 3. Under the lock: the purge, and which flows this pass covers.
  const MonotonicTime now = activity.clocks().monotonic();
  std::uint64_t last_parked = 0;
  bool any = false;
  activity.with_store([&](ActivityStore& store) {
    TcpCorrelation& c = store.correlation();
    purge_old_connects(c, now);
    any = !c.pending.empty();
    last_parked = c.parked;
  });
  if (!any) return;

  // 4. Without the lock: the read can take a while, and the ingest must not wait for it.
  const tcp_table::ConnectionEndpointMap tables = tcp_table::read_tcp_connection_tables(ip);

  // 5. The flows parked before the pass began; a connect event may have taken some meanwhile.
  activity.with_store([&](ActivityStore& store) {
    TcpCorrelation& c = store.correlation();
    std::vector<PendingFlow> kept;
    kept.reserve(c.pending.size());
    for (auto& flow : c.pending) {
      if (flow.parked > last_parked) {
        kept.push_back(std::move(flow));
        continue;
      }
      ++flow.tries;
      const auto found = tables.find(match_key(flow));
      if (found != tables.end())
        record_flow(store, flow, key_address(found->second));
      else if (flow.tries >= kPendingFlowMaxTries)
        record_flow(store, flow, {});
      else
        kept.push_back(std::move(flow));
    }
    c.pending = std::move(kept);
  });
}

}  // namespace pivane::service::activity
