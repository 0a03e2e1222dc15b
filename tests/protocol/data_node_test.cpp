/*
 * Tests how 32-byte little-endian headers with their payloads become S_DATA_NODE records or are
 * refused, and how the millisecond frame clock is split and joined. A test fills a Header, which
 * EncodeHeader or Frame turns into wire bytes; Parsed feeds those to ParseData, while ToNode gives
 * the same fields to IsDataNote as a record. Outcomes are judged by return code, by the records
 * and, in many tests, by the exact log lines, so the wording and order of the log are fixed here
 * too. Where lines are compared, the LogReader is created before the call that logs them.
 */
#include "protocol/data_node.h"

#include <QERNSMgr.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "protocol/frame_clock.h"

using qern_test::LogReader;
using Lines = std::vector<std::string>;

namespace {

constexpr double kPast = 1300000000000.0;  // March 2011, in milliseconds

// The defaults pass the acceptance tests, so a test changes just the field it is about. The member
// order is also used by the braced Header{3, 20162, 20153, 1, kPast, 0, 0} further down; swapping
// two members would change that frame without an error.
struct Header {
  int32_t lPort = 3;
  int32_t lCommandType = COMMAND_TYPE_CONTROL;
  int32_t lDataType = DATA_TYPE_CONTROL;
  int32_t lSize = 5;
  double dTimeStamp = kPast;
  int32_t lMilliseconds = 0;
  int32_t lReserved = 0;
};

void PutLe32(std::string& out, int32_t value) {
  // Shifting the unsigned form is well defined for negative values too: -2 becomes 0xfffffffe and
  // goes out as fe ff ff ff.
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

// The 32 wire bytes, encoded field by field, little-endian.
std::string EncodeHeader(const Header& h) {
  std::string out;
  PutLe32(out, h.lPort);
  PutLe32(out, h.lCommandType);
  PutLe32(out, h.lDataType);
  PutLe32(out, h.lSize);
  uint64_t bits = 0;
  std::memcpy(&bits, &h.dTimeStamp, 8);
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((bits >> (8 * i)) & 0xff);
  PutLe32(out, h.lMilliseconds);
  PutLe32(out, h.lReserved);
  return out;
}

// Keeps header and payload consistent by overwriting lSize, so "HELLO" gives 32 + 5 = 37 bytes. A
// frame whose lSize disagrees with the bytes behind it has to be put together from EncodeHeader
// directly.
std::string Frame(const std::string& strPayload, Header h = Header()) {
  h.lSize = static_cast<int32_t>(strPayload.size());
  return EncodeHeader(h) + strPayload;
}

S_DATA_NODE ToNode(const Header& h) {
  S_DATA_NODE node;
  node.lPort = h.lPort;
  node.lCommandType = h.lCommandType;
  node.lDataType = h.lDataType;
  node.lSize = h.lSize;
  node.dTimeStamp = h.dTimeStamp;
  node.lMilliseconds = h.lMilliseconds;
  node.lReserved = h.lReserved;
  return node;
}

// Parses a message held in a heap block of exactly its size, so that any
// read beyond its end is caught by the address sanitizer.
class Parsed {
 public:
  explicit Parsed(const std::string& strMessage) {
    std::unique_ptr<char[]> pExact(new char[strMessage.size()]);
    std::memcpy(pExact.get(), strMessage.data(), strMessage.size());
    lResult = CQERNSMgrDataQueue::ParseData(
        pExact.get(), static_cast<int32_t>(strMessage.size()), nodes);
    // The records keep nothing of the message.
    std::memset(pExact.get(), 0x5a, strMessage.size());
  }
  // ParseData leaves the records to its caller, including those added before a bad frame, so they
  // are released whatever lResult says.
  ~Parsed() {
    for (S_DATA_NODE* pNode : nodes) ReleaseDataNode(pNode);
  }
  // Takes the length from lSize instead of stopping at a zero byte, so a payload of a, zero, b
  // comes back as three characters. The index is not checked here; callers compare nodes.size()
  // first.
  std::string Payload(size_t i) const {
    return std::string(nodes[i]->pPayload,
                       static_cast<size_t>(nodes[i]->lSize));
  }

  int32_t lResult = 0;
  std::vector<S_DATA_NODE*> nodes;
};

// Logged before a frame and again after it, so between two frames the same number appears twice.
// The trailing space is part of the line.
std::string LeftLine(int n) {
  return "INFO:CQERNSMgrDataQueue::ParseData, lLeft = " + std::to_string(n) +
         " ";
}
std::string TotalLine(int n) {
  return "INFO:CQERNSMgrDataQueue::ParseData, lSize = " + std::to_string(n) +
         " ";
}
std::string SizeLine(int n) {
  return "INFO:CQERNSMgrDataQueue::ParseData, pDataNode->lSize = " +
         std::to_string(n) + " ";
}
const char kMoreLine[] =
    "INFO:CQERNSMgrDataQueue::ParseData, moredatanodesinonepackages.";
// Both numbers concern the part that is cut: the bytes left against the 32 of a header or, once
// the header is read, the bytes behind it against lSize. A header with lSize 100 and 50 payload
// bytes gives 50 left, 100 needed.
std::string CutLine(int left, int needed) {
  return "INFO:CQERNSMgrDataQueue::ParseData, frame cut short: " +
         std::to_string(left) + " bytes left, " + std::to_string(needed) +
         " needed";
}
// The number tells which test refused the header: 1 port, 2 command type, 3 milliseconds, 4 data
// type, 6 size too large, 7 time stamp. Test 5, size below 1, has its own form in kFail5.
std::string FailLine(int test) {
  return "INFO:IsDataNote ParseData failed " + std::to_string(test);
}
// Test 5 prints the payload text and a line end of its own.
const Lines kFail5 = {"INFO:IsDataNote ParseData failed 5 ", ""};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// WriteHeader is compared with bytes that EncodeHeader built independently, and ReadHeader is run
// on those same bytes, so a mistake made alike in both directions cannot cancel out.
TEST(DataNode, InitialValuesAndWireLayout) {
  const S_DATA_NODE fresh;
  EXPECT_EQ(fresh.lPort, 0);
  EXPECT_EQ(fresh.lCommandType, 20160);
  EXPECT_EQ(fresh.lDataType, 20150);
  EXPECT_EQ(fresh.lSize, 0);
  EXPECT_EQ(fresh.dTimeStamp, 0.0);
  EXPECT_EQ(fresh.lMilliseconds, 0);
  EXPECT_EQ(fresh.lReserved, 0);
  EXPECT_EQ(fresh.pPayload, nullptr);

  Header h;
  h.lPort = 255;
  h.lCommandType = COMMAND_TYPE_SEND_RESULT;
  h.lDataType = DATA_TYPE_AT;
  h.lSize = 10277;
  h.dTimeStamp = 1299215167089.0;
  h.lMilliseconds = 3000;
  h.lReserved = -2;
  const std::string strWire = EncodeHeader(h);
  char out[32];
  WriteHeader(ToNode(h), out);
  EXPECT_EQ(std::string(out, 32), strWire);

  S_DATA_NODE back;
  char cPayload = 'p';
  // ReadHeader fills the header fields alone: a pointer already in the record must come out
  // unchanged.
  back.pPayload = &cPayload;
  ReadHeader(strWire.data(), back);
  EXPECT_EQ(back.lPort, 255);
  EXPECT_EQ(back.lCommandType, 20163);
  EXPECT_EQ(back.lDataType, 20151);
  EXPECT_EQ(back.lSize, 10277);
  EXPECT_EQ(back.dTimeStamp, 1299215167089.0);
  EXPECT_EQ(back.lMilliseconds, 3000);
  EXPECT_EQ(back.lReserved, -2);
  EXPECT_EQ(back.pPayload, &cPayload);
}

// Splits milliseconds into seconds and microseconds and joins them again. The split rounds down,
// which keeps the microseconds at 0 to 999000 even before 1970: -1 ms is second -1 plus 999000 us,
// and -1 * 1000 + 999 gives -1 back.
TEST(FrameClock, SplitsAnyMomentIncludingAfter2038) {
  const struct {
    int64_t llMs;
    int64_t llSeconds;
    int32_t lMicros;
    double dClock;
  } kCases[] = {
      {0, 0, 0, 0.0},
      {1234, 1, 234000, 1234.0},
      {1299215167089, 1299215167, 89000, 1299215167089.0},
      // 2038-01-19 03:14:08 UTC and later: beyond a 32-bit second count.
      {2147483648005, 2147483648, 5000, 2147483648005.0},
      {4102444800999, 4102444800, 999000, 4102444800999.0},
      {-1, -1, 999000, -1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.llMs);
    int64_t llSeconds = 0;
    int32_t lMicros = -1;
    SplitWallClock(c.llMs, &llSeconds, &lMicros);
    EXPECT_EQ(llSeconds, c.llSeconds);
    EXPECT_EQ(lMicros, c.lMicros);
    EXPECT_EQ(FrameClockFrom(llSeconds, lMicros), c.dClock);
  }
  // The part below a millisecond is dropped, not rounded: 10 * 1000 + 999 = 10999, where rounding
  // would give 11000.
  EXPECT_EQ(FrameClockFrom(10, 999999), 10999.0);
}

TEST(FrameClock, FollowsTheWallClock) {
  int64_t llSeconds = 0;
  int32_t lMicros = -1;
  const int64_t llBefore = static_cast<int64_t>(std::time(nullptr));
  GetTimeOfDay(&llSeconds, &lMicros);
  const double dClock = GetFrameClock();
  const int64_t llAfter = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(llSeconds, llBefore - 1);
  EXPECT_LE(llSeconds, llAfter + 1);
  EXPECT_GE(lMicros, 0);
  EXPECT_LE(lMicros, 999000);
  EXPECT_EQ(lMicros % 1000, 0);
  EXPECT_EQ(std::floor(dClock), dClock);
  EXPECT_GE(dClock, static_cast<double>(llBefore - 1) * 1000.0);
  // Two seconds here, not one: llAfter + 1 bounds the whole second, and up to 999 ms may come on
  // top.
  EXPECT_LE(dClock, static_cast<double>(llAfter + 2) * 1000.0);
}

// Takes each header through IsDataNote as a record and through ParseData as a message, and expects
// the same verdict. The cases sit on both sides of the limits: port 0 to 255, command 20160 to
// 20163, data type 20150 to 20153, size 1 to 10277, milliseconds from 0, time from 0 up to now.
TEST(IsDataNote, AcceptanceRanges) {
  LogReader reader;
  const double dNan = std::numeric_limits<double>::quiet_NaN();
  // An empty failures list stands for an accepted header. The changes are functions, so those that
  // need the clock read it just before the check, not when the table is built.
  const struct {
    const char* szName;
    std::function<void(Header&)> change;
    Lines failures;
  } kCases[] = {
      {"valid", [](Header&) {}, {}},
      {"port -1", [](Header& h) { h.lPort = -1; }, {FailLine(1)}},
      {"port 0", [](Header& h) { h.lPort = 0; }, {}},
      {"port 255", [](Header& h) { h.lPort = 255; }, {}},
      {"port 256", [](Header& h) { h.lPort = 256; }, {FailLine(1)}},
      {"command 20159",
       [](Header& h) { h.lCommandType = 20159; },
       {FailLine(2)}},
      {"command 20160", [](Header& h) { h.lCommandType = 20160; }, {}},
      {"command 20163", [](Header& h) { h.lCommandType = 20163; }, {}},
      {"command 20164",
       [](Header& h) { h.lCommandType = 20164; },
       {FailLine(2)}},
      {"ms -1", [](Header& h) { h.lMilliseconds = -1; }, {FailLine(3)}},
      {"ms 0", [](Header& h) { h.lMilliseconds = 0; }, {}},
      {"ms max", [](Header& h) { h.lMilliseconds = INT32_MAX; }, {}},
      {"data type 20149",
       [](Header& h) { h.lDataType = 20149; },
       {FailLine(4)}},
      {"data type 20150", [](Header& h) { h.lDataType = 20150; }, {}},
      {"data type 20152", [](Header& h) { h.lDataType = 20152; }, {}},
      {"data type 20153", [](Header& h) { h.lDataType = 20153; }, {}},
      {"data type 20154",
       [](Header& h) { h.lDataType = 20154; },
       {FailLine(4)}},
      {"size 0", [](Header& h) { h.lSize = 0; }, kFail5},
      {"size -1", [](Header& h) { h.lSize = -1; }, kFail5},
      {"size 1", [](Header& h) { h.lSize = 1; }, {}},
      {"size 10277", [](Header& h) { h.lSize = 10277; }, {}},
      {"size 10278", [](Header& h) { h.lSize = 10278; }, {FailLine(6)}},
      {"time -1.0", [](Header& h) { h.dTimeStamp = -1.0; }, {FailLine(7)}},
      {"time 0.0", [](Header& h) { h.dTimeStamp = 0.0; }, {}},
      {"time now", [](Header& h) { h.dTimeStamp = GetFrameClock(); }, {}},
      {"time NaN", [=](Header& h) { h.dTimeStamp = dNan; }, {}},
      {"time a minute ahead",
       [](Header& h) { h.dTimeStamp = GetFrameClock() + 60000.0; },
       {FailLine(7)}},
      {"reserved -1", [](Header& h) { h.lReserved = -1; }, {}},
      {"reserved min", [](Header& h) { h.lReserved = INT32_MIN; }, {}},
      {"port, command and time",
       [](Header& h) {
         h.lPort = -1;
         h.lCommandType = 20164;
         h.dTimeStamp = -1.0;
       },
       {FailLine(1), FailLine(2), FailLine(7)}},
      {"tests 1 to 5 all fail, time still tested",
       [](Header& h) {
         h.lPort = 1000;
         h.lCommandType = 0;
         h.lMilliseconds = -5;
         h.lDataType = 0;
         // Too small and too large exclude each other, so test 6 adds no line; the default time
         // stamp passes test 7.
         h.lSize = 0;
       },
       Concat({{FailLine(1), FailLine(2), FailLine(3), FailLine(4)}, kFail5})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    Header h;
    c.change(h);
    const S_DATA_NODE node = ToNode(h);
    const int32_t lExpected =
        c.failures.empty() ? QERNMGR_SUCCESS : QERNMGR_ERR_BAD_FRAME;
    EXPECT_EQ(IsDataNote(&node), lExpected);
    EXPECT_EQ(reader.NewLines(), c.failures);

    // The same header as a message, its payload as long as it says.
    const size_t nPayload =
        (h.lSize > 0 && h.lSize <= 10277) ? static_cast<size_t>(h.lSize) : 0;
    const Parsed parsed(EncodeHeader(h) + std::string(nPayload, 'd'));
    EXPECT_EQ(parsed.lResult, lExpected);
    EXPECT_EQ(parsed.nodes.size(), c.failures.empty() ? 1u : 0u);
    // Discards what ParseData logged, so that the next case compares IsDataNote's lines alone.
    reader.NewLines();
  }
}

TEST(IsDataNote, OneMillisecondAheadFails) {
  // Only a try whose clock did not move in between tells anything.
  int lDecided = 0;
  for (int attempt = 0; attempt < 1000 && lDecided < 3; ++attempt) {
    S_DATA_NODE node = ToNode(Header());
    const double dBefore = GetFrameClock();
    node.dTimeStamp = dBefore + 1.0;
    const int32_t lResult = IsDataNote(&node);
    // If the clock has advanced, the stamp may no longer have been in the future when it was
    // checked, and either result would be right.
    if (GetFrameClock() != dBefore) continue;
    EXPECT_EQ(lResult, QERNMGR_ERR_BAD_FRAME);
    ++lDecided;
  }
  EXPECT_GT(lDecided, 0);
}

// A payload attached to a record of size 0 is printed with the failure, but the PIN after AT+CPIN=
// appears as ###. The empty second line comes from the line end that test 5 prints itself.
TEST(IsDataNote, SizeFailureShowsAttachedPayloadMasked) {
  LogReader reader;
  S_DATA_NODE node = ToNode(Header());
  node.lSize = 0;
  char szText[] = "AT+CPIN=\"1234\"";
  node.pPayload = szText;
  EXPECT_EQ(IsDataNote(&node), QERNMGR_ERR_BAD_FRAME);
  EXPECT_EQ(reader.NewLines(),
            (Lines{"INFO:IsDataNote ParseData failed 5 AT+CPIN=###", ""}));
  EXPECT_EQ(IsDataNote(nullptr), QERNMGR_ERR_BAD_FRAME);
}

TEST(ParseData, RefusesBadArgumentsSilently) {
  LogReader reader;
  std::vector<S_DATA_NODE*> nodes;
  const std::string strFrame = Frame("HELLO");
  EXPECT_EQ(CQERNSMgrDataQueue::ParseData(nullptr, 37, nodes),
            QERNMGR_ERR_PARAM);
  EXPECT_EQ(CQERNSMgrDataQueue::ParseData(strFrame.data(), -1, nodes),
            QERNMGR_ERR_PARAM);
  EXPECT_EQ(CQERNSMgrDataQueue::ParseData(strFrame.data(), INT32_MIN, nodes),
            QERNMGR_ERR_PARAM);
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(reader.NewLines(), Lines{});
}

TEST(ParseData, EmptyMessageLogsOneLine) {
  LogReader reader;
  // ParseData appends, so a record already in the vector keeps its place. This one lives on the
  // stack and must not reach ReleaseDataNode, so the test uses a bare vector and not Parsed.
  S_DATA_NODE existing;
  std::vector<S_DATA_NODE*> nodes = {&existing};
  const char cByte = 0;
  EXPECT_EQ(CQERNSMgrDataQueue::ParseData(&cByte, 0, nodes), QERNMGR_SUCCESS);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], &existing);
  EXPECT_EQ(reader.NewLines(), Lines{TotalLine(0)});
}

TEST(ParseData, OneFrameCopiesHeaderAndTerminatedPayload) {
  LogReader reader;
  Header h;
  h.lPort = 7;
  h.lCommandType = COMMAND_TYPE_PORT_DATA_2;
  h.lDataType = DATA_TYPE_RESERVED;
  h.lMilliseconds = 9000;
  h.lReserved = 77;
  const Parsed parsed(Frame("HELLO", h));
  EXPECT_EQ(parsed.lResult, QERNMGR_SUCCESS);
  ASSERT_EQ(parsed.nodes.size(), 1u);
  const S_DATA_NODE& node = *parsed.nodes[0];
  EXPECT_EQ(node.lPort, 7);
  EXPECT_EQ(node.lCommandType, 20161);
  EXPECT_EQ(node.lDataType, 20152);
  EXPECT_EQ(node.lSize, 5);
  EXPECT_EQ(node.dTimeStamp, kPast);
  EXPECT_EQ(node.lMilliseconds, 9000);
  EXPECT_EQ(node.lReserved, 77);
  // Six characters, one more than lSize: the copy gets a terminating zero that is neither in the
  // message nor counted in lSize.
  EXPECT_EQ(std::string(node.pPayload, 6), std::string("HELLO\0", 6));
  EXPECT_EQ(reader.NewLines(),
            (Lines{TotalLine(37), LeftLine(37), SizeLine(5), LeftLine(0)}));
}

TEST(ParseData, SeveralFramesInMessageOrder) {
  LogReader reader;
  Header second;
  second.lPort = 9;
  second.dTimeStamp = std::numeric_limits<double>::quiet_NaN();
  const std::string strData(10277, 'x');
  const Parsed parsed(Frame("INSERT") + Frame(std::string("a\0b", 3), second) +
                      Frame(strData));
  EXPECT_EQ(parsed.lResult, QERNMGR_SUCCESS);
  ASSERT_EQ(parsed.nodes.size(), 3u);
  EXPECT_EQ(parsed.Payload(0), "INSERT");
  EXPECT_EQ(parsed.nodes[1]->lPort, 9);
  EXPECT_EQ(parsed.Payload(1), std::string("a\0b", 3));
  EXPECT_EQ(parsed.nodes[1]->pPayload[3], '\0');
  EXPECT_EQ(parsed.Payload(2), strData);
  EXPECT_EQ(parsed.nodes[2]->pPayload[10277], '\0');
  // The frames take 32 + 6, 32 + 3 and 32 + 10277 bytes, 10382 in total; taking off 38 and then 35
  // leaves 10309.
  const int total = 38 + 35 + 32 + 10277;
  EXPECT_EQ(
      reader.NewLines(),
      (Lines{TotalLine(total), LeftLine(total), SizeLine(6), kMoreLine,
             LeftLine(total - 38), LeftLine(total - 38), SizeLine(3), kMoreLine,
             LeftLine(10309), LeftLine(10309), SizeLine(10277), LeftLine(0)}));
}

// The message is 37 + 38 + 37 = 112 bytes, with 75 left after the first frame. The call reports a
// bad frame yet keeps the record it had already added, so a caller has to release nodes even on
// failure.
TEST(ParseData, BadMiddleFrameKeepsTheFramesBeforeIt) {
  LogReader reader;
  Header badPort;
  badPort.lPort = 999;
  Header badCommand;
  badCommand.lCommandType = 1;
  const Parsed parsed(Frame("first") + Frame("second", badPort) +
                      Frame("third", badCommand));
  EXPECT_EQ(parsed.lResult, QERNMGR_ERR_BAD_FRAME);
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.Payload(0), "first");
  // The third frame is never looked at: no "failed 2", no further lines.
  EXPECT_EQ(reader.NewLines(),
            (Lines{TotalLine(112), LeftLine(112), SizeLine(5), kMoreLine,
                   LeftLine(75), LeftLine(75), FailLine(1)}));
}

