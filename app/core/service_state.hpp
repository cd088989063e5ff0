// The app's view of the service as the service control manager reports it. Kept apart from
// the control operations so the link state and the views can name it without them.
#pragma once

namespace pivane::core {

enum class ServiceRunState { NotInstalled, Stopped, Running, Starting, Stopping, Other };

}  // namespace pivane::core
