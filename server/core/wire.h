// Frames on the client socket: the 32-byte little-endian header followed by
// the payload, one frame per socket message in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/data_node.h"
#include "protocol/wire_words.h"

namespace commmgr {

// Largest payload of one frame: the whole message is at most 10240 bytes.
constexpr int32_t kMaxPayload = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

// The library's own header record and codec (protocol/data_node.h) serve
// the daemon too: WriteHeader / ReadHeader for the 32 bytes, GetFrameClock
// for time stamps. The record's pPayload is never used here.
using FrameHeader = S_DATA_NODE;

// Header and payload as one message; dTimeStamp is the frame clock now.
// The payload must have 1..kMaxPayload bytes.
std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                        const void* payload, size_t length);
inline std::string EncodeFrame(int32_t port, int32_t command, int32_t dataType,
                               const std::string& text) {
  return EncodeFrame(port, command, dataType, text.data(), text.size());
}

// The answer that reports a failure: "FAILED: <why>".
std::string FailedAnswer(const std::string& why);

// Why a client message is refused; kNone when it is a good frame.
enum class FrameFault {
  kNone,
  kShortMessage,     // fewer than 32 bytes
  kOversizeMessage,  // more than 10240 bytes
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
