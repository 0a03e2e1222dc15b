// Figures of the Windows comm-manager under Wine, next to a plain Windows
// program doing the same work on the same COM ports in the same run: the
// AT round trip ("AT" -> "OK") and a full-speed stream to a port that
// swallows what it gets. Run by scripts/bench_win_server.sh, which starts
// the modem simulator, links its ptys as COM ports and starts the server.
//   qern_bench_win_server.exe AT_COM STREAM_COM LOGDIR [ROUND_TRIPS]
//   [STREAM_KIB]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QERNSMgr.h"

namespace {

using Clock = std::chrono::steady_clock;
// The library writes at most 1024 bytes at a time; the plain program
// writes the same blocks.
constexpr size_t kBlock = 1024;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

std::mutex g_lock;
std::condition_variable g_changed;
std::string g_data;

void QERNMGR_CALL OnData(const char* data, int32_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_data.append(data, static_cast<size_t>(length));
  g_changed.notify_all();
}

int32_t PortOf(const std::string& path) {
  auto info = std::make_unique<QERN_PORT_INFO>();
  if (QERNMGR_EnumeratePortInfo(info.get()) != QERNMGR_SUCCESS) return -1;
  for (int e = 0; e < info->lEntryCount && e < QERN_PORT_MAX_ENTRIES; ++e)
    for (int i = 0; i < info->entries[e].lItemCount && i < QERN_PORT_MAX_ITEMS;
         ++i)
      if (path == info->entries[e].items[i].szItemText)
        return info->entries[e].items[i].lValue1;
  return -1;
}

// Round trips through the library; the times in ms (empty on failure).
std::vector<double> LibraryRoundTrips(int32_t port, int count) {
  std::vector<double> times;
  if (QERNMGR_RegisterCommDataReadCallback(OnData, port) != QERNMGR_SUCCESS ||
      QERNMGR_Open(port) != QERNMGR_SUCCESS)
    return times;
  for (int i = 0; i < count; ++i) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_data.clear();
    }
    const auto start = Clock::now();
    int32_t result = 0;
    if (QERNMGR_Write(port, "AT\r", 3, 0, &result) != QERNMGR_SUCCESS) break;
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_changed.wait_for(hold, std::chrono::seconds(5), [] {
          return g_data.find("OK\r\n") != std::string::npos;
        }))
      break;
    times.push_back(MsSince(start));
  }
  QERNMGR_Close(port);
  return times;
}

// Seconds to write `bytes` through the library in full blocks.
double LibraryStream(int32_t port, size_t bytes) {
  if (QERNMGR_Open(port) != QERNMGR_SUCCESS) return -1;
  std::vector<char> block(kBlock, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    const size_t n = std::min(block.size(), bytes - sent);
    int32_t result = 0;
    if (QERNMGR_Write(port, block.data(), static_cast<int32_t>(n), 0,
                      &result) != QERNMGR_SUCCESS) {
      QERNMGR_Close(port);
      return -1;
    }
    sent += n;
  }
  const double seconds = MsSince(start) / 1000;
  QERNMGR_Close(port);
  return seconds;
}

// The plain program: the COM port opened directly, 8N1, reads that
// return what is there and a WaitCommEvent for the next byte.
HANDLE OpenPlain(const std::string& com) {
  HANDLE handle =
      CreateFileA(("\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(handle, &dcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
  SetCommState(handle, &dcb);
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
  SetCommTimeouts(handle, &timeouts);
  SetCommMask(handle, EV_RXCHAR);
  return handle;
}

std::vector<double> PlainRoundTrips(const std::string& com, int count) {
  std::vector<double> times;
  HANDLE handle = OpenPlain(com);
  if (handle == INVALID_HANDLE_VALUE) return times;
  char buffer[1024];
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    DWORD n = 0;
    if (!WriteFile(handle, "AT\r", 3, &n, nullptr)) break;
    std::string got;
    while (got.find("OK\r\n") == std::string::npos && MsSince(start) < 5000) {
      if (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        got.append(buffer, n);
        continue;
      }
      DWORD mask = 0;
      WaitCommEvent(handle, &mask, nullptr);
    }
    if (got.find("OK\r\n") == std::string::npos) break;
    times.push_back(MsSince(start));
  }
  CloseHandle(handle);
  return times;
}

double PlainStream(const std::string& com, size_t bytes) {
  HANDLE handle = OpenPlain(com);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  std::vector<char> block(kBlock, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(block.size(), bytes - sent));
    if (!WriteFile(handle, block.data(), want, &n, nullptr) || n == 0) {
      CloseHandle(handle);
      return -1;
    }
    sent += n;
  }
  const double seconds = MsSince(start) / 1000;
  CloseHandle(handle);
  return seconds;
}

void Row(const char* figure, double library, double plain, const char* unit) {
  std::printf("| %s | %.3f %s | %.3f %s | %.2f |\n", figure, library, unit,
              plain, unit, plain > 0 ? library / plain : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: qern_bench_win_server AT_COM STREAM_COM LOGDIR "
                 "[ROUND_TRIPS] [STREAM_KIB]\n");
    return 2;
  }
  const std::string atCom = argv[1];
  const std::string streamCom = argv[2];
  const int trips = argc > 4 ? std::atoi(argv[4]) : 200;
  const size_t bytes =
      (argc > 5 ? static_cast<size_t>(std::atoi(argv[5])) : 4096) * 1024;
  if (QERNMGR_Init(argv[3]) != QERNMGR_SUCCESS) return 1;
  const int32_t atPort = PortOf(atCom);
  const int32_t streamPort = PortOf(streamCom);
  if (atPort < 0 || streamPort < 0) {
    std::fprintf(stderr, "the server does not list %s and %s\n", atCom.c_str(),
                 streamCom.c_str());
    QERNMGR_Release();
    return 1;
  }
  // Interleaved, so both meet the same machine load.
  const std::vector<double> libTrips = LibraryRoundTrips(atPort, trips);
  const std::vector<double> plainTrips = PlainRoundTrips(atCom, trips);
  const double libStream = LibraryStream(streamPort, bytes);
  const double plainStream = PlainStream(streamCom, bytes);
  QERNMGR_Release();
  if (libTrips.size() != static_cast<size_t>(trips) ||
      plainTrips.size() != static_cast<size_t>(trips) || libStream <= 0 ||
      plainStream <= 0) {
    std::fprintf(stderr,
                 "a run failed: %zu/%zu round trips, streams %.3f/%.3f s\n",
                 libTrips.size(), plainTrips.size(), libStream, plainStream);
    return 1;
  }
  const double mib = static_cast<double>(bytes) / (1024 * 1024);
  std::printf("| figure | through the server | plain COM port | ratio |\n");
  std::printf("|---|---|---|---|\n");
  Row("AT round trip, median", Percentile(libTrips, 0.5),
      Percentile(plainTrips, 0.5), "ms");
  Row("AT round trip, 90th percentile", Percentile(libTrips, 0.9),
      Percentile(plainTrips, 0.9), "ms");
  Row("AT round trip, 99th percentile", Percentile(libTrips, 0.99),
      Percentile(plainTrips, 0.99), "ms");
  // Throughput: the ratio is the plain program's speed over ours turned
  // round, so that above 1 still means "slower than plain".
  std::printf(
      "| stream of %.0f MiB, throughput | %.2f MiB/s | %.2f MiB/s | %.2f |\n",
      mib, mib / libStream, mib / plainStream, libStream / plainStream);
  return 0;
}
