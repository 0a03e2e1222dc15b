// The daemon's pieces on their own: frame checks, the ENUMERATE encoder,
// link names, port numbers, the registry and ttys on ptys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "enumerate.h"
#include "log.h"
#include "options.h"
#include "port/enum_decoder.h"
#include "registry.h"
#include "tty_port.h"
#include "watch_dir_backend.h"
#include "wire.h"

namespace commmgr {
namespace {

// Builds a client message as it goes over the wire: a 32-byte header followed by the text. lSize
// comes from the text, so the result is consistent and a test that wants a wrong size has to patch
// it afterwards. The default of 3000 goes into lMilliseconds.
std::string Request(int32_t port, int32_t command, int32_t dataType,
                    const std::string& text, int32_t ms = 3000) {
  FrameHeader header;
  header.lPort = port;
  header.lCommandType = command;
  header.lDataType = dataType;
  header.lSize = static_cast<int32_t>(text.size());
  header.dTimeStamp = GetFrameClock();
  header.lMilliseconds = ms;
  std::string message(32, '\0');
  WriteHeader(header, &message[0]);
  return message + text;
}

// Process names reach log lines and answers: only well-formed UTF-8
// without control characters passes.
TEST(Printable, KeepsTextAndReplacesControlsAndBrokenUtf8) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"minicom", "minicom"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"a\nb\x1b[2J", "a?b?[2J"},
      {"\x7f", "?"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 ??"
       "31m"},  // CSI as a C1 control
      {"\xff\xfe", "??"},
      {"cut \xe2\x82", "cut ??"},
      {"\xc0\xaf", "??"},       // overlong '/'
      {"\xed\xa0\x80", "???"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.shown, commmgr::Printable(c.text)) << c.shown;
}

// Pins the byte layout other programs rely on: four little-endian int32 values for port, command,
// data type and size, the time stamp as a double at offset 16, milliseconds at 24, a reserved
// field at 28 and the text from 32. "SUCCEED" has 7 bytes, hence 32 + 7 = 39.
TEST(Wire, EncodedFrameLayout) {
  const double before = GetFrameClock();
  const std::string frame =
      EncodeFrame(3, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_CONTROL, "SUCCEED");
  ASSERT_EQ(39u, frame.size());
  // The command is 0x4ec3 = 20163 and the data type 0x4eb9 = 20153, both with the low byte first.
  // A change of either constant breaks this comparison.
  const unsigned char expected[16] = {3,    0,    0, 0, 0xc3, 0x4e, 0, 0,
                                      0xb9, 0x4e, 0, 0, 7,    0,    0, 0};
  EXPECT_EQ(0, memcmp(expected, frame.data(), 16));
  double stamp;
  // Copied instead of cast, because the bytes of a string must not be read through a double
  // pointer.
  memcpy(&stamp, frame.data() + 16, 8);
  // The stamp was taken between two readings of the same clock. Both bounds are inclusive since
  // the clock gives whole numbers, so two readings in quick succession can be equal.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, GetFrameClock());
  EXPECT_EQ(stamp, std::floor(stamp));
  EXPECT_EQ(std::string(8, '\0'), frame.substr(24, 8));  // ms, reserved
  EXPECT_EQ("SUCCEED", frame.substr(32));
}

