/*
 * Turns frame headers into bytes and back, builds outgoing frames and judges incoming messages.
 * Numbers are little-endian at fixed offsets, built byte by byte, so neither the host's byte order
 * nor struct padding matters. CheckClientMessage tests the length before it decodes the header and
 * then checks the fields in turn, reporting the first fault found. Nothing here keeps state
 * between calls.
 */
#include "wire.h"

#include <sys/time.h>

#include <cmath>
#include <cstring>

namespace commmgr {
namespace {

// Lowest byte first: 258 becomes 02 01 00 00. The shifts work on the unsigned copy, so negative
// values keep their bit pattern.
void PutInt32(char* out, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(bits >> (8 * i));
}

// The cast to unsigned char matters: where char is signed, a byte of 0xFF would otherwise extend
// to 0xFFFFFFFF and overwrite the higher bytes.
int32_t GetInt32(const char* in) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

// memcpy takes the bits of the double without breaking the aliasing rules; they then go out like
// an integer.
void PutDouble(char* out, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(bits >> (8 * i));
}

double GetDouble(const char* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

bool InRange(int32_t value, int32_t low, int32_t high) {
  return value >= low && value <= high;
}

}  // namespace

// Wall-clock time in whole milliseconds since the epoch: 12 s and 345678 us give 12345.0. It can
// jump when the system clock is set.
double FrameClock() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) * 1000.0 +
         static_cast<double>(now.tv_usec / 1000);
}

// The double at 16 takes eight bytes, so the next field starts at 24 and the header ends at 32.
// `out32` must have room for all of them.
void WriteFrameHeader(const FrameHeader& header, char* out32) {
  PutInt32(out32 + 0, header.lPort);
  PutInt32(out32 + 4, header.lCommandType);
  PutInt32(out32 + 8, header.lDataType);
  PutInt32(out32 + 12, header.lSize);
  PutDouble(out32 + 16, header.dTimeStamp);
  PutInt32(out32 + 24, header.lMilliseconds);
  PutInt32(out32 + 28, header.lReserved);
}

// Checks nothing: the caller must have made sure that 32 bytes are there.
FrameHeader ReadFrameHeader(const char* in32) {
  FrameHeader header;
  header.lPort = GetInt32(in32 + 0);
  header.lCommandType = GetInt32(in32 + 4);
  header.lDataType = GetInt32(in32 + 8);
  header.lSize = GetInt32(in32 + 12);
  header.dTimeStamp = GetDouble(in32 + 16);
  header.lMilliseconds = GetInt32(in32 + 24);
  header.lReserved = GetInt32(in32 + 28);
  return header;
}

// `payload` may be null only when `length` is 0.
std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const void* payload, size_t length) {
  FrameHeader header;
  header.lPort = port;
  header.lCommandType = command;
  header.lDataType = dataType;
  // Counts the payload alone: 5 bytes of payload give lSize 5 in a frame of header size plus 5.
  header.lSize = static_cast<int32_t>(length);
  header.dTimeStamp = FrameClock();
  std::string frame(FRAME_HEADER_SIZE + length, '\0');
  WriteFrameHeader(header, &frame[0]);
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
    case FrameFault::kBadPort:
      return "port outside 0..255";
    case FrameFault::kBadCommand:
      return "unknown command type";
    case FrameFault::kBadDataType:
      return "unknown data type";
    case FrameFault::kBadSize:
      return "payload size does not match the message";
    case FrameFault::kBadMilliseconds:
      return "negative time-out";
    // kCount is the number of faults, not a fault, so it shares the fallback text with values
    // outside the enum.
    case FrameFault::kCount:
      break;
  }
  return "bad frame";
}

// `header` is filled only once the length has passed; after kOversizeMessage or kShortMessage it
// still holds what the caller put there.
FrameFault CheckClientMessage(const char* message, size_t length,
                              FrameHeader* header) {
  if (length > static_cast<size_t>(FRAME_BUFFER_SIZE))
    return FrameFault::kOversizeMessage;
  if (length < static_cast<size_t>(FRAME_HEADER_SIZE))
    return FrameFault::kShortMessage;
  *header = ReadFrameHeader(message);
  if (!InRange(header->lPort, 0, FRAME_MAX_PORT)) return FrameFault::kBadPort;
  if (!InRange(header->lCommandType, COMMAND_TYPE_PORT_DATA,
               COMMAND_TYPE_SEND_RESULT))
    return FrameFault::kBadCommand;
  if (!InRange(header->lDataType, DATA_TYPE_DEFAULT, DATA_TYPE_CONTROL))
    return FrameFault::kBadDataType;
  // A value below 1 is caught before the cast, which would turn a negative size into a huge one.
  // The subtraction cannot wrap because short messages have already left. A header without payload
  // is refused.
  if (header->lSize < 1 ||
      static_cast<size_t>(header->lSize) != length - FRAME_HEADER_SIZE)
    return FrameFault::kBadSize;
  if (header->lMilliseconds < 0) return FrameFault::kBadMilliseconds;
  return FrameFault::kNone;
}

// NaN needs its own test, since both comparisons are false for it. A stamp equal to `now` passes:
// with now at 1000, 1000 is fine and 1001 is off.
bool TimestampOffClock(double stamp, double now) {
  return std::isnan(stamp) || stamp < 0.0 || stamp > now;
}

}  // namespace commmgr
