// Frames on the client socket: the 32-byte little-endian header followed by
// the payload, one frame per socket message in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/data_node.h"

namespace commmgr {

// Largest payload of one frame: the whole message is at most 10240 bytes.
constexpr int32_t kMaxPayload = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

struct FrameHeader {
  int32_t lPort = 0;
  int32_t lCommandType = COMMAND_TYPE_PORT_DATA;
  int32_t lDataType = DATA_TYPE_DEFAULT;
  int32_t lSize = 0;
  double dTimeStamp = 0.0;
  int32_t lMilliseconds = 0;
  int32_t lReserved = 0;
};

// Milliseconds since 1970 as a whole number, the same clock the library
// stamps and checks its frames with.
double FrameClock();

// Header and payload as one message; dTimeStamp is the frame clock now.
// The payload must have 1..kMaxPayload bytes.
std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const void* payload, size_t length);
inline std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                               const std::string& text) {
  return EncodeFrame(port, command, dataType, text.data(), text.size());
}

void WriteFrameHeader(const FrameHeader& header, char* out32);
FrameHeader ReadFrameHeader(const char* in32);

// Why a client message is refused; kNone when it is a good frame.
enum class FrameFault {
  kNone,
  kShortMessage,     // fewer than 32 bytes
  kOversizeMessage,  // more than 10240 bytes
  kBadPort,          // outside 0..255
  kBadCommand,       // outside 20160..20163
  kBadDataType,      // outside 20150..20153
  kBadSize,          // lSize outside 1..10208 or not the message length - 32
  kBadMilliseconds,  // negative
  kCount
};
const char* FrameFaultText(FrameFault fault);

// Checks one received message as a whole frame. The header is filled
// whenever at least 32 bytes are there.
FrameFault CheckClientMessage(const char* message, size_t length,
                              FrameHeader* header);

// A time stamp the library would refuse coming from us: negative, not a
// number, or ahead of our clock.
bool TimestampOffClock(double stamp, double now);

}  // namespace commmgr