TEST(Wire, ClientMessageChecks) {
  // A valid message of 36 bytes whose lSize is 4. The cases below differ from it in one field or
  // in length, so the expected fault can only come from that one change.
  const std::string good =
      Request(255, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, "OPEN");
  // Overwrites four bytes of a copy at a header offset: 0 is the port, 4 the command, 8 the data
  // type, 12 the size, 24 the milliseconds and 28 the reserved field.
  auto with = [&](size_t at, int32_t value) {
    std::string message = good;
    memcpy(&message[at], &value, 4);
    return message;
  };
  struct Case {
    std::string message;
    FrameFault fault;
  };
  // The size has to match the payload exactly: with 4 bytes of text both 3 and 5 are refused, and
  // so is an intact header with nothing after it. 20164 is one above COMMAND_TYPE_SEND_RESULT and
  // 20154 one above DATA_TYPE_CONTROL, so these cases sit right at the edge of the accepted
  // values.
  const Case cases[] = {
      {good, FrameFault::kNone},
      {with(0, 0), FrameFault::kNone},
      {with(8, DATA_TYPE_RESERVED), FrameFault::kNone},
      {with(24, 0), FrameFault::kNone},
      {with(28, -7), FrameFault::kNone},  // reserved is not looked at
      {good.substr(0, 31), FrameFault::kShortMessage},
      {std::string(10241, '\0'), FrameFault::kOversizeMessage},
      {with(0, 256), FrameFault::kNone},  // answered as an unknown port
      {with(0, -1), FrameFault::kNone},
      {with(4, 20159), FrameFault::kBadCommand},
      {with(4, 20164), FrameFault::kBadCommand},
      {with(8, 20149), FrameFault::kBadDataType},
      {with(8, 20154), FrameFault::kBadDataType},
      {with(12, 0), FrameFault::kBadSize},
      {with(12, 5), FrameFault::kBadSize},
      {with(12, 3), FrameFault::kBadSize},
      {good.substr(0, 32), FrameFault::kBadSize},
      {with(24, -1), FrameFault::kBadMilliseconds},
  };
  for (const Case& c : cases) {
    FrameHeader header;
    // The failure message names the expected fault, which tells the cases apart in the test
    // output.
    EXPECT_EQ(c.fault,
              CheckClientMessage(c.message.data(), c.message.size(), &header))
        << FrameFaultText(c.fault);
  }
  // The largest frame: 10208 payload bytes.
  const std::string largest =
      Request(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, std::string(10208, 'a'));
  // 32 + 10208 = 10240 bytes is still accepted, while the 10241 bytes in the table above are one
  // too many.
  FrameHeader header;
  EXPECT_EQ(FrameFault::kNone,
            CheckClientMessage(largest.data(), largest.size(), &header));
  EXPECT_EQ(10208, header.lSize);
}

// A stamp equal to the present reading and a stamp of 0.0 both count as fine; one unit ahead or
// below zero does not. NaN needs its own case because it compares false with everything, so a
// check made only of "too large" and "too small" would let it through.
TEST(Wire, TimestampsOffOurClock) {
  const double now = GetFrameClock();
  EXPECT_FALSE(TimestampOffClock(now, now));
  EXPECT_FALSE(TimestampOffClock(0.0, now));
  EXPECT_TRUE(TimestampOffClock(now + 1, now));
  EXPECT_TRUE(TimestampOffClock(-1.0, now));
  EXPECT_TRUE(TimestampOffClock(std::nan(""), now));
}

// A plain decoder that fails on anything but the exact layout.
struct Decoded {
  // The whole text as sent, including the NUL and the details behind it. CText and Details take it
  // apart.
  std::string name;
  std::vector<EnumItem> items;
};
// Walks the payload with one cursor, at, that the two lambdas share and advance. Entries decoded
// before a fault stay in out, so the result may only be used when this returns true.
bool Decode(const std::string& payload, std::vector<Decoded>* out) {
  size_t at = 0;
  // Reads in the byte order of the machine, after checking that four bytes are left.
  auto int32 = [&](int32_t* value) {
    if (at + 4 > payload.size()) return false;
    memcpy(value, payload.data() + at, 4);
    at += 4;
    return true;
  };
  auto text = [&](std::string* value) {
    int32_t length;
    // The sign is tested before the addition, since a negative length converted to size_t would
    // turn into a huge number.
    if (!int32(&length) || length < 0 || at + length > payload.size())
      return false;
    *value = payload.substr(at, length);
    at += length;
    return true;
  };
  int32_t entries;
  if (!int32(&entries)) return false;
  for (int32_t e = 0; e < entries; ++e) {
    Decoded entry;
    int32_t items;
    if (!text(&entry.name) || !int32(&items)) return false;
    for (int32_t i = 0; i < items; ++i) {
      EnumItem item;
      // An item is its number, the length-prefixed text and then the second value. The order of
      // these calls is the wire order, and || stops at the first one that fails.
      if (!int32(&item.lValue1) || !text(&item.text) || !int32(&item.lValue2))
        return false;
      entry.items.push_back(item);
    }
    out->push_back(entry);
  }
  // Left-over bytes are an error too. This is what lets the tests trust the counts: a count that
  // is too low would leave bytes behind, one that is too high would run off the end.
  return at == payload.size();
}

