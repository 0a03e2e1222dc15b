/*
 * Builds numbered port-data frames, pushes them through a sender and measures how many reach a
 * reader and how fast. Each payload starts with its number, which SequenceOf reads back and
 * InboundTally compares with the one it expects. The two window functions call Start before the
 * first send, then poll the tally while the reader calls Count on another thread, so the reader
 * must be feeding the same tally. RunPlainReader is such a reader.
 */
#include "inbound.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/data_node.h"

namespace qern_bench {

namespace {
// Shared by the writer and the parser: 42 is written as "0000000042" and read back as 42. A number
// needing more digits would be read back cut short.
constexpr int kSequenceDigits = 10;
constexpr int kWindowPollMs = 5;
}  // namespace

std::vector<std::string> MakeInboundMessages(int64_t llCount) {
  std::vector<std::string> messages;
  messages.reserve(static_cast<size_t>(llCount));
  const double dStamp = GetFrameClock();
  for (int64_t i = 0; i < llCount; ++i) {
    char szHead[64];
    std::snprintf(szHead, sizeof szHead, "%0*lld +CSQ: 21,99 ", kSequenceDigits,
                  static_cast<long long>(i));
    std::string payload(szHead);
    // The head is 23 characters, so 41 'x' follow to make 64 bytes.
    payload.resize(kInboundPayloadBytes, 'x');
    messages.push_back(qern_test::BuildFrame(kBenchPort, COMMAND_TYPE_PORT_DATA,
                                             DATA_TYPE_AT, payload, dStamp));
  }
  return messages;
}

int64_t SequenceOf(const char* pData, size_t lLen) {
  // Checked first because the loop below reads a fixed number of bytes.
  if (pData == nullptr || lLen < static_cast<size_t>(kSequenceDigits)) {
    return -1;
  }
  int64_t llValue = 0;
  for (int i = 0; i < kSequenceDigits; ++i) {
    if (pData[i] < '0' || pData[i] > '9') return -1;
    llValue = llValue * 10 + (pData[i] - '0');
  }
  return llValue;
}

void InboundTally::Start(Clock::time_point start) {
  m_start = start;
  m_llWindowFrames.store(0);
  m_llLastNs.store(0);
  m_llTotalFrames.store(0);
  m_llOutOfOrder.store(0);
  m_llExpected.store(0);
  // Opened last, so a Count that finds the window newly open also sees the new m_start, which is
  // not atomic itself.
  m_bWindowOpen.store(true);
}

void InboundTally::Count(int64_t llSequence) {
  // The expectation follows what arrived: after 4, a 7 counts once as out of order and 8 is
  // expected next, so one gap is not counted again for the frames behind it.
  if (llSequence != m_llExpected.load()) m_llOutOfOrder.fetch_add(1);
  m_llExpected.store(llSequence + 1);
  if (m_bWindowOpen.load()) {
    // Stored before the frame is counted, so a poller that sees the last frame also finds its
    // time.
    m_llLastNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         Clock::now() - m_start)
                         .count());
    m_llWindowFrames.fetch_add(1);
  }
  m_llTotalFrames.fetch_add(1);
}

double InboundTally::WindowSeconds() const { return m_llLastNs.load() / 1e9; }

InboundResult RunInboundWindow(qern_test::PeerClient* pSender,
                               const std::vector<std::string>& messages,
                               InboundTally* pTally, double dMaxSeconds) {
  std::atomic<bool> bStop{false};
  std::atomic<int64_t> llSent{0};
  const Clock::time_point start = Clock::now();
  pTally->Start(start);
  std::thread sender([&] {
    for (const std::string& message : messages) {
      if (bStop.load() || !pSender->Send(message)) break;
      llSent.fetch_add(1);
    }
  });
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(dMaxSeconds));
  const int64_t llAll = static_cast<int64_t>(messages.size());
  // The coarse poll does not blur the result, as the duration comes from the last counted frame
  // and not from the end of this loop.
  while (pTally->WindowFrames() < llAll && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowPollMs));
  }
  pTally->CloseWindow();
  // Looked at between sends only, so join also waits for a Send in progress.
  bStop.store(true);
  sender.join();
  InboundResult result;
  result.llFrames = pTally->WindowFrames();
  result.dSeconds = pTally->WindowSeconds();
  result.llSent = llSent.load();
  return result;
}

InboundResult RunPacedWindow(qern_test::PeerClient* pSender,
                             const std::vector<std::string>& messages,
                             double dPayloadBytesPerSecond,
                             InboundTally* pTally, double dDrainSeconds) {
  const Clock::time_point start = Clock::now();
  pTally->Start(start);
  const double dFrameSeconds = kInboundPayloadBytes / dPayloadBytesPerSecond;
  InboundResult result;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Due times are taken from the start, not from the previous send, so late wake-ups do not add
    // up: at 6400 bytes per second a frame takes 0.01 s and frame 50 is due at 0.5 s.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(i * dFrameSeconds)));
    if (!pSender->Send(messages[i])) break;
    ++result.llSent;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(dDrainSeconds));
  // Compared with the frames really sent, so a send that failed early does not make this wait for
  // the rest.
  while (pTally->TotalFrames() < result.llSent && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowPollMs));
  }
  pTally->CloseWindow();
  result.llFrames = pTally->TotalFrames();
  // Covers the whole run including the drain, unlike RunInboundWindow, which ends at the last
  // counted frame.
  result.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

void RunPlainReader(PlainClient* pClient, InboundTally* pTally, LineLog* pLog,
                    LogShape shape) {
  std::string message;
  std::string payload;
  while (pClient->Receive(&message)) {
    size_t pos = 0;
    while (message.size() - pos >= static_cast<size_t>(FRAME_HEADER_SIZE)) {
      S_DATA_NODE header;
      ReadHeader(message.data() + pos, header);
      pos += FRAME_HEADER_SIZE;
      // A size beyond the bytes left ends this message, since the start of a next frame can no
      // longer be found.
      if (header.lSize < 0 ||
          static_cast<size_t>(header.lSize) > message.size() - pos) {
        break;
      }
      payload.assign(message, pos, static_cast<size_t>(header.lSize));
      pos += static_cast<size_t>(header.lSize);
      // pos is already past the payload, so other frame types are skipped whole.
      if (header.lCommandType != COMMAND_TYPE_PORT_DATA) continue;
      pTally->Count(SequenceOf(payload.data(), payload.size()));
      // Written on the receiving thread, so the cost of logging slows the reader itself.
      for (int32_t i = 0; pLog != nullptr && i < shape.lLinesPerFrame; ++i) {
        pLog->WriteLine(shape.lLineBytes);
      }
    }
  }
}

}  // namespace qern_bench
