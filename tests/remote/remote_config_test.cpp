// The [[remote]] tables of the config file: what a valid table becomes,
// and that every mistake names the file, the line and the key.
#include "remote_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config.h"
#include "test_util.h"

namespace {

using commmgr::Options;

// Options plus what the [[remote]] tables said, read as the daemon reads them.
struct Read {
  Options settings;
  commmgr::RemoteTables tables;
  // These references name parts of the same object, so a test reads here what ApplyConfigText
  // stores after the Read was made.
  std::vector<commmgr::RemoteDeviceConfig>& remotes = tables.remotes;
  std::vector<std::string>& remoteWarnings = tables.warnings;
  int& baud = settings.baud;
};

bool ApplyConfigText(const std::string& text, const std::string& source,
                     Read* read, std::string* error) {
  // The destination is given first, since the call that parses the text takes the settings and has
  // no parameter for the tables.
  commmgr::ReadRemoteTablesInto(&read->tables);
  return commmgr::ApplyConfigText(text, source, &read->settings, error);
}

TEST(RemoteConfig, AValidTableBecomesPortsWithLineSettings) {
  qern_test::TempDir dir("ca");
  const std::string ca = dir.File("lab-ca.pem");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // config names it. Its text need not be a certificate: reading the config checks the path, not
  // the contents.
  std::ofstream(ca) << "a CA certificate\n";
  Read options;
  std::string error;
  ASSERT_TRUE(ApplyConfigText(R"(baud = 9600
[[remote]]
name = "rack3-modem1"
ports = ["telnet(rfc2217),tcp,127.0.0.1,3001",
         "telnet(rfc2217),tcp,localhost,3002"]
rate = 57600
parity = "even"
stop-bits = 2
flow-control = "rts-cts"
connect-timeout-ms = 800
reconnect-min-ms = 100
reconnect-max-ms = 1000

[[remote]]
name = "rack4"
ports = ["telnet(rfc2217),tcp,rack4.lab,3001"]
ca-file = ")" + ca + R"("
)",
                              "c.conf", &options, &error))
      << error;
  // The top-level baud and a table's rate stay apart: 9600 here, 57600 on the ports of the first
  // table.
  EXPECT_EQ(options.baud, 9600);
  ASSERT_EQ(options.remotes.size(), 2u);
  const auto& first = options.remotes[0];
  EXPECT_EQ(first.name, "rack3-modem1");
  EXPECT_EQ(first.line, 2);
  ASSERT_EQ(first.ports.size(), 2u);
  EXPECT_EQ(first.ports[1].gensio, "telnet(rfc2217),tcp,localhost,3002");
  EXPECT_EQ(first.ports[1].hostPort, "localhost:3002");
  EXPECT_EQ(first.ports[0].line.rate, 57600u);
  EXPECT_EQ(first.ports[0].line.parity, 'e');
  EXPECT_EQ(first.ports[0].line.stopBits, 2u);
  EXPECT_EQ(first.ports[0].line.flow, commmgr::FlowControl::kRtsCts);
  EXPECT_EQ(first.ports[0].connectTimeoutMs, 800);
  EXPECT_EQ(first.ports[0].backoffMaxMs, 1000);
  // TLS goes under the telnet layer, over TCP.
  EXPECT_EQ(options.remotes[1].ports[0].gensio,
            "telnet(rfc2217),ssl(CA=" + ca + "),tcp,rack4.lab,3001");
  EXPECT_EQ(options.remotes[1].ports[0].hostPort, "rack4.lab:3001");
  // No warning is due: the first table stays on this machine, by address and by name, and the
  // second uses TLS.
  EXPECT_TRUE(options.remoteWarnings.empty());
}

TEST(RemoteConfig, PlainTcpToAnotherHostNeedsInsecureAndIsWarnedAbout) {
  // ports is the third line of the text, and the refusal points there because its host is what
  // calls for ca-file or insecure. Adding insecure = true to the same text turns the refusal into
  // a warning.
  const std::string table =
      "[[remote]]\nname = \"far\"\n"
      "ports = [\"telnet(rfc2217),tcp,10.1.2.3,3001\"]\n";
  Read refused;
  std::string error;
  EXPECT_FALSE(ApplyConfigText(table, "c.conf", &refused, &error));
  EXPECT_EQ(error,
            "c.conf:3: remote.ports: 10.1.2.3 is not this machine: set "
            "ca-file for TLS, or insecure = true for plain TCP");
  Read allowed;
  ASSERT_TRUE(
      ApplyConfigText(table + "insecure = true\n", "c.conf", &allowed, &error))
      << error;
  ASSERT_EQ(allowed.remoteWarnings.size(), 1u);
  EXPECT_EQ(allowed.remoteWarnings[0],
            "remote far: 10.1.2.3:3001 is reached over plain TCP (insecure = "
            "true)");
}