// The 47 bytes add up as 4 for the entry count, 4 + 3 for "abc", 4 for the item count and twice 4
// + 4 + 4 + 4 for the items. Neither item has an interface number or holder, so no details follow
// the paths.
TEST(Enumerate, LayoutOfOneDeviceWithTwoPorts) {
  const std::vector<EnumEntry> entries = {
      {"abc", {{7, "/dev", 1}, {8, "/tty", 0}}}};
  EnumerateResult result = EncodeEnumerate(entries);
  ASSERT_EQ(47u, result.payload.size());
  // The length is passed explicitly because the text is full of NULs; without it the string would
  // end after the first byte.
  const std::string expected(
      "\x01\0\0\0"
      "\x03\0\0\0"
      "abc"
      "\x02\0\0\0"
      "\x07\0\0\0"
      "\x04\0\0\0"
      "/dev"
      "\x01\0\0\0"
      "\x08\0\0\0"
      "\x04\0\0\0"
      "/tty"
      "\0\0\0\0",
      47);
  EXPECT_EQ(expected, result.payload);
  EXPECT_EQ(0u, result.droppedEntries + result.droppedItems);
}

// The part of a text a C-string reader sees, and the "key=value" details
// after it.
std::string CText(const std::string& text) { return text.c_str(); }
// Details start behind the first NUL and each ends with a NUL of its own. For "A\0cut=1,1\0" the
// visible part has 1 byte, so reading starts at 2, takes 7 characters and moves to 10, the end. A
// text without details starts past its end and gives an empty map. A piece without '=' is skipped.
std::map<std::string, std::string> Details(const std::string& text) {
  std::map<std::string, std::string> details;
  size_t at = CText(text).size() + 1;
  while (at < text.size()) {
    const std::string detail = text.c_str() + at;
    const size_t equals = detail.find('=');
    if (equals != std::string::npos)
      details[detail.substr(0, equals)] = detail.substr(equals + 1);
    at += detail.size() + 1;
  }
  return details;
}

// Sixteen modems of four ports with names as udev makes them.
std::vector<EnumEntry> SixteenModems() {
  // Ports are numbered 0 to 63 across the devices and the interface numbers run from "00" to "03"
  // within each. A device takes 69 bytes for its name and counts and 92 to 96 for its four ports,
  // so sixteen come to more than 2048 bytes even without details.
  std::vector<EnumEntry> entries;
  for (int d = 0; d < 16; ++d) {
    EnumEntry entry{"Quectel Wireless Solutions Co., Ltd. EC25 LTE modem " +
                        std::to_string(861234000 + d),
                    {}};
    for (int p = 0; p < 4; ++p)
      entry.items.push_back({d * 4 + p,
                             "/dev/ttyUSB" + std::to_string(d * 4 + p),
                             kPortUseFree, "0" + std::to_string(p), ""});
    entries.push_back(entry);
  }
  return entries;
}

// Bytes behind the visible name of the first entry, where the encoder puts its cut note. The
// separating NUL is included: "A\0cut=1,1\0" gives 10 - 1 = 9.
size_t NoteBytes(const std::vector<Decoded>& decoded) {
  return decoded.empty()
             ? 0
             : decoded[0].name.size() - CText(decoded[0].name).size();
}

// Checks three things about a cut list: what is sent still decodes to the last byte, kept and
// dropped add up to the input, and the cut does not come earlier than it has to.
TEST(Enumerate, CutAtTheLimitKeepsCountsTrueAndSaysSo) {
  // 40 devices of 3 ports with long paths: far more than 2048 bytes.
  std::vector<EnumEntry> entries;
  for (int d = 0; d < 40; ++d) {
    EnumEntry entry{"Acme Modem X100 SN" + std::to_string(d), {}};
    for (int p = 0; p < 3; ++p)
      entry.items.push_back({d * 3 + p,
                             "/dev/serial/by-id/usb-Acme_Modem_X100_SN" +
                                 std::to_string(d) + "-if0" +
                                 std::to_string(p) + "-port0",
                             0});
    entries.push_back(entry);
  }
  EnumerateResult result = EncodeEnumerate(entries);
  EXPECT_LE(result.payload.size(), kEnumerateLimit);
  std::vector<Decoded> decoded;
  ASSERT_TRUE(Decode(result.payload, &decoded));
  size_t items = 0;
  for (const Decoded& entry : decoded) items += entry.items.size();
  EXPECT_GT(decoded.size(), 0u);
  // Ports of a dropped entry count as dropped items as well, so the items must add up to 40 * 3 =
  // 120 and not just to those of the entries kept.
  EXPECT_EQ(40u, decoded.size() + result.droppedEntries);
  EXPECT_EQ(120u, items + result.droppedItems);
  // The first entry tells the reader what is missing.
  EXPECT_EQ(std::to_string(result.droppedEntries) + "," +
                std::to_string(result.droppedItems),
            Details(decoded[0].name)["cut"]);
  // What is kept is a prefix of the list, in order.
  for (size_t e = 0; e < decoded.size(); ++e) {
    // Compared through CText because the first name carries the cut note behind its NUL.
    EXPECT_EQ(entries[e].text, CText(decoded[e].name));
    for (size_t i = 0; i < decoded[e].items.size(); ++i)
      EXPECT_EQ(entries[e].items[i].lValue1, decoded[e].items[i].lValue1);
  }
  // No room left for what comes next beside the note's reserve: the cut
  // is not early.
  const EnumEntry& last = entries[decoded.size() - 1];
  // Bytes the next piece would have taken. If the last entry kept is incomplete, that is one more
  // item: 12 bytes of fields and its path. Otherwise it is the next entry together with its first
  // item, since an entry is not sent without one: 8 bytes and the name, then 12 and the path.
  size_t next;
  if (decoded.back().items.size() < last.items.size()) {
    next = 12 + last.items[decoded.back().items.size()].text.size();
  } else {
    const EnumEntry& following = entries[decoded.size()];
    next = 8 + following.text.size() + 12 + following.items[0].text.size();
  }
  // The note is taken off first, because its room is set aside whether or not another item fits.
  EXPECT_GT(result.payload.size() - NoteBytes(decoded) + next,
            kEnumerateLimit - 13);
}

