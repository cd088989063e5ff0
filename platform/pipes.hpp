// Named pipes as the service and the desktop app use them, one adapter for both ends: the
// service creates listening instances (platform/pipe_server.hpp); the app opens the pipe by
// name and reads (platform/pipe_client.hpp), and needs only that half.
#pragma once

#include "platform/pipe_client.hpp"
#include "platform/pipe_server.hpp"

namespace pivane::platform {

class Pipes : public PipeServer, public PipeClients {};

}  // namespace pivane::platform
