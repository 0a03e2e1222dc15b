#include "round_trips.h"

#include <cstring>
#include <string>

#include "QERNSMgr.h"
#include "inbound.h"
#include "protocol/data_node.h"
#include "scripted_peer.h"

namespace qern_bench {

namespace {

// Write returns success also when no result came within its 1 s wait.
constexpr double kWriteNoResultMs = 900.0;
// The write's time-out field as the library sends it for lMilliseconds 0.
constexpr int32_t kWriteTimeoutFieldMs = 3000;
const char kWriteData[] = "AT+CSQ\r";

// The plain client's round trip: one request frame, one answer.
bool PlainRoundTrip(PlainClient* pClient, const std::string& request,
                    int32_t lAnswerType, const char* szAnswer) {
  std::string answer;
  if (!pClient->Send(request) || !pClient->Receive(&answer)) return false;
  std::vector<qern_test::ReceivedFrame> frames =
      qern_test::DecodeFrames(answer);
  return !frames.empty() && frames[0].header.lCommandType == lAnswerType &&
         frames[0].payload == szAnswer;
}

}  // namespace

bool LibraryGetPortState() {
  return QERNMGR_GetPortState(kBenchPort) == QERNMGR_PORT_FREE;
}

bool LibraryWrite() {
  int32_t lSendResult = 0;
  const Clock::time_point start = Clock::now();
  const int32_t lResult = QERNMGR_Write(
      kBenchPort, kWriteData, static_cast<int32_t>(std::strlen(kWriteData)), 0,
      &lSendResult);
  return lResult == QERNMGR_SUCCESS && MsSince(start) < kWriteNoResultMs;
}

bool PlainGetPortState(PlainClient* pClient) {
  return PlainRoundTrip(
      pClient,
      qern_test::BuildFrame(kBenchPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                            "GETPORTSTATE"),
      COMMAND_TYPE_CONTROL, "PORTFREE");
}

bool PlainWrite(PlainClient* pClient) {
  return PlainRoundTrip(
      pClient,
      qern_test::BuildFrame(kBenchPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT,
                            kWriteData, GetFrameClock(), kWriteTimeoutFieldMs),
      COMMAND_TYPE_SEND_RESULT, "SUCCEED");
}

}  // namespace qern_bench
