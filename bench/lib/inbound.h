// Inbound port data: numbered 64-byte port-data frames, one per message,
// sent to a reader as fast as it takes them, and the count of what arrived
// within a time window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "line_log.h"
#include "plain_client.h"
#include "scripted_peer.h"

namespace qern_bench {

constexpr int32_t kBenchPort = 7;
constexpr size_t kInboundPayloadBytes = 64;

// llCount messages, each one port-data frame for kBenchPort whose payload
// starts with its number 0..llCount-1.
std::vector<std::string> MakeInboundMessages(int64_t llCount);

// The number at the head of such a payload, or -1.
int64_t SequenceOf(const char* pData, size_t lLen);

// Counts the frames that arrive, fed by one receiving thread at a time and
// read by another.
class InboundTally {
 public:
  void Start(Clock::time_point start);  // resets the counts
  void Count(int64_t llSequence);
  // Frames arriving from now on are counted in the total only.
  void CloseWindow() { m_bWindowOpen.store(false); }

  int64_t WindowFrames() const { return m_llWindowFrames.load(); }
  // From Start to the last frame counted in the window.
  double WindowSeconds() const;
  int64_t TotalFrames() const { return m_llTotalFrames.load(); }
  // Frames whose number was not the one after the previous frame's.
  int64_t OutOfOrder() const { return m_llOutOfOrder.load(); }

 private:
  Clock::time_point m_start;
  std::atomic<bool> m_bWindowOpen{false};
  std::atomic<int64_t> m_llWindowFrames{0};
  std::atomic<int64_t> m_llLastNs{0};
  std::atomic<int64_t> m_llTotalFrames{0};
  std::atomic<int64_t> m_llOutOfOrder{0};
  std::atomic<int64_t> m_llExpected{0};
};

struct InboundResult {
  int64_t llFrames = 0;  // arrived within the window
  double dSeconds = 0;
  int64_t llSent = 0;  // sent in all (some may still be on their way)
  double Rate() const { return dSeconds > 0 ? llFrames / dSeconds : 0; }
};

// Sends `messages` through pSender on a thread of its own until the reader
// has taken them all or dMaxSeconds have passed; returns with the sender
// stopped. pTally is the reader's.
InboundResult RunInboundWindow(qern_test::PeerClient* pSender,
                               const std::vector<std::string>& messages,
                               InboundTally* pTally, double dMaxSeconds);

// Sends `messages` through pSender at a paced rate, dPayloadBytesPerSecond
// bytes of payload per second (as a modem's data arrives), then waits up to
// dDrainSeconds until the reader has counted every frame sent.
InboundResult RunPacedWindow(qern_test::PeerClient* pSender,
                             const std::vector<std::string>& messages,
                             double dPayloadBytesPerSecond,
                             InboundTally* pTally, double dDrainSeconds);

// The plain reader: reads messages until the connection ends; each
// port-data frame is copied out, counted into pTally and followed by the
// log lines of `shape` in pLog (null: no log lines).
void RunPlainReader(PlainClient* pClient, InboundTally* pTally, LineLog* pLog,
                    LogShape shape);

}  // namespace qern_bench
