// The Windows comm-manager under Wine, end to end: the modem simulator's
// ptys are COM ports of this Wine prefix (run_e2e.sh links
// dosdevices/comN to them), the server runs in a console of its own, and
// the library, a second client process and a plain Windows program that
// holds a COM port meet it over the real pipe.
//
// Settings from run_e2e.sh: QERN_E2E_SERVER (the server's .exe),
// QERN_E2E_CLIENT (the second client's .exe), QERN_E2E_DIR (a private
// directory as a Windows path: commmgr.conf, the simulator's control FIFO
// "ctl"), QERN_E2E_COM_BASE (the first of the simulator's four COM numbers).
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QERNSMgr.h"

namespace {

constexpr char kPipePath[] =
    "\\\\.\\pipe\\TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";
constexpr char kDeviceName[] = "Sim Modem SIM0001";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  std::vector<int32_t> states;
};
Seen g_seen;

void QERNMGR_CALL OnData(const char* data, int32_t length) {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.data.append(data, static_cast<size_t>(length));
  g_seen.changed.notify_all();
}

void QERNMGR_CALL OnState(int32_t state) {
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.states.push_back(state);
  g_seen.changed.notify_all();
}

bool WaitSeen(const std::function<bool()>& done, int timeoutMs) {
  std::unique_lock<std::mutex> hold(g_seen.mutex);
  return g_seen.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 done);
}

// A child process with its stdin and stdout as pipes.
class Child {
 public:
  Child(const std::string& commandLine, bool withPipes) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE childIn = nullptr, childOut = nullptr;
    if (withPipes) {
      CreatePipe(&childIn, &m_in, &inherit, 0);
      CreatePipe(&m_out, &childOut, &inherit, 0);
      SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = childIn;
      startup.hStdOutput = childOut;
      startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, withPipes,
                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                       &info)) {
      m_process = info.hProcess;
      m_pid = info.dwProcessId;
      CloseHandle(info.hThread);
    }
    if (childIn) CloseHandle(childIn);
    if (childOut) CloseHandle(childOut);
  }
  ~Child() {
    Kill();
    if (m_in) CloseHandle(m_in);
    if (m_out) CloseHandle(m_out);
  }
  bool started() const { return m_process != nullptr; }
  bool running() const {
    return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
  }
  void Kill() {
    if (!m_process) return;
    TerminateProcess(m_process, 9);
    WaitForSingleObject(m_process, 10000);
    CloseHandle(m_process);
    m_process = nullptr;
  }
  // One command line in, one result line out (the second client's talk).
  int32_t Ask(const std::string& command) {
    const std::string line = command + "\n";
    DWORD n = 0;
    if (!WriteFile(m_in, line.data(), static_cast<DWORD>(line.size()), &n,
                   nullptr))
      return -9999;
    std::string answer;
    char c;
    while (ReadFile(m_out, &c, 1, &n, nullptr) && n == 1 && c != '\n')
      answer += c;
    return answer.empty() ? -9999 : static_cast<int32_t>(atol(answer.c_str()));
  }
  // Sends a command without waiting for its result.
  void Tell(const std::string& command) {
    const std::string line = command + "\n";
    DWORD n = 0;
    WriteFile(m_in, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }

 private:
  HANDLE m_process = nullptr;
  DWORD m_pid = 0;
  HANDLE m_in = nullptr;
  HANDLE m_out = nullptr;
};

// Runs a program to its end (at most `timeoutMs`), its output in a file.
struct RunResult {
  int exitCode = -1;
  std::string out;
};
RunResult RunProgram(const std::string& commandLine, const std::string& outPath,
                     int timeoutMs) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return result;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  PROCESS_INFORMATION info{};
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     nullptr, &startup, &info)) {
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeoutMs)) ==
        WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(info.hProcess, &code);
      result.exitCode = static_cast<int>(code);
    } else {
      TerminateProcess(info.hProcess, 9);
      WaitForSingleObject(info.hProcess, 5000);
    }
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(out);
  result.out = ReadFileText(outPath);
  return result;
}

class WindowsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = Env("QERN_E2E_DIR");
    m_comBase = std::atoi(Env("QERN_E2E_COM_BASE").c_str());
    ASSERT_FALSE(m_dir.empty()) << "run through run_e2e.sh";
    ASSERT_GT(m_comBase, 0);
    {
      std::lock_guard<std::mutex> hold(g_seen.mutex);
      g_seen.data.clear();
      g_seen.states.clear();
    }
    m_log = m_dir + "\\commmgr-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".log";
    DeleteFileA(m_log.c_str());
    StartServer();
  }

  void StartServer() {
    m_server = std::make_unique<Child>(
        "\"" + Env("QERN_E2E_SERVER") + "\" --console --verbose --config \"" +
            m_dir + "\\commmgr.conf\" --log-file \"" + m_log + "\"",
        false);
    ASSERT_TRUE(m_server->started());
    ASSERT_TRUE(WaitUntil(
        [] {
          return WaitNamedPipeA(kPipePath, 50) ||
                 GetLastError() == ERROR_SEM_TIMEOUT;
        },
        15000))
        << ServerLog();
  }

  void TearDown() override {
    if (m_initialised) QERNMGR_Release();
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << ServerLog();
    m_server.reset();
    Simulator("insert");
  }

  std::string ServerLog() { return ReadFileText(m_log); }
  bool WaitForLog(const std::string& text, int timeoutMs) {
    return WaitUntil(
        [&] { return ServerLog().find(text) != std::string::npos; }, timeoutMs);
  }

  void Init() {
    ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Init((m_dir + "\\logs").c_str()));
    m_initialised = true;
  }

  std::string Com(int i) const { return "COM" + std::to_string(m_comBase + i); }

  // The simulator's control FIFO: "pullout", "insert".
  void Simulator(const std::string& command) {
    FILE* fifo = std::fopen((m_dir + "\\ctl").c_str(), "w");
    ASSERT_NE(nullptr, fifo);
    std::fprintf(fifo, "%s\n", command.c_str());
    std::fclose(fifo);
  }

  // The port number of a COM port once the server lists it, else -1.
  int32_t WaitForPort(const std::string& path, std::string* deviceName,
                      int32_t* use, int timeoutMs = 5000) {
    auto info = std::make_unique<QERN_PORT_INFO>();
    int32_t found = -1;
    WaitUntil(
        [&] {
          if (QERNMGR_EnumeratePortInfo(info.get()) != QERNMGR_SUCCESS)
            return false;
          for (int e = 0; e < info->lEntryCount && e < QERN_PORT_MAX_ENTRIES;
               ++e)
            for (int i = 0;
                 i < info->entries[e].lItemCount && i < QERN_PORT_MAX_ITEMS;
                 ++i)
              if (path == info->entries[e].items[i].szItemText) {
                found = info->entries[e].items[i].lValue1;
                if (deviceName) *deviceName = info->entries[e].szEntryText;
                if (use) *use = info->entries[e].items[i].lValue2;
                return true;
              }
          return false;
        },
        timeoutMs);
    return found;
  }

  // Opens the AT port, sends `command`, returns what came back once the
  // final "OK" (or "ERROR") arrived.
  std::string AtExchange(int32_t port, const std::string& command) {
    {
      std::lock_guard<std::mutex> hold(g_seen.mutex);
      g_seen.data.clear();
    }
    int32_t result = 0;
    const std::string line = command + "\r";
    EXPECT_EQ(QERNMGR_SUCCESS,
              QERNMGR_Write(port, line.data(),
                            static_cast<int32_t>(line.size()), 0, &result));
    WaitSeen(
        [] {
          return g_seen.data.find("OK\r\n") != std::string::npos ||
                 g_seen.data.find("ERROR\r\n") != std::string::npos;
        },
        5000);
    std::lock_guard<std::mutex> hold(g_seen.mutex);
    return g_seen.data;
  }

  std::string m_dir;
  std::string m_log;
  int m_comBase = 0;
  std::unique_ptr<Child> m_server;
  bool m_initialised = false;
};

