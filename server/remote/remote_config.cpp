/*
 * Turns the [[remote]] tables of the TOML configuration into RemoteDeviceConfig entries and stops
 * at the first mistake with a message that names file, line and key. ReadRemoteTablesInto()
 * registers the parser; ParseRemoteTables() walks the tables and hands each to ParseOne(), which
 * reads the shared settings first, then checks the TLS files, and last builds one
 * RemotePortSettings per port string. The small readers leave their output untouched when a key is
 * absent, so defaults are set by the caller beforehand.
 */
#include "remote_config.h"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "config.h"

namespace commmgr {
namespace {

// Builds the start of an error message, such as "commmgr.toml:12: remote.rate: ". It holds a
// reference to the source name, which must outlive it.
struct Place {
  const std::string& source;
  std::string At(const toml::node& node, const std::string& key) const {
    return source + ":" + std::to_string(node.source().begin.line) +
           ": remote." + key + ": ";
  }
};

// Reads an optional integer, both bounds included. An absent key is a success that leaves *value
// alone, so the caller's default stands; a value of another type, such as 9600.0, is an error.
bool Integer(const toml::table& table, const char* key, int64_t low,
             int64_t high, const Place& place, int64_t* value,
             std::string* error) {
  const toml::node* node = table.get(key);
  if (!node) return true;
  const auto* integer = node->as_integer();
  if (!integer || integer->get() < low || integer->get() > high) {
    *error = place.At(*node, key) + "takes an integer from " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *value = integer->get();
  return true;
}

// Since a string written as empty is refused, an empty *value after success means that the key is
// absent. The checks on certificate and key files in ParseOne() rely on this.
bool Text(const toml::table& table, const char* key, const Place& place,
          std::string* value, std::string* error) {
  const toml::node* node = table.get(key);
  if (!node) return true;
  const auto* text = node->as_string();
  if (!text || text->get().empty()) {
    *error = place.At(*node, key) + "takes a non-empty string";
    return false;
  }
  *value = text->get();
  return true;
}

// Stores the position of the value in the list, not the value itself, so callers depend on the
// order of the choices they pass. An absent key leaves *index at its default.
bool Choice(const toml::table& table, const char* key,
            const std::vector<std::string>& choices, const Place& place,
            size_t* index, std::string* error) {
  std::string value;
  if (!Text(table, key, place, &value, error)) return false;
  if (value.empty()) return true;
  for (size_t i = 0; i < choices.size(); ++i)
    if (choices[i] == value) {
      *index = i;
      return true;
    }
  // A non-empty value proves that the key exists, so the node looked up again for the message is
  // not null.
  std::string list;
  for (const std::string& choice : choices)
    list += (list.empty() ? "" : ", ") + choice;
  *error =
      place.At(*table.get(key), key) + "'" + value + "' is not one of " + list;
  return false;
}

// "…,tcp,HOST,PORT": the host and a port 1..65535, else false.
bool SplitTail(const std::string& gensio, std::string* host) {
  const size_t portComma = gensio.rfind(',');
  if (portComma == std::string::npos || portComma == 0) return false;
  const size_t hostComma = gensio.rfind(',', portComma - 1);
  if (hostComma == std::string::npos) return false;
  const std::string port = gensio.substr(portComma + 1);
  // The length and digit tests come before std::stoi, which would throw on text without digits or
  // on a number too large for int.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return false;
  *host = gensio.substr(hostComma + 1, portComma - hostComma - 1);
  // Without a further comma the layer starts at the beginning of the string, as in
  // "tcp,HOST,PORT".
  const size_t layerComma = gensio.rfind(',', hostComma - 1);
  const std::string layer = gensio.substr(
      layerComma == std::string::npos ? 0 : layerComma + 1,
      hostComma - (layerComma == std::string::npos ? 0 : layerComma + 1));
  return !host->empty() && (layer == "tcp" || layer.rfind("tcp(", 0) == 0);
}

// Inserts "ssl(CA=...,cert=...,key=...)" before the tcp layer.
std::string WithTls(const std::string& gensio, const RemoteDeviceConfig& r) {
  // Expects a string that SplitTail() has accepted, and a non-empty caFile.
  std::string ssl = "ssl(CA=" + r.caFile;
  if (!r.certFile.empty()) ssl += ",cert=" + r.certFile;
  if (!r.keyFile.empty()) ssl += ",key=" + r.keyFile;
  ssl += ")";
  // The two inner searches find the comma before the host, and the search for "tcp" goes left from
  // there, so a host name containing "tcp" is not hit. "telnet(rfc2217),tcp,HOST,PORT" becomes
  // "telnet(rfc2217),ssl(CA=ca.pem),tcp,HOST,PORT": telnet runs inside TLS, and TLS over the TCP
  // connection.
  const size_t tcp =
      gensio.rfind("tcp", gensio.rfind(',', gensio.rfind(',') - 1));
  return gensio.substr(0, tcp) + ssl + "," + gensio.substr(tcp);
}

// Fills *remote from one table. On failure *remote may be half filled, and the caller drops it.
// Settings such as rate and time-outs belong to the table and are copied to each of its ports.
bool ParseOne(const toml::table& table, const Place& place,
              RemoteDeviceConfig* remote, std::vector<std::string>* warnings,
              std::string* error) {
  // A new option has to be listed here as well as read below, or it is refused as unknown.
  // Refusing unknown keys makes a misspelt option an error instead of a silently used default.
  static const std::set<std::string> kKeys = {"name",
                                              "ports",
                                              "rate",
                                              "data-bits",
                                              "parity",
                                              "stop-bits",
                                              "flow-control",
                                              "connect-timeout-ms",
                                              "reconnect-min-ms",
                                              "reconnect-max-ms",
                                              "ca-file",
                                              "cert-file",
                                              "key-file",
                                              "insecure"};
  for (auto&& [key, node] : table)
    if (!kKeys.count(std::string(key.str()))) {
      *error = place.At(node, std::string(key.str())) + "unknown key";
      return false;
    }
  remote->line = static_cast<int32_t>(table.source().begin.line);
  // Tested separately because Text() treats an absent key as success.
  if (!table.get("name")) {
    *error = place.source + ":" + std::to_string(remote->line) +
             ": remote.name: missing (each [[remote]] names its device)";
    return false;
  }
  if (!Text(table, "name", place, &remote->name, error)) return false;
  // Supplies the default rate; the other defaults are written out here.
  RemoteLineSettings line;
  int64_t rate = line.rate, dataBits = 8, stopBits = 1, timeout = 5000,
          backoffMin = 500, backoffMax = 30000;
  size_t parity = 0, flow = 0;
  if (!Integer(table, "rate", 50, 4000000, place, &rate, error) ||
      !Integer(table, "data-bits", 5, 8, place, &dataBits, error) ||
      !Integer(table, "stop-bits", 1, 2, place, &stopBits, error) ||
      !Choice(table, "parity", {"none", "even", "odd", "mark", "space"}, place,
              &parity, error) ||
      !Choice(table, "flow-control", {"none", "rts-cts", "xon-xoff"}, place,
              &flow, error) ||
      !Integer(table, "connect-timeout-ms", 100, 60000, place, &timeout,
               error) ||
      !Integer(table, "reconnect-min-ms", 10, 600000, place, &backoffMin,
               error) ||
      !Integer(table, "reconnect-max-ms", 10, 600000, place, &backoffMax,
               error) ||
      !Text(table, "ca-file", place, &remote->caFile, error) ||
      !Text(table, "cert-file", place, &remote->certFile, error) ||
      !Text(table, "key-file", place, &remote->keyFile, error))
    return false;
  if (backoffMax < backoffMin) {
    *error = place.At(*table.get("reconnect-max-ms"), "reconnect-max-ms") +
             "is below reconnect-min-ms";
    return false;
  }
  if (const toml::node* node = table.get("insecure")) {
    if (!node->is_boolean()) {
      *error = place.At(*node, "insecure") + "takes a boolean (true or false)";
      return false;
    }
    remote->insecure = node->as_boolean()->get();
  }
  // True when exactly one of the two is given. The message points at the one that is present, so
  // its node exists.
  if (remote->certFile.empty() != remote->keyFile.empty()) {
    const char* given = remote->certFile.empty() ? "key-file" : "cert-file";
    *error = place.At(*table.get(given), given) +
             "cert-file and key-file go together";
    return false;
  }
  // The pair check above has already tied the key to the certificate, so this one test covers both
  // files.
  if (!remote->certFile.empty() && remote->caFile.empty()) {
    *error = place.At(*table.get("cert-file"), "cert-file") +
             "a client certificate needs ca-file (TLS)";
    return false;
  }
  // Read by gensio only at connect time: a wrong path is told here.
  const std::pair<const char*, const std::string*> certificates[] = {
      {"ca-file", &remote->caFile}, {"cert-file", &remote->certFile}};
  for (const auto& [key, file] : certificates) {
    const std::string& path = *file;
    if (path.empty()) continue;
    const std::string why = CheckReadableFile(path);
    if (!why.empty()) {
      *error =
          place.At(*table.get(key), key) + "cannot read " + path + ": " + why;
      return false;
    }
  }
  if (!remote->keyFile.empty()) {
    // The private key gets a stricter check than the certificates: owner and permission bits count
    // too.
    const std::string why = CheckKeyFile(remote->keyFile);
    if (!why.empty()) {
      *error = place.At(*table.get("key-file"), "key-file") + "refusing " +
               remote->keyFile + ": " + why;
      return false;
    }
  }
  // A missing key and a value that is not an array both end up as a null pointer here; the message
  // then uses the line of the value or, without one, the line of the table.
  const toml::node* portsNode = table.get("ports");
  const toml::array* ports = portsNode ? portsNode->as_array() : nullptr;
  if (!ports || ports->empty()) {
    *error = (portsNode ? place.At(*portsNode, "ports")
                        : place.source + ":" + std::to_string(remote->line) +
                              ": remote.ports: ") +
             "takes a non-empty array of gensio strings "
             "([\"telnet(rfc2217),tcp,HOST,PORT\", ...])";
    return false;
  }
  for (const toml::node& element : *ports) {
    const auto* text = element.as_string();
    std::string host;
    if (!text || !SplitTail(text->get(), &host)) {
      *error = place.At(element, "ports") +
               "each port is a gensio string ending in tcp,HOST,PORT";
      return false;
    }
    RemotePortSettings port;
    const bool tls = !remote->caFile.empty() ||
                     text->get().find("ssl(") != std::string::npos ||
                     text->get().find("ssl,") != std::string::npos;
    // Decided for each port separately: one table may hold a loopback port, which passes without
    // TLS, beside one on another host, which needs TLS or an explicit insecure = true. The latter
    // is accepted but leaves a warning.
    if (!tls && !IsLoopbackHost(host)) {
      if (!remote->insecure) {
        *error = place.At(element, "ports") + host +
                 " is not this machine: set ca-file for TLS, or "
                 "insecure = true for plain TCP";
        return false;
      }
      warnings->push_back("remote " + remote->name + ": " +
                          HostPortOf(text->get()) +
                          " is reached over plain TCP (insecure = true)");
    }
    // The ssl layer is added only for ca-file; a string that brings its own ssl layer without
    // ca-file is passed on as written. The host and port for display come from the original text
    // in both cases.
    port.gensio =
        remote->caFile.empty() ? text->get() : WithTls(text->get(), *remote);
    port.hostPort = HostPortOf(text->get());
    port.line.rate = static_cast<uint32_t>(rate);
    port.line.dataBits = static_cast<uint32_t>(dataBits);
    // The letters stand in the order of the choices given for "parity" above: "odd" is index 2 and
    // yields 'o'. Both lists must change together, and so must the flow-control choices and the
    // indexes tested below.
    port.line.parity = "neoms"[parity];
    port.line.stopBits = static_cast<uint32_t>(stopBits);
    port.line.flow = flow == 1   ? FlowControl::kRtsCts
                     : flow == 2 ? FlowControl::kXonXoff
                                 : FlowControl::kNone;
    // The ranges enforced above, at most 600000, fit in int32_t, so these casts lose nothing.
    port.connectTimeoutMs = static_cast<int32_t>(timeout);
    port.backoffMinMs = static_cast<int32_t>(backoffMin);
    port.backoffMaxMs = static_cast<int32_t>(backoffMax);
    remote->ports.push_back(port);
  }
  return true;
}

}  // namespace

// Only stores the callback, which keeps the raw pointer: *into must live until the configuration
// has been parsed.
void ReadRemoteTablesInto(RemoteTables* into) {
  SetConfigTableParser(
      "remote", [into](const toml::node& value, const std::string& sourceName,
                       std::string* error) {
        return ParseRemoteTables(value, sourceName, &into->remotes,
                                 &into->warnings, error);
      });
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" ||
         host.rfind("127.", 0) == 0;
}

// Returns an empty string when the file passes, otherwise the reason as text for the message.
// stat() follows symlinks, so a link to a regular file is accepted.
std::string CheckReadableFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (access(path.c_str(), R_OK) != 0) return strerror(errno);
  return "";
}

// Follows the same convention as CheckReadableFile(): an empty string means accepted.
std::string CheckKeyFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "owned by uid " + std::to_string(info.st_uid) +
           ", neither root nor us";
  // One bit for group or others is enough to refuse: mode 0600 passes, 0640 does not.
  if (info.st_mode & (S_IRWXG | S_IRWXO))
    return "readable or writable by group or others";
  return "";
}

