// Why a request failed, through each client of the library against the
// daemon and the simulator: the C functions, QERNSMgr.hpp, the Python
// module and the CLI, one table of cases: no server, a port held by
// picocom, a port open by another client, no such port, a port number
// outside 0..255, a time-out. Each gives its own result and a text that
// names the cause. And list, state and probe of the CLI naming picocom as
// the holder of its port.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QERNSMgr.hpp"
#include "pty_process.h"
#include "tool_harness.h"

namespace tooltest {
namespace {

// What one client made of a request.
struct Outcome {
  int32_t code = 0;
  int32_t cause = -1;
  std::string text;
  std::string pythonClass;  // Python: the exception's class, "-" for none
};

Outcome ThroughC(const std::string& op, const std::string& logDir,
                 int32_t port) {
  Outcome out;
  if (QERNMGR_Init(logDir.c_str()) != QERNMGR_SUCCESS) return out;
  out.code = op == "open" ? QERNMGR_Open(port) : QERNMGR_GetPortState(port);
  char text[1024];
  out.cause = QERNMGR_GetLastFailure(text, static_cast<int32_t>(sizeof text));
  out.text = text;
  QERNMGR_Release();
  return out;
}

Outcome ThroughCpp(const std::string& op, const std::string& logDir,
                   int32_t port) {
  qernsmgr::Session session(logDir);
  Outcome out;
  if (op == "open") {
    const qernsmgr::Status status = session.Open(port);
    out.code = status ? status.code().value() : QERNMGR_SUCCESS;
    out.cause = status.cause();
    out.text = status.text();
  } else {
    out.code = session.PortState(port);
    const qernsmgr::Failure failure = qernsmgr::LastFailure();
    out.cause = failure.cause;
    out.text = failure.text;
  }
  return out;
}

Outcome ThroughPython(const std::string& op, const std::string& logDir,
                      int32_t port, const std::string& dir) {
  Outcome out;
  const RunResult run =
      Run({QERN_PYTHON_PATH, QERN_WHY_CLIENT, op, logDir, std::to_string(port)},
          dir, "", 30000);
  char pythonClass[64] = {0};
  int code = 0, cause = -1, used = 0;
  if (std::sscanf(run.out.c_str(), "code=%d cause=%d class=%63s text=%n", &code,
                  &cause, pythonClass, &used) >= 3) {
    out.code = code;
    out.cause = cause;
    out.pythonClass = pythonClass;
    out.text = run.out.substr(static_cast<size_t>(used));
  } else {
    out.text = run.out + run.err;
  }
  return out;
}

enum class Setup { kNone, kNoServer, kHeldByPicocom, kOpenByClient, kStopped };

constexpr int32_t kAtPort = -2;  // the simulator's first AT port

struct Case {
  const char* name;
  Setup setup;
  const char* op;  // "open" or "state"
  int32_t port;
  int32_t code;
  int32_t cause;
  const char* text;
  const char* pythonClass;
  std::vector<std::string> cli;  // "AT" and "DIAG" stand for the ports
  int cliExit;
  const char* cliText;
};

const Case kCases[] = {
    {"no server",
     Setup::kNoServer,
     "open",
     2,
     QERNMGR_ERR_FAILED,
     QERNMGR_WHY_NO_SERVER,
     "tried ",
     "NoServer",
     {"send", "2", "AT"},
     3,
     "no server: tried "},
    {"a port held by picocom",
     Setup::kHeldByPicocom,
     "open",
     kAtPort,
     QERNMGR_ERR_FAILED,
     QERNMGR_WHY_HELD_BY_PROGRAM,
     "is held by another program",
     "PortBusy",
     {"send", "AT", "AT"},
     5,
     "picocom"},
    {"a port open by another client",
     Setup::kOpenByClient,
     "open",
     kAtPort,
     QERNMGR_ERR_FAILED,
     QERNMGR_WHY_OPEN_BY_CLIENT,
     "is open by another client",
     "PortBusy",
     {"send", "AT", "AT"},
     5,
     "open by"},
    {"no such port",
     Setup::kNone,
     "open",
     200,
     QERNMGR_ERR_FAILED,
     QERNMGR_WHY_NO_SUCH_PORT,
     "no such port",
     "NoSuchPort",
     {"send", "200", "AT"},
     4,
     "unknown port 200"},
    {"a port number outside 0..255",
     Setup::kNone,
     "open",
     300,
     QERNMGR_ERR_BAD_PORT,
     QERNMGR_WHY_NO_SUCH_PORT,
     "outside 0..255",
     "NoSuchPort",
     {"send", "300", "AT"},
     4,
     "unknown port 300"},
    // The library's clients ask a stopped server; the CLI, whose port list
    // alone would wait 15 s for it, waits for a silent port instead.
    {"a time-out",
     Setup::kStopped,
     "state",
     kAtPort,
     QERNMGR_PORT_STATE_TIMEOUT,
     QERNMGR_WHY_TIMEOUT,
     "no answer from the server within 3000 ms",
     "-",
     {"send", "--timeout", "300", "DIAG", "AT"},
     2,
     "within 300 ms"},
};

class WhyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_world.Start());
    m_at = m_world.PortOf("SIM0001", 2);
    m_diag = m_world.PortOf("SIM0001", 0);
    ASSERT_GE(m_at, 0);
    ASSERT_GE(m_diag, 0);
    setenv("PYTHONPATH", QERN_PYTHON_MODULE_DIR, 1);
    setenv("QERNSMGR_LIBRARY", QERN_LIBRARY_PATH, 1);
  }

  RunResult Cli(std::vector<std::string> args) {
    for (std::string& arg : args) {
      if (arg == "AT" && &arg != &args.back()) arg = std::to_string(m_at);
      if (arg == "DIAG") arg = std::to_string(m_diag);
    }
    return m_world.Cli(args);
  }

  // picocom on the AT port's tty, as a user at a terminal runs it.
  std::unique_ptr<PtyProcess> StartPicocom() {
    auto picocom = std::make_unique<PtyProcess>(std::vector<std::string>{
        QERN_PICOCOM_PATH, m_world.LinkPath("SIM0001", 2)});
    if (!picocom->Start()) return nullptr;
    return picocom;
  }

  ModemWorld m_world;
  int32_t m_at = -1;
  int32_t m_diag = -1;
};