// Covers cuts inside a header and inside a payload. In the payload cases the cut line directly
// follows the lLeft line: pDataNode->lSize is logged once the payload is known to be whole.
TEST(ParseData, CutShortFrameIsNeverReadBeyondTheMessage) {
  Header big;
  big.lSize = 100;
  Header ten;
  ten.lSize = 10;
  Header huge;
  huge.lSize = 10277;
  const struct {
    const char* szName;
    std::string strMessage;
    size_t nKept;
    Lines tail;  // the last log lines
  } kCases[] = {
      {"fewer bytes than a header",
       std::string(10, '\x01'),
       0,
       {LeftLine(10), CutLine(10, 32)}},
      {"one byte short of a header",
       std::string(31, '\0'),
       0,
       {LeftLine(31), CutLine(31, 32)}},
      {"whole frame then a partial header",
       Frame("OK") + std::string(20, 'z'),
       1,
       {LeftLine(20), LeftLine(20), CutLine(20, 32)}},
      {"payload shorter than lSize",
       EncodeHeader(big) + std::string(50, 'p'),
       0,
       {LeftLine(82), CutLine(50, 100)}},
      {"header alone with lSize 1",
       EncodeHeader(Header{3, 20162, 20153, 1, kPast, 0, 0}),
       0,
       {LeftLine(32), CutLine(0, 1)}},
      {"second payload one byte short",
       Frame("OK") + EncodeHeader(ten) + std::string(9, 'p'),
       1,
       {LeftLine(41), LeftLine(41), CutLine(9, 10)}},
      {"largest lSize in a short message",
       EncodeHeader(huge) + "abc",
       0,
       {LeftLine(35), CutLine(3, 10277)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    LogReader reader;
    const Parsed parsed(c.strMessage);
    EXPECT_EQ(parsed.lResult, QERNMGR_ERR_BAD_FRAME);
    EXPECT_EQ(parsed.nodes.size(), c.nKept);
    if (c.nKept > 0) {
      EXPECT_EQ(parsed.Payload(0), "OK");
    }
    const Lines lines = reader.NewLines();
    // Must hold before the iterator arithmetic below, which would otherwise start ahead of the
    // first line.
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                    lines.end()),
              c.tail);
  }
}

TEST(ParseData, ThreadsParseTheirOwnMessagesAtOnce) {
  const std::string strMessage = Frame("one") + Frame("two") + Frame("three");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of failures, which is not resized, so no lock is needed.
    threads.emplace_back([&strMessage, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        const Parsed parsed(strMessage);
        if (parsed.lResult != QERNMGR_SUCCESS || parsed.nodes.size() != 3 ||
            parsed.Payload(2) != "three") {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}