// The first entry takes 8 + 1 + 12 + 1010 = 1031 bytes and with the entry count 1035. The 9 bytes
// of the second entry's own fields would still fit, its item would not, and a device without ports
// is of no use to a reader. It is therefore dropped whole and counted once as an entry and once as
// an item.
TEST(Enumerate, EntryWhoseFirstItemDoesNotFitIsLeftOut) {
  std::vector<EnumEntry> entries = {{"A", {{0, std::string(1010, 'a'), 0}}},
                                    {"B", {{1, std::string(1010, 'b'), 0}}}};
  EnumerateResult result = EncodeEnumerate(entries);
  std::vector<Decoded> decoded;
  ASSERT_TRUE(Decode(result.payload, &decoded));
  ASSERT_EQ(1u, decoded.size());
  // The explicit length of 10 keeps the part after the embedded NUL in the expected value.
  EXPECT_EQ(std::string("A\0cut=1,1\0", 10), decoded[0].name);
  EXPECT_EQ(1u, result.droppedEntries);
  EXPECT_EQ(1u, result.droppedItems);
}

// A reader that stops at the first NUL sees just the path; the details come behind it, the
// interface number before the holder. When nothing applies, the text ends with the path and has no
// trailing NUL.
TEST(Enumerate, DetailsFollowThePathInsideTheItemText) {
  struct Case {
    EnumItem item;
    std::string text;
  };
  // In the last case the path has 245 bytes. "if=02" with its two NULs brings it to 252, which
  // fits into 256; the holder would add 18 more and make 270, so it alone is left off.
  const Case cases[] = {
      {{3, "/dev/ttyUSB2", kPortUseFree, "", ""}, "/dev/ttyUSB2"},
      {{3, "/dev/ttyUSB2", kPortUseFree, "02", ""},
       std::string("/dev/ttyUSB2\0if=02\0", 19)},
      {{3, "/dev/ttyUSB2", kPortUseHeld, "02", "77 minicom"},
       std::string("/dev/ttyUSB2\0if=02\0holder=77 minicom\0", 37)},
      {{3, "/dev/wwan0at0", kPortUseHeld, "", "5 picocom"},
       std::string("/dev/wwan0at0\0holder=5 picocom\0", 31)},
      // A holder is shown only for a port another program holds.
      {{3, "/dev/ttyUSB2", kPortUseClientOpen, "", "77 minicom"},
       "/dev/ttyUSB2"},
      // Details that would not fit the library's 256 bytes are left off.
      {{3, "/dev/" + std::string(240, 'x'), kPortUseHeld, "02", "77 minicom"},
       std::string("/dev/" + std::string(240, 'x') +
                   std::string("\0if=02\0", 7))},
  };
  for (const Case& c : cases) {
    std::vector<Decoded> decoded;
    ASSERT_TRUE(
        Decode(EncodeEnumerate({{"Modem", {c.item}}}).payload, &decoded));
    ASSERT_EQ(1u, decoded.size());
    EXPECT_EQ("Modem", decoded[0].name) << "no cut, no note";
    ASSERT_EQ(1u, decoded[0].items.size());
    EXPECT_EQ(c.text, decoded[0].items[0].text) << c.item.text;
    EXPECT_EQ(c.item.lValue2, decoded[0].items[0].lValue2);
  }
}

