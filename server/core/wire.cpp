/*
 * Builds outgoing frames and judges incoming ones. EncodeFrame fills a header, stamps it with the
 * frame clock and appends the payload; CheckClientMessage goes the other way, decoding the header
 * and returning the first rule the message breaks, which FrameFaultText puts into words. No state
 * is kept between calls.
 */
#include "wire.h"

#include <cmath>
#include <cstring>

namespace commmgr {
namespace {

bool InRange(int32_t value, int32_t low, int32_t high) {
  return value >= low && value <= high;
}

}  // namespace

std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const void* payload, size_t length) {
  FrameHeader header;
  header.lPort = port;
  header.lCommandType = command;
  header.lDataType = dataType;
  header.lSize = static_cast<int32_t>(length);
  header.dTimeStamp = GetFrameClock();
  // Sized once for both parts, which are then written in place: 5 payload bytes make a 37-byte
  // frame.
  std::string frame(FRAME_HEADER_SIZE + length, '\0');
  WriteHeader(header, &frame[0]);
  if (length > 0) memcpy(&frame[FRAME_HEADER_SIZE], payload, length);
  return frame;
}

const char* FrameFaultText(FrameFault fault) {
  switch (fault) {
    case FrameFault::kNone:
      return "good frame";
    case FrameFault::kShortMessage:
      return "message shorter than a frame header";
    case FrameFault::kOversizeMessage:
      return "message larger than 10240 bytes";
    case FrameFault::kBadCommand:
      return "unknown command type";
    case FrameFault::kBadDataType:
      return "unknown data type";
    case FrameFault::kBadSize:
      return "payload size does not match the message";
    case FrameFault::kBadMilliseconds:
      return "negative time-out";
    // Not a fault but the end of the list; it shares the text for values outside the enum.
    case FrameFault::kCount:
      break;
  }
  return "bad frame";
}

std::string FailedAnswer(const std::string& why) {
  return std::string(QERN_ANSWER_FAILED) + ": " + why;
}

FrameFault CheckClientMessage(const char* message, size_t length,
                              FrameHeader* header) {
  if (length > static_cast<size_t>(FRAME_BUFFER_SIZE))
    return FrameFault::kOversizeMessage;
  // Must come before ReadHeader, which reads a full header from the message.
  if (length < static_cast<size_t>(FRAME_HEADER_SIZE))
    return FrameFault::kShortMessage;
  ReadHeader(message, *header);
  // Any port number is a frame: one the daemon does not serve is answered
  // as an unknown port.
  if (!InRange(header->lCommandType, COMMAND_TYPE_PORT_DATA,
               COMMAND_TYPE_SEND_RESULT))
    return FrameFault::kBadCommand;
  if (!InRange(header->lDataType, DATA_TYPE_DEFAULT, DATA_TYPE_CONTROL))
    return FrameFault::kBadDataType;
  // A 42-byte message must state a size of 10. The test for less than 1 comes first, so a negative
  // size is never cast to a huge unsigned one, and a bare header is refused.
  if (header->lSize < 1 ||
      static_cast<size_t>(header->lSize) != length - FRAME_HEADER_SIZE)
    return FrameFault::kBadSize;
  if (header->lMilliseconds < 0) return FrameFault::kBadMilliseconds;
  return FrameFault::kNone;
}

// NaN needs its own test, as it compares false with everything; a stamp equal to `now` passes.
bool TimestampOffClock(double stamp, double now) {
  return std::isnan(stamp) || stamp < 0.0 || stamp > now;
}

}  // namespace commmgr
