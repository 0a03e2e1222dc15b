// The details after the NULs of the port list's texts as the tool reads
// them (through QERNSMgr.hpp's model), and the JSON strings the tool
// writes.
#include <gtest/gtest.h>

#include <cstring>

#include "QERNSMgr.hpp"
#include "json_text.h"

namespace qerncli {
namespace {

// Pads with NULs to the fixed width; a text longer than `size` would be cut without notice. Rows
// with NULs inside give std::string an explicit length, because construction from a plain literal
// would stop at the first NUL.
std::string Field(const std::string& bytes, size_t size) {
  std::string field = bytes;
  field.resize(size, '\0');
  return field;
}

// The header's view of an item whose text field holds `field`.
qernsmgr::PortInfo ParsePortDetails(const char* field, size_t size) {
  QERN_PORT_ITEM item{};
  // No NUL is added after the copy, so a row as wide as szItemText reaches DecodePort
  // unterminated.
  std::memcpy(item.szItemText, field, std::min(size, sizeof item.szItemText));
  return qernsmgr::DecodePort(item, "device");
}

// The interface comes from an `if=` detail of two hex digits, else from `-ifXX` in the path, else
// it stays empty: "/x-if04" with `if=4` gives "04", but "/x/usb-A-if01-port0" with `if=03` gives
// "03". A holder is a pid, then optionally a space and a name that may hold spaces itself, so
// `holder=4242 mini com` gives 4242 and "mini com".
TEST(PortDetailsTest, ReadsTheDetailsAfterThePath) {
  struct Case {
    const char* name;
    std::string field;  // the item's text as the server sent it
    std::string path, iface;
    // 0 when no valid holder is expected; a pid may still come with an empty name, as from
    // `holder=17`.
    int32_t pid;
    std::string holder;
  } cases[] = {
      {"plain path", Field("/dev/ttyUSB2", 256), "/dev/ttyUSB2", "", 0, ""},
      {"interface", Field(std::string("/dev/ttyUSB2\0if=02\0", 19), 256),
       "/dev/ttyUSB2", "02", 0, ""},
      {"holder and interface",
       Field(std::string("/dev/ttyUSB3\0holder=4242 mini com\0if=0a\0", 41),
             256),
       "/dev/ttyUSB3", "0a", 4242, "mini com"},
      {"by-id name without details",
       Field("/dev/serial/by-id/usb-Maker_X-if05-port0", 256),
       "/dev/serial/by-id/usb-Maker_X-if05-port0", "05", 0, ""},
      {"the detail wins over the name",
       Field(std::string("/x/usb-A-if01-port0\0if=03\0", 26), 256),
       "/x/usb-A-if01-port0", "03", 0, ""},
      {"-if not followed by two hex digits", Field("/dev/a-if0-b-ifxy", 256),
       "/dev/a-if0-b-ifxy", "", 0, ""},
      {"bad interface falls back to the name",
       Field(std::string("/x-if04\0if=4\0", 13), 256), "/x-if04", "04", 0, ""},
      {"bad holders are ignored",
       Field(std::string("/a\0holder=abc x\0", 16), 256), "/a", "", 0, ""},
      {"holder without a name", Field(std::string("/a\0holder=17\0", 13), 256),
       "/a", "", 17, ""},
      {"an empty text ends the details",
       Field(std::string("/a\0\0if=02\0", 10), 256), "/a", "", 0, ""},
      {"a detail cut off at the field's end",
       std::string("/a\0", 3) + std::string(249, 'x') + "if=0", "/a", "", 0,
       ""},
      {"a path filling the whole field", std::string(256, 'p'),
       std::string(256, 'p'), "", 0, ""},
      {"no key", Field(std::string("/a\0=02\0if=01\0", 13), 256), "/a", "01", 0,
       ""},
  };
  for (const Case& c : cases) {
    const qernsmgr::PortInfo details =
        ParsePortDetails(c.field.data(), c.field.size());
    EXPECT_EQ(details.path, c.path) << c.name;
    EXPECT_EQ(details.interfaceNumber, c.iface) << c.name;
    EXPECT_EQ(details.holderPid, c.pid) << c.name;
    EXPECT_EQ(details.holderName, c.holder) << c.name;
  }
}

// A cut needs two non-negative numbers with a comma between: `cut=3,12` gives 3 devices and 12
// ports, while `cut=3,x` leaves both at 0 instead of keeping the 3. Another detail may stand
// before it.
TEST(PortDetailsTest, ReadsTheCutOfTheList) {
  struct Case {
    std::string field;
    bool cut;
    int32_t devices, ports;
  } cases[] = {
      {Field("Modem", 128), false, 0, 0},
      {Field(std::string("Modem\0cut=3,12\0", 15), 128), true, 3, 12},
      {Field(std::string("Modem\0if=01\0cut=0,4\0", 20), 128), true, 0, 4},
      {Field(std::string("Modem\0cut=3\0", 12), 128), false, 0, 0},
      {Field(std::string("Modem\0cut=3,x\0", 14), 128), false, 0, 0},
      {Field(std::string("Modem\0cut=-1,2\0", 15), 128), false, 0, 0},
  };
  for (const Case& c : cases) {
    QERN_PORT_INFO info{};
    info.lEntryCount = 1;
    // Not clamped, unlike ParsePortDetails: the rows' width of 128 must not exceed szEntryText.
    std::memcpy(info.entries[0].szEntryText, c.field.data(), c.field.size());
    const qernsmgr::PortList list = qernsmgr::DecodePortList(info);
    EXPECT_EQ(qernsmgr::SplitDetails(c.field.data(), c.field.size()).text,
              "Modem");
    EXPECT_EQ(list.cut, c.cut) << c.field;
    EXPECT_EQ(list.cutDevices, c.devices) << c.field;
    EXPECT_EQ(list.cutPorts, c.ports) << c.field;
  }
}

// JsonString's result includes the enclosing quotes. Valid multi-byte sequences pass unchanged,
// while each byte of an invalid one gets its own escape, so the surrogate's three bytes become
// three escapes. The control row has an explicit length of 4 to keep its trailing NUL.
TEST(JsonTextTest, EscapesWhatJsonNeedsAndKeepsValidUtf8) {
  struct Case {
    std::string text, json;
  } cases[] = {
      {"OK", "\"OK\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("\x1a\x01\x7f\0", 4), "\"\\u001a\\u0001\\u007f\\u0000\""},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xb6",
       "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xb6\""},
      // Not UTF-8: each byte by its value.
      {"\xff\xc3", "\"\\u00ff\\u00c3\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json);
}

}  // namespace
}  // namespace qerncli
