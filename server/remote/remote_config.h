// The [[remote]] tables of commmgr.conf: devices on other machines, each a
// list of ports served by ser2net, as gensio strings in interface order.
//
//   [[remote]]
//   name = "rack3-modem1"
//   ports = ["telnet(rfc2217),tcp,rack3,3001",
//   "telnet(rfc2217),tcp,rack3,3002"] rate = 115200            # data-bits,
//   parity, stop-bits, flow-control connect-timeout-ms = 5000 reconnect-min-ms
//   = 500   # back-off, doubled up to reconnect-max-ms ca-file =
//   "/etc/qernsmgr/rack-ca.pem"   # TLS (cert-file, key-file) insecure = false
//   # plain TCP to a host other than loopback
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "remote_port.h"

namespace commmgr {

struct RemoteDeviceConfig {
  std::string name;
  std::vector<RemotePortSettings> ports;  // gensio strings with TLS added
  bool insecure = false;
  std::string caFile, certFile, keyFile;
  int32_t line = 0;  // of the table in the file, for messages
};

// Parses the value of the `remote` key (an array of tables). False with
// `error` = "FILE:LINE: remote.KEY: why". `warnings` gets one line per
// port reached without TLS on a host other than loopback.
bool ParseRemoteTables(const toml::node& value, const std::string& sourceName,
                       std::vector<RemoteDeviceConfig>* remotes,
                       std::vector<std::string>* warnings, std::string* error);

// A CA or certificate file must be a regular file we can read. Empty when
// it is, else why not.
std::string CheckReadableFile(const std::string& path);

// The key file must be a regular file owned by root or by us that nobody
// else may read or write. Empty when it is fine, else why not.
std::string CheckKeyFile(const std::string& path);

// What the config file's [[remote]] tables said.
struct RemoteTables {
  std::vector<RemoteDeviceConfig> remotes;
  std::vector<std::string> warnings;  // to log at start
};
// Makes the config file's reader put its [[remote]] tables into `into`
// (which must outlive the reading). Call before ParseOptions.
void ReadRemoteTablesInto(RemoteTables* into);

// True for 127.0.0.0/8, ::1 and localhost.
bool IsLoopbackHost(const std::string& host);

}  // namespace commmgr