// Clients identify ports by what the list shows, so a port must not drop out of it just because
// another one was opened. The same devices are encoded idle and busy, and both lists have to be
// cut at the same place.
TEST(Enumerate, CutDoesNotMoveWhenPortsAreOpenOrHeld) {
  const std::vector<EnumEntry> idle = SixteenModems();
  std::vector<EnumEntry> busy = idle;
  for (EnumEntry& entry : busy)
    for (EnumItem& item : entry.items) {
      // Odd ports are held by another program, even ones are open by a client. The holder text is
      // set on both, though it is shown only for the held ones.
      item.lValue2 = item.lValue1 % 2 ? kPortUseHeld : kPortUseClientOpen;
      // 8 + 15 = 23 characters. With "holder=" in front and the closing NUL that makes the 31
      // bytes used in the check on unused room below.
      item.holder = "4194303 " + std::string(15, 'h');
    }
  std::vector<Decoded> idleList, busyList;
  EnumerateResult idleResult = EncodeEnumerate(idle);
  EnumerateResult busyResult = EncodeEnumerate(busy);
  ASSERT_TRUE(Decode(idleResult.payload, &idleList));
  ASSERT_TRUE(Decode(busyResult.payload, &busyList));
  EXPECT_LE(busyResult.payload.size(), kEnumerateLimit);
  // Without a cut in the idle list the comparisons that follow would prove nothing.
  EXPECT_GT(idleResult.droppedItems, 0u) << "the list does not fit";
  EXPECT_EQ(idleResult.droppedEntries, busyResult.droppedEntries);
  EXPECT_EQ(idleResult.droppedItems, busyResult.droppedItems);
  ASSERT_EQ(idleList.size(), busyList.size());
  size_t holders = 0;  // details of any kind
  for (size_t e = 0; e < idleList.size(); ++e) {
    // Fatal on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(idleList[e].items.size(), busyList[e].items.size());
    for (size_t i = 0; i < idleList[e].items.size(); ++i) {
      EXPECT_EQ(idleList[e].items[i].lValue1, busyList[e].items[i].lValue1);
      EXPECT_EQ(CText(idleList[e].items[i].text),
                CText(busyList[e].items[i].text));
      // Interface numbers where room was left, never in place of a port.
      const auto details = Details(busyList[e].items[i].text);
      // The interface number is optional here, but where it is present it has to belong to this
      // port: port i of a device has interface "0i".
      if (details.count("if")) {
        EXPECT_EQ("0" + std::to_string(i), details.at("if"));
      }
      holders += details.count("holder") + details.count("if");
    }
  }
  // Details fill what the cut left over, and only that; those left out
  // are counted.
  EXPECT_GT(holders + Details(busyList[0].name).count("cut-details"), 0u);
  // If 31 more bytes still fitted under the limit, another holder detail could have been sent.
  EXPECT_GT(busyResult.payload.size() + 31, kEnumerateLimit)
      << "room for one more \"holder=...\" (31 bytes) was left unused";
  EXPECT_EQ(1u, Details(busyList[0].name).count("cut-details"))
      << "interface numbers left out are counted";
}

// Here the fixed sizes of the library's record do the cutting, not the byte limit: it takes 64
// entries and 16 items per entry. What is kept comes to at most 1866 bytes before the note.
TEST(Enumerate, FitsTheFieldsOfTheLibrarysRecord) {
  // 20 ports on one device, 70 one-port devices, a long multibyte name.
  std::string longName;
  while (longName.size() < 200) longName += "Modem \xc3\xa9t\xc3\xa9 ";
  // The name is built from 12-byte pieces and ends up at 204 bytes, with two-byte characters
  // spread through it so that a careless cut could land inside one.
  std::vector<EnumEntry> entries = {{longName, {}}};
  for (int p = 0; p < 20; ++p)
    entries[0].items.push_back({p, "/dev/ttyUSB" + std::to_string(p), 0});
  for (int d = 0; d < 70; ++d) entries.push_back({"", {{20 + d, "", 0}}});
  EnumerateResult result = EncodeEnumerate(entries);
  std::vector<Decoded> decoded;
  ASSERT_TRUE(Decode(result.payload, &decoded));
  ASSERT_EQ(64u, decoded.size());
  EXPECT_EQ(16u, decoded[0].items.size());
  EXPECT_EQ(7u, result.droppedEntries);
  // 20 - 16 = 4 ports of the first device and one port for each of the 7 devices left out.
  EXPECT_EQ(4u + 7u, result.droppedItems);
  EXPECT_EQ("7,11", Details(decoded[0].name)["cut"]);
  // Name and note share one field, so the name has to be shortened far enough for both.
  EXPECT_LE(decoded[0].name.size(), kEntryTextRoom);
  const std::string name = CText(decoded[0].name);
  EXPECT_EQ(0u, longName.find(name)) << "a prefix of the name";
  // 0xC3 is the first byte of the two-byte character in the name. Ending on it would leave broken
  // UTF-8.
  EXPECT_NE(0xC3, static_cast<unsigned char>(name.back()))
      << "not cut inside a character";
}