TEST(RemoteConfig, MistakesNameFileLineAndKey) {
  const std::string head = "[[remote]]\nname = \"m\"\n";
  const std::string port = "ports = [\"telnet(rfc2217),tcp,127.0.0.1,3001\"]\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {head + port + "colour = 1\n", "c.conf:4: remote.colour: unknown key"},
      {"[[remote]]\n" + port,
       "c.conf:1: remote.name: missing (each [[remote]] names its device)"},
      {head + "ports = []\n",
       "c.conf:3: remote.ports: takes a non-empty array of gensio strings "
       "([\"telnet(rfc2217),tcp,HOST,PORT\", ...])"},
      {head + "ports = [\"telnet,tcp,127.0.0.1,99999\"]\n",
       "c.conf:3: remote.ports: each port is a gensio string ending in "
       "tcp,HOST,PORT"},
      {head + port + "rate = 0\n",
       "c.conf:4: remote.rate: takes an integer from 50 to 4000000"},
      {head + port + "parity = \"sometimes\"\n",
       "c.conf:4: remote.parity: 'sometimes' is not one of none, even, odd, "
       "mark, space"},
      {head + port + "insecure = \"yes\"\n",
       "c.conf:4: remote.insecure: takes a boolean (true or false)"},
      {head + port + "ca-file = \"/ca.pem\"\ncert-file = \"/c.pem\"\n",
       "c.conf:5: remote.cert-file: cert-file and key-file go together"},
      {head + port + "reconnect-min-ms = 500\nreconnect-max-ms = 100\n",
       "c.conf:5: remote.reconnect-max-ms: is below reconnect-min-ms"},
      {head + port + head + port,
       "c.conf:5: remote.name: 'm' names two [[remote]] tables"},
      {"remote = \"rack3\"\n",
       "c.conf:1: remote: write each remote device as a [[remote]] table"},
  };
  for (const Case& c : cases) {
    // A new Read for each text, so no case sees tables left by the one before.
    Read options;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(c.text, "c.conf", &options, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(RemoteConfig, TheClientKeyMustBeOursAndPrivate) {
  qern_test::TempDir dir("key");
  const std::string key = dir.File("client.key");
  const std::string ca = dir.File("ca.pem");
  const std::string cert = dir.File("c.pem");
  std::ofstream(key) << "not really a key\n";
  std::ofstream(ca) << "a CA certificate\n";
  std::ofstream(cert) << "a client certificate\n";
  const std::string text =
      "[[remote]]\nname = \"m\"\nports = "
      "[\"telnet(rfc2217),tcp,rack,3001\"]\nca-file = \"" +
      ca + "\"\ncert-file = \"" + cert + "\"\nkey-file = \"" + key + "\"\n";
  // Group read permission is enough for a refusal. chmod sets the mode outright, so the umask has
  // no part in it.
  chmod(key.c_str(), 0640);
  Read options;
  std::string error;
  EXPECT_FALSE(ApplyConfigText(text, "c.conf", &options, &error));
  EXPECT_EQ(error, "c.conf:6: remote.key-file: refusing " + key +
                       ": readable or writable by group or others");
  chmod(key.c_str(), 0600);
  ASSERT_TRUE(ApplyConfigText(text, "c.conf", &options, &error)) << error;
  // The client certificate and key join the CA inside the same ssl(...) layer, in the order CA,
  // cert, key.
  EXPECT_EQ(options.remotes[0].ports[0].gensio,
            "telnet(rfc2217),ssl(CA=" + ca + ",cert=" + cert + ",key=" + key +
                "),tcp,rack,3001");
  // A key file that does not exist gives the system's own error text.
  EXPECT_EQ(commmgr::CheckKeyFile(dir.File("none")),
            "No such file or directory");
}

// gensio reads the certificates only when it connects: a wrong path is
// told when the config is read, with the file, the line and the key.
TEST(RemoteConfig, CertificateFilesMustBeThere) {
  qern_test::TempDir dir("cert");
  const std::string ca = dir.File("ca.pem");
  const std::string key = dir.File("client.key");
  std::ofstream(ca) << "a CA certificate\n";
  std::ofstream(key) << "not really a key\n";
  // The key has to pass its own permission check, so that the fault reported is the one in
  // cert-file.
  chmod(key.c_str(), 0600);
  const std::string head =
      "[[remote]]\nname = \"m\"\nports = "
      "[\"telnet(rfc2217),tcp,rack,3001\"]\n";
  // A path in the new directory that is not created. The second case gives the directory itself,
  // which exists but is not a regular file.
  const std::string missing = dir.File("none.pem");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "ca-file = \"" + missing + "\"\n",
       "c.conf:4: remote.ca-file: cannot read " + missing +
           ": No such file or directory"},
      {head + "ca-file = \"" + ca + "\"\ncert-file = \"" + dir.Path() +
           "\"\nkey-file = \"" + key + "\"\n",
       "c.conf:5: remote.cert-file: cannot read " + dir.Path() +
           ": not a regular file"},
  };
  for (const Case& c : cases) {
    Read options;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(c.text, "c.conf", &options, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