// Appends to *remotes table by table, so after a failure the tables before the faulty one are
// still in it, along with their warnings.
bool ParseRemoteTables(const toml::node& value, const std::string& sourceName,
                       std::vector<RemoteDeviceConfig>* remotes,
                       std::vector<std::string>* warnings, std::string* error) {
  const Place place{sourceName};
  const toml::array* tables = value.as_array();
  // A single [remote] table is not an array and is refused here. Past this test each element is
  // known to be a table, so the as_table() results below can be dereferenced.
  if (!tables || !tables->is_array_of_tables()) {
    *error = sourceName + ":" + std::to_string(value.source().begin.line) +
             ": remote: write each remote device as a [[remote]] table";
    return false;
  }
  std::set<std::string> names;
  for (const toml::node& node : *tables) {
    RemoteDeviceConfig remote;
    if (!ParseOne(*node.as_table(), place, &remote, warnings, error))
      return false;
    // insert() reports false in second when the name was already there. The comparison is exact,
    // so names differing only in case count as two devices.
    if (!names.insert(remote.name).second) {
      *error = place.At(*node.as_table()->get("name"), "name") + "'" +
               remote.name + "' names two [[remote]] tables";
      return false;
    }
    remotes->push_back(std::move(remote));
  }
  return true;
}

}  // namespace commmgr