// Encoder and client library have to agree on the details behind the NUL. The library must copy a
// text by its length; copying it as a C string would lose them.
TEST(Enumerate, TheLibrarysDecoderPassesDetailsThrough) {
  std::vector<EnumEntry> entries = SixteenModems();
  entries.resize(4);  // a list that fits keeps every detail
  entries[0].items[1].lValue2 = kPortUseHeld;
  entries[0].items[1].holder = "812 picocom";
  const EnumerateResult result = EncodeEnumerate(entries);
  std::vector<Decoded> decoded;
  ASSERT_TRUE(Decode(result.payload, &decoded));
  // On the heap because of its fixed arrays, and value-initialised, so fields the decoder leaves
  // alone are zero.
  std::unique_ptr<QERN_PORT_INFO> info(new QERN_PORT_INFO());
  ASSERT_EQ(
      QERNMGR_SUCCESS,
      DecodePortInfo(result.payload.data(),
                     static_cast<int32_t>(result.payload.size()), info.get()));
  ASSERT_EQ(static_cast<int32_t>(decoded.size()), info->lEntryCount);
  const QERN_PORT_ENTRY& first = info->entries[0];
  // memcmp goes past the first NUL, where a string comparison would stop.
  EXPECT_EQ(0, memcmp(first.szEntryText, decoded[0].name.data(),
                      decoded[0].name.size()));
  EXPECT_EQ(entries[0].text, first.szEntryText) << "C readers see the name";
  const QERN_PORT_ITEM& held = first.items[1];
  EXPECT_EQ(kPortUseHeld, held.lValue2);
  EXPECT_STREQ("/dev/ttyUSB1", held.szItemText);
  const std::string text = decoded[0].items[1].text;
  // 12 bytes of path, 1 NUL, 5 for "if=01", 1 NUL, 18 for the holder and 1 NUL make 38.
  EXPECT_EQ(std::string("/dev/ttyUSB1\0if=01\0holder=812 picocom\0", 38), text);
  EXPECT_EQ(0, memcmp(held.szItemText, text.data(), text.size()));
}