TEST_F(WindowsServer, ListsTheDeviceAndAnswersAtOnItsComPort) {
  Init();
  std::string name;
  int32_t use = -1;
  const int32_t at = WaitForPort(Com(2), &name, &use);
  ASSERT_GE(at, 0);
  EXPECT_EQ(kDeviceName, name);
  EXPECT_EQ(0, use);
  auto info = std::make_unique<QERN_PORT_INFO>();
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_EnumeratePortInfo(info.get()));
  ASSERT_EQ(1, info->lEntryCount);
  ASSERT_EQ(4, info->entries[0].lItemCount);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Com(i), info->entries[0].items[i].szItemText);
  EXPECT_EQ(QERNMGR_PORT_FREE, QERNMGR_GetPortState(at));
  EXPECT_EQ(QERNMGR_PORT_NOT_FOUND, QERNMGR_GetPortState(200));

  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_RegisterCommDataReadCallback(OnData, at));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
  EXPECT_EQ(QERNMGR_PORT_UNAVAILABLE, QERNMGR_GetPortState(at));
  const std::string ati = AtExchange(at, "ATI");
  EXPECT_NE(std::string::npos, ati.find("Model: Sim Modem")) << ati;
  EXPECT_NE(std::string::npos, ati.find("IMEI:")) << ati;
  const std::string csq = AtExchange(at, "AT+CSQ");
  EXPECT_NE(std::string::npos, csq.find("+CSQ: ")) << csq;
  EXPECT_TRUE(WaitForLog("opened by pid ", 1000));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Close(at));
  EXPECT_EQ(QERNMGR_PORT_FREE, QERNMGR_GetPortState(at));
}

TEST_F(WindowsServer, SecondClientIsRefusedUntilTheFirstLetsGo) {
  Init();
  const int32_t at = WaitForPort(Com(2), nullptr, nullptr);
  ASSERT_GE(at, 0);
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
  Child other("\"" + Env("QERN_E2E_CLIENT") + "\"", true);
  ASSERT_TRUE(other.started());
  ASSERT_EQ(QERNMGR_SUCCESS, other.Ask("init " + m_dir + "\\logs2"));
  const std::string number = std::to_string(at);
  EXPECT_EQ(QERNMGR_PORT_UNAVAILABLE, other.Ask("state " + number));
  EXPECT_EQ(QERNMGR_ERR_FAILED, other.Ask("open " + number));
  EXPECT_TRUE(WaitForLog("refused: open by another client", 2000));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Close(at));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("open " + number));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("write " + number + " AT"));
  EXPECT_EQ(QERNMGR_SUCCESS, other.Ask("release"));
}

TEST_F(WindowsServer, PortHeldByAnotherProgramIsRefused) {
  Init();
  const int32_t at = WaitForPort(Com(2), nullptr, nullptr);
  ASSERT_GE(at, 0);
  // This test program is the other program: it has the COM port itself.
  const std::string device = "\\\\.\\" + Com(2);
  HANDLE held = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held) << GetLastError();
  // Windows opens a COM port for one program at a time; Wine's COM ports
  // (ttys) are not exclusive, so there the refusal cannot be shown.
  HANDLE second = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (second != INVALID_HANDLE_VALUE) {
    CloseHandle(second);
    CloseHandle(held);
    GTEST_SKIP() << "this system's COM ports are not exclusive (Wine)";
  }
  EXPECT_EQ(QERNMGR_ERR_FAILED, QERNMGR_Open(at));
  EXPECT_TRUE(
      WaitForLog("FAILED: " + Com(2) + " is held by another program", 2000));
  int32_t use = -1;
  WaitForPort(Com(2), nullptr, &use);
  EXPECT_EQ(2, use);  // held by another program, as ENUMERATE shows it
  CloseHandle(held);
  EXPECT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
}

