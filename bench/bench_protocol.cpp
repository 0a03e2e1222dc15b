// Cost of the receive path's pure parts: splitting a message into frames
// and making the log text of received data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/log_text.h"
#include "protocol/data_node.h"

namespace {

// The message is lFrames * (FRAME_HEADER_SIZE + lPayload) bytes long, with frames lying back to
// back and nothing between them.
std::string MakeMessage(int lFrames, int lPayload) {
  std::string message;
  for (int i = 0; i < lFrames; ++i) {
    S_DATA_NODE node;
    // Ports cycle through 0 to 7, so a message of 40 frames carries 5 for each port.
    node.lPort = i % 8;
    node.lCommandType = COMMAND_TYPE_PORT_DATA;
    node.lDataType = DATA_TYPE_AT;
    node.lSize = lPayload;
    node.dTimeStamp = GetFrameClock() - 1000.0;
    char header[FRAME_HEADER_SIZE];
    WriteHeader(node, header);
    message.append(header, FRAME_HEADER_SIZE);
    message.append(static_cast<size_t>(lPayload), 'x');
  }
  return message;
}

// The log is closed here, so this measures parsing, not file writes.
void BM_ParseData(benchmark::State& state) {
  // The first argument is the number of frames and the second the payload bytes in each, so {40,
  // 200} is one message of 40 small frames.
  const std::string message = MakeMessage(static_cast<int>(state.range(0)),
                                          static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<S_DATA_NODE*> frames;
    CQERNSMgrDataQueue::ParseData(message.data(),
                                  static_cast<int32_t>(message.size()), frames);
    // The nodes are released inside the timed loop, so their release is part of the figure and
    // memory does not grow with the iterations.
    for (S_DATA_NODE* pNode : frames) ReleaseDataNode(pNode);
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ParseData)->Args({1, 16})->Args({1, 10208})->Args({40, 200});

void BM_MakeLogText(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  // Copies the 15 characters without the closing zero. They start at the middle, so the data must
  // be at least 30 bytes long; with 64 they fill bytes 32 to 46.
  std::memcpy(&data[data.size() / 2], "AT+CPIN=\"1234\"\r", 15);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        MakeLogText(data.data(), static_cast<int32_t>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MakeLogText)->Arg(64)->Arg(10240);

}  // namespace