// The device part is what the interfaces of one modem have in common; it is the link without its
// "-ifNN" and "-portN" endings. The name also loses the bus prefix and has spaces for underscores.
TEST(LinkNames, DeviceAndNameFromByIdStyleLinks) {
  struct Case {
    const char* link;
    const char* device;
    const char* name;
  };
  // The interface number is hexadecimal, as "if0a" shows. "-ifxx" and "-ified" only look like one
  // and must stay, and a link without a recognised bus prefix or ending is kept unchanged.
  const Case cases[] = {
      {"usb-Acme_Modem_X100_SN123-if02-port0", "usb-Acme_Modem_X100_SN123",
       "Acme Modem X100 SN123"},
      {"usb-Acme_Modem_X100_SN123-if0a", "usb-Acme_Modem_X100_SN123",
       "Acme Modem X100 SN123"},
      {"usb-FTDI_Cable-port0", "usb-FTDI_Cable", "FTDI Cable"},
      {"pci-Intel_Mdm-if00-port1", "pci-Intel_Mdm", "Intel Mdm"},
      {"my-ifxx-modem", "my-ifxx-modem", "my-ifxx-modem"},
      {"usb-Dash-ified_Name-if01-port0", "usb-Dash-ified_Name",
       "Dash-ified Name"},
      {"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    LinkName parsed = ParseLinkName(c.link);
    EXPECT_EQ(c.device, parsed.device) << c.link;
    EXPECT_EQ(c.name, parsed.name) << c.link;
  }
}

// A key that was seen before gets its old number back, even if it was not present in between. Only
// when 0 to 255 have all been given out does a new key take over the number of an absent one.
TEST(PortNumbers, StablePerInterfaceAndReusedOnlyWhenAllAreTaken) {
  PortNumbers numbers;
  EXPECT_EQ(0, numbers.Assign("a"));
  EXPECT_EQ(1, numbers.Assign("b"));
  EXPECT_EQ(0, numbers.Assign("a"));
  // Keys k2 to k255 use up the rest of the range. "a" and "b" are not marked present yet and still
  // keep 0 and 1, because unused numbers go first.
  for (int i = 2; i <= 255; ++i) {
    ASSERT_EQ(i, numbers.Assign("k" + std::to_string(i)));
    numbers.SetPresent(i, true);
  }
  // Number 0 has to be marked present here, or it would be as free to reuse as number 1 and the
  // next result would not be certain.
  numbers.SetPresent(0, true);
  numbers.SetPresent(1, false);  // "b" has gone
  EXPECT_EQ(1, numbers.Assign("new"));
  numbers.SetPresent(1, true);
  // With all 256 numbers present there is nothing to take over, and -1 says so.
  EXPECT_EQ(-1, numbers.Assign("one too many"));
}

// Interfaces are matched by their key. One that stays keeps its number and is reported neither as
// added nor as removed, even when its details change.
TEST(Registry, UpdateAddsAndRemovesInterfaces) {
  DeviceRegistry registry;
  ObservedDevice modem{
      "dir:m",
      "Modem",
      {{"dir:m-if00", "/dev/pts/1"}, {"dir:m-if02", "/dev/pts/2"}}};
  DeviceRegistry::Change change = registry.Update(modem);
  EXPECT_EQ((std::vector<int32_t>{0, 1}), change.added);
  EXPECT_TRUE(registry.Describe("dir:m") == modem);

  // if02 went, if03 came: if02's number stays reserved for it. if00's
  // interface number became known.
  ObservedDevice changed{
      "dir:m",
      "Modem",
      {{"dir:m-if00", "/dev/pts/1", "00"}, {"dir:m-if03", "/dev/pts/3", "03"}}};
  // if00 is in both descriptions and keeps 0. if02 is reported as removed with number 1, and if03
  // gets 2 instead of the number just given up, so a client that still remembers port 1 does not
  // reach another interface.
  change = registry.Update(changed);
  EXPECT_TRUE(registry.Describe("dir:m") == changed);
  EXPECT_EQ((std::vector<int32_t>{2}), change.added);
  ASSERT_EQ(1u, change.removed.size());
  EXPECT_EQ(1, change.removed[0].number);
  // The number is reserved, but no port can be found under it while its interface is away.
  EXPECT_EQ(nullptr, registry.FindPort(1));
  EXPECT_EQ("/dev/pts/3", registry.FindPort(2)->path);

  std::vector<EnumEntry> entries = registry.EnumerateEntries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Modem", entries[0].text);
  ASSERT_EQ(2u, entries[0].items.size());
  EXPECT_EQ(0, entries[0].items[0].lValue1);
  EXPECT_EQ("00", entries[0].items[0].interfaceNumber);
  EXPECT_EQ(2, entries[0].items[1].lValue1);
  EXPECT_EQ("03", entries[0].items[1].interfaceNumber);

  // Returns the ports that went with the device: if00 and if03.
  EXPECT_EQ(2u, registry.Remove("dir:m").size());
  EXPECT_TRUE(registry.devices().empty());
  // if00 gets 0 again although the device had been removed entirely, so the numbers outlive the
  // device records.
  EXPECT_EQ(0, registry.Update(modem).added[0]) << "numbers come back";
}

// Gives each test a fresh pty that stands in for a modem's tty. The master stays open for the
// whole test because the slave's path exists only as long as it does.
class TtyOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave;
    char name[128];
    ASSERT_EQ(0, openpty(&m_master, &slave, name, nullptr, nullptr));
    m_path = name;
    // Only the path is needed. An open slave here would mean the tty already had a user when the
    // test begins.
    close(slave);
  }
  void TearDown() override { close(m_master); }
  int m_master = -1;
  std::string m_path;
};