TEST_F(WhyTest, EachClientSaysWhyARequestFailed) {
  const std::string logDir = m_world.LogDir();
  const std::string runtime = getenv("QERNSMGR_RUNTIME_DIR");
  qern_test::TempDir empty("no-server");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t port = c.port == kAtPort ? m_at : c.port;
    std::unique_ptr<PtyProcess> picocom;
    std::unique_ptr<Process> client;
    RunResult cli;
    switch (c.setup) {
      case Setup::kNone:
        break;
      case Setup::kNoServer:
        setenv("QERNSMGR_RUNTIME_DIR", empty.Path().c_str(), 1);
        break;
      case Setup::kHeldByPicocom:
        picocom = StartPicocom();
        ASSERT_TRUE(picocom);
        ASSERT_TRUE(picocom->WaitFor("Terminal ready")) << picocom->Screen();
        break;
      case Setup::kOpenByClient:
        client = m_world.StartCli({"term", std::to_string(m_at)}, true);
        ASSERT_TRUE(client);
        ASSERT_TRUE(qern_test::WaitUntil(
            [&] { return Contains(Cli({"list"}).out, " open\n"); }, 10000));
        break;
      case Setup::kStopped:
        cli = Cli(c.cli);  // before the stop
        m_world.Daemon()->Signal(SIGSTOP);
        break;
    }
    if (c.setup != Setup::kStopped) cli = Cli(c.cli);
    // Python in its own process meanwhile: a time-out costs each its wait.
    // (Not in sanitizer builds, whose library Python cannot load.)
    const bool bPython = std::string(QERN_PYTHON_PATH) != "";
    std::future<Outcome> python;
    if (bPython)
      python = std::async(std::launch::async, ThroughPython, c.op, logDir, port,
                          m_world.Dir());
    const Outcome outcomes[] = {
        ThroughC(c.op, logDir, port), ThroughCpp(c.op, logDir, port),
        bPython ? python.get()
                : Outcome{c.code, c.cause, c.text, c.pythonClass}};
    const char* kClients[] = {"C", "C++", "Python"};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(kClients[i]);
      EXPECT_EQ(outcomes[i].code, c.code);
      EXPECT_EQ(outcomes[i].cause, c.cause);
      EXPECT_TRUE(Contains(outcomes[i].text, c.text)) << outcomes[i].text;
    }
    EXPECT_EQ(outcomes[2].pythonClass, c.pythonClass);
    EXPECT_EQ(cli.exitCode, c.cliExit) << cli.err;
    EXPECT_TRUE(Contains(cli.err, c.cliText)) << cli.err;
    if (c.setup == Setup::kHeldByPicocom) {
      EXPECT_TRUE(Contains(outcomes[0].text, "picocom")) << outcomes[0].text;
    }
    if (c.setup == Setup::kNoServer)
      setenv("QERNSMGR_RUNTIME_DIR", runtime.c_str(), 1);
    if (c.setup == Setup::kStopped) m_world.Daemon()->Signal(SIGCONT);
    if (client) {
      client->CloseStdin();
      client->Wait(10000);
    }
  }
}

TEST_F(WhyTest, ListStateAndProbeNamePicocomAsTheHolder) {
  std::unique_ptr<PtyProcess> picocom = StartPicocom();
  ASSERT_TRUE(picocom);
  ASSERT_TRUE(picocom->WaitFor("Terminal ready")) << picocom->Screen();
  const std::string at = std::to_string(m_at);
  RunResult state = Cli({"state", at});
  EXPECT_EQ(state.exitCode, 5) << state.err;
  EXPECT_TRUE(Contains(state.out, "unavailable (held by picocom (pid "))
      << state.out;
  // Once the server has found the holder, its list names it.
  RunResult list = Cli({"list"});
  EXPECT_TRUE(Contains(list.out, " busy (picocom, pid ")) << list.out;
  RunResult probe = Cli({"probe"});
  EXPECT_TRUE(Contains(probe.out, "not probed: busy (picocom, pid "))
      << probe.out;
  RunResult json = Cli({"--json", "list"});
  EXPECT_TRUE(Contains(json.out, "\"state\":\"busy\",\"holder\":{\"pid\":"))
      << json.out;
  EXPECT_TRUE(Contains(json.out, ",\"name\":\"picocom\"}")) << json.out;
}

}  // namespace
}  // namespace tooltest
