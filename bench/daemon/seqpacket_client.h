// What both daemon benchmarks need of a client: the daemon's socket, one
// message at a time, and the frame fields they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qern_bench {

constexpr int32_t kPortData = 20160;
constexpr int32_t kControl = 20162;
constexpr int32_t kDataAt = 20151;
constexpr int32_t kDataControl = 20153;
constexpr const char kPipeName[] = "TALVEN VESK QERNSMGR_COMMMGR PIPE NAME";

// Monotonic milliseconds.
double NowMs();

// A connected SOCK_SEQPACKET socket to `path`, -1 when refused.
int Connect(const std::string& path);

// The next message, "" on time-out or close.
std::string Receive(int fd, int timeoutMs);

// The int32 at byte `at` of a message, 0 past its end.
int32_t Int32At(const std::string& message, size_t at);

}  // namespace qern_bench
