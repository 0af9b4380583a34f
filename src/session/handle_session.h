#pragma once

#include "ssh/session_channel.h"

#include <string>

namespace brivane {

// Runs one session channel: answers its requests, chooses the use the client
// asked for, runs it and closes the channel on every path.
void HandleSession(SessionChannel& channel, ChannelRequests& requests, const std::string& userName);

} // namespace brivane