// The port is closed at the end of each round, so the second open is not refused and has to set
// its own speed over the first one.
TEST_F(TtyOnPty, OpensRawAtTheGivenSpeed) {
  for (int baud : {115200, 9600}) {
    std::string failure;
    std::unique_ptr<TtyPort> tty = TtyPort::Open(m_path, baud, &failure);
    ASSERT_TRUE(tty) << failure;
    struct termios mode;
    ASSERT_EQ(0, tcgetattr(tty->fd(), &mode));
    // With these flags set the tty would wait for whole lines, echo the modem's bytes back to it
    // or turn some of them into signals.
    EXPECT_EQ(0u, mode.c_lflag & (ICANON | ECHO | ISIG));
    // ICRNL would turn the CR that ends modem answers into NL, and IXON would swallow the flow
    // control bytes.
    EXPECT_EQ(0u, mode.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(0u, mode.c_oflag & OPOST);
    EXPECT_EQ(BaudToSpeed(baud), cfgetospeed(&mode));
    EXPECT_TRUE(fcntl(tty->fd(), F_GETFL) & O_NONBLOCK);
  }
}

// The refusal also works within one process. The message names no pid here, unlike in the next
// test, where a different process has the tty.
TEST_F(TtyOnPty, SecondOpenIsRefusedAsHeld) {
  std::string failure;
  std::unique_ptr<TtyPort> first = TtyPort::Open(m_path, 115200, &failure);
  ASSERT_TRUE(first) << failure;
  EXPECT_FALSE(TtyPort::Open(m_path, 115200, &failure));
  EXPECT_EQ("FAILED: " + m_path + " is held by another program", failure);
}

TEST_F(TtyOnPty, HoldersAreFoundWithTheirCommand) {
  // Carries one byte from the child once it has tried to open the tty. Without it the search could
  // run before the child holds anything.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    // O_NOCTTY keeps the pty from becoming the child's controlling terminal.
    int fd = open(m_path.c_str(), O_RDWR | O_NOCTTY);
    (void)!write(ready[1], "x", 1);
    pause();
    // _exit leaves out the exit handlers and buffers copied from the test process by fork.
    _exit(fd >= 0 ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  std::vector<TtyHolder> holders = FindTtyHolders(m_path);
  ASSERT_EQ(1u, holders.size());
  EXPECT_EQ(child, holders[0].pid);
  EXPECT_FALSE(holders[0].comm.empty());
  std::string failure;
  EXPECT_FALSE(TtyPort::Open(m_path, 115200, &failure));
  // The command name is taken from the holder found, because the child runs the same program as
  // the test and its name depends on how that was built.
  EXPECT_EQ("FAILED: " + m_path + " is held by another program (pid " +
                std::to_string(child) + " " + holders[0].comm + ")",
            failure);
  // The wait matters for the last check: only when it returns is it certain that the child has
  // ended and its descriptor is closed.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(FindTtyHolders(m_path).empty());
}

// A pattern is tried on the tty's path as well as on the device name. The first lookup matches
// both patterns and has to give 9600, from the one given first; the last matches neither and falls
// back to --baud.
TEST(Options, PerDeviceBaudRatesByPathOrName) {
  const char* argv[] = {"qernsmgr-commmgr",
                        "--config",
                        "",
                        "--watch-dir",
                        "/w",
                        "--baud",
                        "57600",
                        "--device-baud",
                        "/dev/ttyUSB*=9600",
                        "--device-baud",
                        "Acme Modem*=230400"};
  Options options;
  std::string error;
  ASSERT_EQ(ParseResult::kRun,
            ParseOptions(11, const_cast<char**>(argv), &options, &error))
      << error;
  EXPECT_FALSE(options.useUdev) << "a watch dir alone means no udev";
  EXPECT_EQ(9600, BaudFor(options, "/dev/ttyUSB3", "Acme Modem X100"));
  EXPECT_EQ(230400, BaudFor(options, "/dev/ttyACM0", "Acme Modem X100"));
  EXPECT_EQ(57600, BaudFor(options, "/dev/ttyACM0", "Other"));
}

TEST(Tty, FailureTexts) {
  // An array rather than a pointer to a literal, since mkstemp writes the final name into it.
  char file[] = "/tmp/qern-not-a-tty-XXXXXX";
  close(mkstemp(file));
  std::string failure;
  EXPECT_FALSE(TtyPort::Open(file, 115200, &failure));
  // Position 0 means the message begins with this text; whatever follows it is left open.
  EXPECT_EQ(0u, failure.find("FAILED: " + std::string(file) + " is not a tty"))
      << failure;
  unlink(file);
  EXPECT_FALSE(TtyPort::Open("/nonexistent/tty", 115200, &failure));
  EXPECT_EQ(0u, failure.find("FAILED: cannot open /nonexistent/tty"))
      << failure;
  // 0 stands for a rate that has no termios constant.
  EXPECT_EQ(0u, BaudToSpeed(12345));
}

}  // namespace
}  // namespace commmgr
