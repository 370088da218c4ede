#include "engine/gateway/gateway.h"

#include <unistd.h>

#include <cstdlib>

#include "engine/file_stamp.h"
#include "gateway/tls_authority.h"
#include "gateway/trust_stores.h"
#include "platform/kernel.h"
#include "service_config.h"

namespace lumarkin::filter {

std::string GatewayFolder() {
  std::string windows = platform::WindowsDirectory();
  return windows.empty() ? std::string() : windows + "/gateway";
}

void StartGateway(GatewaySupervisor& supervisor, const ServiceSettings& service,
                  Publisher& publisher, int reportChannel,
                  const std::function<void(const std::string&)>& log) {
  GatewayPlan plan;
  plan.program = GatewayProgramBesideEngine();
  plan.reportChannel = reportChannel;
  plan.runtimeFolder = platform::RuntimeDirectory();
  plan.authorityFolder =
      service.authorityFolder.empty() ? GatewayFolder() : service.authorityFolder;
  // An engine installed without its gateway filters what the sockets module
  // reads, and says nothing of it at every start.
  if (plan.program.empty() || access(plan.program.c_str(), F_OK) != 0 ||
      plan.runtimeFolder.empty() || plan.authorityFolder.empty()) {
    supervisor.Stop();
    publisher.SetGatewayPort(0);
    return;
  }
  gateway::AuthorityResult authority = gateway::EnsureAuthority(plan.authorityFolder);
  if (authority.outcome == gateway::AuthorityOutcome::kFailed) {
    log("The TLS gateway has no certificate authority (" + authority.problem +
        "): connections the sockets module cannot read are not filtered");
    supervisor.Stop();
    publisher.SetGatewayPort(0);
    return;
  }
  if (!service.service) {
    const char* home = std::getenv("HOME");
    gateway::TrustAuthorityInUserStores(plan.authorityFolder, home != nullptr ? home : "", log);
  }
  // The PROXY listener takes its header's word for the destination: only
  // the engine's own account may use it. The supervised accounts reach the
  // gateway only through the network rules' redirect, whose destination the
  // kernel tells, and their Chromium is not sent to the PROXY listener (the
  // module leaves its connections to the rules).
  plan.proxyUids = {geteuid()};
  if (service.service) {
    plan.redirectPort =
        service.gatewayPort != 0 ? service.gatewayPort : LUMARKIN_SERVICE_GATEWAY_PORT;
    plan.redirectUids = service.supervised;
    plan.resolverPort = service.resolverPort;
    // doh-addresses.txt, installed beside the programs for the rules.
    const std::string addresses =
        plan.program.substr(0, plan.program.rfind('/') + 1) + "doh-addresses.txt";
    if (access(addresses.c_str(), R_OK) == 0) {
      plan.refusedAddressesFile = addresses;
    } else {
      log("The TLS gateway has no list of DNS-over-HTTPS addresses (" + addresses +
          "): the rules refuse them to the supervised accounts, the gateway does not");
    }
  }
  const std::string extra = plan.authorityFolder + "/passthrough-hosts.txt";
  FileStamp stamp = StampOf(extra);
  if (stamp.Exists()) {
    plan.passthroughFile = extra;
    plan.passthroughStamp = stamp.modified;
  }
  std::string problem;
  if (!supervisor.Start(plan, problem)) {
    log(problem + ": connections the sockets module cannot read are not filtered");
  }
  publisher.SetGatewayPort(supervisor.ProxyPort());
}

}  // namespace lumarkin::filter
