// The 32-byte frame header and the splitting of a message into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum : int32_t {
  COMMAND_TYPE_PORT_DATA = 20160,
  COMMAND_TYPE_PORT_DATA_2 = 20161,
  COMMAND_TYPE_CONTROL = 20162,
  COMMAND_TYPE_SEND_RESULT = 20163,
};

enum : int32_t {
  DATA_TYPE_DEFAULT = 20150,
  DATA_TYPE_AT = 20151,
  DATA_TYPE_RESERVED = 20152,
  DATA_TYPE_CONTROL = 20153,
};

constexpr int32_t FRAME_HEADER_SIZE = 32;
// Largest frame sent and largest message read.
constexpr int32_t FRAME_BUFFER_SIZE = 10240;
// Largest lSize accepted on receive.
constexpr int32_t FRAME_MAX_RECV_SIZE = 10277;
constexpr int32_t FRAME_MAX_PORT = 255;

// First 32 bytes are the wire header, byte for byte (little-endian host).
struct S_DATA_NODE {
  int32_t lPort = 0;
  int32_t lCommandType = COMMAND_TYPE_PORT_DATA;
  int32_t lDataType = DATA_TYPE_DEFAULT;
  int32_t lSize = 0;
  double dTimeStamp = 0.0;
  int32_t lMilliseconds = 0;
  int32_t lReserved = 0;
  // Received record: its own copy, lSize bytes plus one zero byte.
  // Sender's record: the sender's bytes, never released through the record.
  char* pPayload = nullptr;
};

// Releases a received record together with its payload copy (null is fine).
void ReleaseDataNode(S_DATA_NODE* pNode);

// The one owner of a received record: releases it with ReleaseDataNode.
struct SDataNodeRelease {
  void operator()(S_DATA_NODE* pNode) const { ReleaseDataNode(pNode); }
};
using DataNodePtr = std::unique_ptr<S_DATA_NODE, SDataNodeRelease>;

// The record carries a payload and it is exactly szText (a received payload
// ends in a zero byte).
bool PayloadIs(const S_DATA_NODE* pNode, const char* szText);

// Wall clock: seconds since 1970 (64-bit, so 2038 does not wrap) and the
// microseconds within that second, a multiple of 1000.
void GetTimeOfDay(int64_t* plSeconds, int32_t* plMicroseconds);

// seconds * 1000.0 + microseconds / 1000 (integer division) as a double.
double GetFrameClock();

// Header <-> wire bytes.
void WriteHeader(const S_DATA_NODE& node, char* pOut32);
void ReadHeader(const char* pIn32, S_DATA_NODE& node);

// 20000 when the header is acceptable, 20012 when not (one log line per
// failed test).
int32_t IsDataNote(const S_DATA_NODE* pNode);

class CQERNSMgrDataQueue {
 public:
  // Appends one new record per frame; the caller owns them whatever the
  // result. 20000, 20001, 20004, 20012.
  static int32_t ParseData(const char* pBytes, int32_t lLength,
                           std::vector<S_DATA_NODE*>& vecDataUnit);
};
