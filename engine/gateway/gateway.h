// The TLS gateway's part in the engine's Start: the authority made or
// kept, trusted where this user's Chromium looks (per user; the machine-wide
// service leaves the stores to scripts/supervise.sh and the rules script),
// the gateway kept running (supervisor.h) and its port announced in the
// control block for the sockets module.
#pragma once

#include <functional>
#include <string>

#include "engine/gateway/supervisor.h"
#include "engine/publish/publisher.h"
#include "engine/service.h"

namespace lumarkin::filter {

// The gateway's folder: <Windows directory>/gateway, private to the engine's
// account (the authority's key lives there).
std::string GatewayFolder();

// At the engine's Start, after the publisher and the report receiver are
// open; `reportChannel` is the gateway's end of the receiver's channel
// (ReportReceiver::GatewayChannel). A gateway that cannot run is logged once
// per Start; the module then connects programs directly (per user) and the
// port announced is 0.
void StartGateway(GatewaySupervisor& supervisor, const ServiceSettings& service,
                  Publisher& publisher, int reportChannel,
                  const std::function<void(const std::string&)>& log);

}  // namespace lumarkin::filter