TEST_F(WindowsServer, PullOutAndReinsertReachTheCallbacks) {
  Init();
  ASSERT_EQ(QERNMGR_SUCCESS,
            QERNMGR_RegisterDeviceStateProcessCallback(OnState));
  const int32_t at = WaitForPort(Com(2), nullptr, nullptr);
  ASSERT_GE(at, 0);
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
  Simulator("pullout");
  ASSERT_TRUE(WaitSeen(
      [] {
        return g_seen.states == std::vector<int32_t>{QERNMGR_DEV_STATE_PULLOUT};
      },
      5000));
  EXPECT_EQ(QERNMGR_PORT_NOT_FOUND, QERNMGR_GetPortState(at));
  int32_t result = 0;
  EXPECT_EQ(-1, QERNMGR_Write(at, "AT\r", 3, 0, &result));

  Simulator("insert");
  // The [[device]] list looks again when a client lists the ports; the
  // port that hung up comes back once it has been seen to go or after the
  // server's second of doubt, so a second insert notice may follow.
  EXPECT_EQ(at, WaitForPort(Com(2), nullptr, nullptr));
  EXPECT_TRUE(WaitSeen(
      [] {
        return g_seen.states.size() >= 2 &&
               g_seen.states[1] == QERNMGR_DEV_STATE_INSERT;
      },
      5000));
  {
    std::lock_guard<std::mutex> hold(g_seen.mutex);
    for (size_t i = 1; i < g_seen.states.size(); ++i)
      EXPECT_EQ(QERNMGR_DEV_STATE_INSERT, g_seen.states[i]) << i;
  }
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_RegisterCommDataReadCallback(OnData, at));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
  EXPECT_NE(std::string::npos, AtExchange(at, "ATI").find("OK"));
}

// The CLI is the Linux CLI built for Windows: the same commands give the
// same output against this server.
TEST_F(WindowsServer, CliListsStatesSendsAndProbes) {
  const std::string cli =
      "\"" + Env("QERN_E2E_CLI") + "\" --log-dir \"" + m_dir + "\\logs\" ";
  const std::string out = m_dir + "\\cli.out";
  RunResult list = RunProgram(cli + "list", out, 20000);
  EXPECT_EQ(0, list.exitCode) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("DEVICE")) << list.out;
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(std::string::npos, list.out.find(Com(i) + "  free")) << list.out;

  RunResult state = RunProgram(cli + "state 2", out, 20000);
  EXPECT_EQ(0, state.exitCode) << state.out;
  EXPECT_NE(std::string::npos, state.out.find("free")) << state.out;

  RunResult send = RunProgram(cli + "send 2 ATI AT+CSQ", out, 20000);
  EXPECT_EQ(0, send.exitCode) << send.out;
  EXPECT_NE(std::string::npos, send.out.find("Model: Sim Modem")) << send.out;
  EXPECT_NE(std::string::npos, send.out.find("+CSQ: ")) << send.out;

  // The simulator's AT interfaces are if02 and if03.
  RunResult probe = RunProgram(cli + "probe", out, 30000);
  EXPECT_EQ(0, probe.exitCode) << probe.out;
  EXPECT_NE(std::string::npos, probe.out.find(Com(0) + "  no answer"))
      << probe.out;
  EXPECT_EQ(std::string::npos, probe.out.find(Com(2) + "  no answer"))
      << probe.out;

  RunResult json = RunProgram(cli + "--json list", out, 20000);
  EXPECT_EQ(0, json.exitCode) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"" + Com(3) + "\"")) << json.out;
}

TEST_F(WindowsServer, CliMonitorShowsPullOutAndInsert) {
  RunResult monitor;
  // The monitor runs until it is ended: here after 5 s.
  std::thread watcher([&] {
    monitor = RunProgram("\"" + Env("QERN_E2E_CLI") + "\" --log-dir \"" +
                             m_dir + "\\logs\" monitor",
                         m_dir + "\\monitor.out", 5000);
  });
  Init();
  ASSERT_GE(WaitForPort(Com(2), nullptr, nullptr), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFileText(m_dir + "\\monitor.out").find("monitoring") !=
               std::string::npos;
      },
      4000));
  // With no port open, the [[device]] list sees the device go when a
  // client lists the ports.
  Simulator("pullout");
  EXPECT_TRUE(WaitUntil(
      [&] { return WaitForPort(Com(2), nullptr, nullptr, 0) < 0; }, 3000));
  Simulator("insert");
  EXPECT_GE(WaitForPort(Com(2), nullptr, nullptr), 0);
  watcher.join();
  EXPECT_NE(std::string::npos, monitor.out.find("device pulled out"))
      << monitor.out;
  EXPECT_NE(std::string::npos, monitor.out.find("device inserted"))
      << monitor.out;
  EXPECT_NE(std::string::npos,
            monitor.out.find(Com(2) + " (Sim Modem SIM0001)"))
      << monitor.out;
}

