// The task that keeps activity capture running for the life of the service: the trace
// session and its consumer, the activity limits and pruning, the pending TCP flows, and the
// snapshots published on the activity hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "service/config.hpp"
#include "service/runtime/latest_value.hpp"
#include "service/state.hpp"

namespace pivane::service::activity {

inline constexpr std::chrono::milliseconds kPublishPeriod{300};
inline constexpr std::chrono::milliseconds kPendingPeriod{100};
inline constexpr std::chrono::milliseconds kLimitsPeriod{15000};
// A capture that could not start, or ended on its own, is tried again after this, doubling
// up to the limit; a capture that ran for the limit starts the next wait afresh.
inline constexpr std::chrono::milliseconds kCaptureRetryFirst{1000};
inline constexpr std::chrono::milliseconds kCaptureRetryLimit{60000};

struct PipelineContext {
  std::shared_ptr<SharedServiceState> shared;
  SettingsReader& settings;
  std::chrono::milliseconds retry_first = kCaptureRetryFirst;
  std::chrono::milliseconds retry_limit = kCaptureRetryLimit;
};

boost::asio::awaitable<void> run_activity_pipeline(PipelineContext context,
                                                   runtime::LatestValue<bool>::Receiver shutdown);

}  // namespace pivane::service::activity