// The pipe's first instance is made as the first of its name: a second
// server (or a program that squats on the name) cannot serve it too.
TEST_F(WindowsServer, SecondServerCannotTakeThePipe) {
  const std::string log = m_dir + "\\second.log";
  RunResult second =
      RunProgram("\"" + Env("QERN_E2E_SERVER") + "\" --console --config \"" +
                     m_dir + "\\commmgr.conf\" --log-file \"" + log + "\"",
                 m_dir + "\\second.out", 20000);
  EXPECT_EQ(1, second.exitCode) << second.out;
  EXPECT_NE(
      std::string::npos,
      ReadFileText(log).find("the name is taken (another server running?)"))
      << ReadFileText(log);
  // The first one still serves.
  Init();
  EXPECT_GE(WaitForPort(Com(2), nullptr, nullptr), 0);
}

TEST_F(WindowsServer, ClientKilledMidWriteFreesItsPorts) {
  Init();
  const int32_t at = WaitForPort(Com(3), nullptr, nullptr);
  ASSERT_GE(at, 0);
  const std::string number = std::to_string(at);
  {
    Child other("\"" + Env("QERN_E2E_CLIENT") + "\"", true);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(QERNMGR_SUCCESS, other.Ask("init " + m_dir + "\\logs2"));
    ASSERT_EQ(QERNMGR_SUCCESS, other.Ask("open " + number));
    other.Tell("writeloop " + number);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(QERNMGR_PORT_UNAVAILABLE, QERNMGR_GetPortState(at));
    other.Kill();
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return QERNMGR_GetPortState(at) == QERNMGR_PORT_FREE; }, 5000));
  EXPECT_TRUE(WaitForLog("closed: its client went away", 2000));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_RegisterCommDataReadCallback(OnData, at));
  ASSERT_EQ(QERNMGR_SUCCESS, QERNMGR_Open(at));
  EXPECT_NE(std::string::npos, AtExchange(at, "AT").find("OK"));
}

// The settings decide who may use the modems: a file that everybody may
// change is not read, and the server does not start.
TEST(WindowsServerSettings, FileEverybodyMayChangeIsRefused) {
  const std::string dir = Env("QERN_E2E_DIR");
  ASSERT_FALSE(dir.empty()) << "run through run_e2e.sh";
  const std::string config = dir + "\\open.conf";
  const std::string log = dir + "\\open.log";
  ASSERT_TRUE(
      CopyFileA((dir + "\\commmgr.conf").c_str(), config.c_str(), FALSE));
  PACL everybody = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(descriptor, &present, &everybody, &defaulted);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            SetNamedSecurityInfoA(const_cast<char*>(config.c_str()),
                                  SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, everybody, nullptr));
  LocalFree(descriptor);
  RunResult run =
      RunProgram("\"" + Env("QERN_E2E_SERVER") + "\" --console --config \"" +
                     config + "\" --log-file \"" + log + "\"",
                 dir + "\\open.out", 20000);
  EXPECT_EQ(1, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos,
            ReadFileText(log).find("may be changed by S-1-1-0"))
      << ReadFileText(log);
}

// A faulty Linux key below the Windows ones and comments: the server does
// not start and its log names the file's own line.
TEST(WindowsServerSettings, BadLinuxKeyNamesItsLine) {
  const std::string dir = Env("QERN_E2E_DIR");
  ASSERT_FALSE(dir.empty()) << "run through run_e2e.sh";
  const std::string config = dir + "\\badline.conf";
  const std::string log = dir + "\\badline.log";
  {
    std::ofstream file(config, std::ios::binary);
    file << "# bench settings\nsetupapi = false\n\n# the line rate\n"
            "baud = 12345\n[[device]]\nname = \"A\"\nports = [\"COM1\"]\n";
  }
  RunResult run =
      RunProgram("\"" + Env("QERN_E2E_SERVER") + "\" --console --config \"" +
                     config + "\" --log-file \"" + log + "\"",
                 dir + "\\badline.out", 20000);
  EXPECT_EQ(1, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos,
            ReadFileText(log).find(config + ":5: baud: unsupported baud rate"))
      << ReadFileText(log);
}

}  // namespace
