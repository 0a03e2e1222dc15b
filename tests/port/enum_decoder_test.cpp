// The port-list decoder on hand-built answers, including malformed ones.
#include "port/enum_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds an answer in the server's layout.
class Answer {
 public:
  // Copies the four bytes as they lie in memory, so lengths, counts and values go out in host byte
  // order. On a little-endian machine 7 becomes 07 00 00 00.
  Answer& Int(int32_t lValue) {
    const char* p = reinterpret_cast<const char*>(&lValue);
    m_bytes.insert(m_bytes.end(), p, p + 4);
    return *this;
  }
  // The length goes first and no terminator follows, so "Dev" takes 4 + 3 = 7 bytes.
  Answer& Text(const std::string& str) {
    Int(static_cast<int32_t>(str.size()));
    m_bytes.insert(m_bytes.end(), str.begin(), str.end());
    return *this;
  }
  Answer& Item(int32_t lValue1, const std::string& str, int32_t lValue2) {
    return Int(lValue1).Text(str).Int(lValue2);
  }
  const std::vector<char>& Bytes() const { return m_bytes; }

 private:
  std::vector<char> m_bytes;
};

// The record with guard bytes on both sides, and the answer in a buffer of
// exactly its size, so over-reads and over-writes show.
struct Decoded {
  static constexpr size_t kGuard = 64;
  // The record lies 64 bytes in, and the zeroing in the constructor leaves the 0xA5 on either side
  // in place for GuardsIntact to look for.
  std::vector<unsigned char> storage =
      std::vector<unsigned char>(sizeof(QERN_PORT_INFO) + 2 * kGuard, 0xA5);
  int32_t lResult = 0;

  explicit Decoded(const std::vector<char>& answer) {
    std::memset(Info(), 0, sizeof(QERN_PORT_INFO));
    std::unique_ptr<char[]> pExact(new char[answer.size() + 1]);
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!answer.empty())
      std::memcpy(pExact.get(), answer.data(), answer.size());
    lResult = DecodePortInfo(pExact.get(), static_cast<int32_t>(answer.size()),
                             Info());
  }
  QERN_PORT_INFO* Info() {
    return reinterpret_cast<QERN_PORT_INFO*>(storage.data() + kGuard);
  }
  // One index walks inwards from both ends: i = 0 tests the first and the last byte of storage, i
  // = 63 the two guard bytes that touch the record.
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (storage[i] != 0xA5 || storage[storage.size() - 1 - i] != 0xA5)
        return false;
    }
    return true;
  }
  // Looks at raw bytes instead of fields, so stray bytes behind a text's terminator or in an
  // unused entry show as well.
  bool AllZero() {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(Info());
    for (size_t i = 0; i < sizeof(QERN_PORT_INFO); ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  }
};

TEST(EnumDecoder, RecordLayoutIsTheWireContract) {
  // A 4-byte count and 64 entries of 4484 bytes: 4 + 286976 = 286980. A changed capacity or added
  // padding shows up here.
  EXPECT_EQ(sizeof(QERN_PORT_INFO), 286980u);
  EXPECT_EQ(sizeof(QERN_PORT_ENTRY), 4484u);
  EXPECT_EQ(sizeof(QERN_PORT_ITEM), 264u);
  EXPECT_EQ(offsetof(QERN_PORT_INFO, entries[1]), 4u + 4484u);
  EXPECT_EQ(offsetof(QERN_PORT_ENTRY, items[1]), 132u + 264u);
}

TEST(EnumDecoder, DecodesTheExampleAnswerAndLeavesEverythingElseZero) {
  Answer a;
  a.Int(1).Text("Dev").Int(2).Item(7, "COM7", 1).Item(8, "COM8", 0);
  // Count 4, "Dev" 7, item count 4 and two items of 4 + 4 + 4 + 4 = 16 bytes each make 47.
  ASSERT_EQ(a.Bytes().size(), 47u);
  Decoded d(a.Bytes());
  ASSERT_EQ(d.lResult, QERNMGR_SUCCESS);
  QERN_PORT_INFO* p = d.Info();
  EXPECT_EQ(p->lEntryCount, 1);
  // Reading the field as a C string relies on a zero after the text, which the answer itself does
  // not carry.
  EXPECT_EQ(std::string(p->entries[0].szEntryText), "Dev");
  EXPECT_EQ(p->entries[0].lItemCount, 2);
  EXPECT_EQ(p->entries[0].items[0].lValue1, 7);
  EXPECT_EQ(std::string(p->entries[0].items[0].szItemText), "COM7");
  EXPECT_EQ(p->entries[0].items[0].lValue2, 1);
  EXPECT_EQ(p->entries[0].items[1].lValue1, 8);
  EXPECT_EQ(p->entries[0].items[1].lValue2, 0);
  // Blank out what was decoded: the rest must be zero.
  std::memset(p->entries[0].szEntryText, 0, 4);
  std::memset(p->entries[0].items[0].szItemText, 0, 5);
  std::memset(p->entries[0].items[1].szItemText, 0, 5);
  p->lEntryCount = 0;
  p->entries[0].lItemCount = 0;
  p->entries[0].items[0].lValue1 = p->entries[0].items[0].lValue2 = 0;
  // The lValue2 of this item needs no reset, since it was decoded as 0.
  p->entries[0].items[1].lValue1 = 0;
  EXPECT_TRUE(d.AllZero());
  EXPECT_TRUE(d.GuardsIntact());
}

TEST(EnumDecoder, ClipsLongTextsButReadsPastThemInFull) {
  Answer a;
  a.Int(1).Text(std::string(200, 'e')).Int(1).Item(5, std::string(300, 'i'), 9);
  Decoded d(a.Bytes());
  ASSERT_EQ(d.lResult, QERNMGR_SUCCESS);
  const QERN_PORT_ENTRY& e = d.Info()->entries[0];
  // A clipped text fills all 128 bytes and leaves no room for a terminator, so the length is given
  // explicitly. Reading it as a C string would run on into the next field.
  EXPECT_EQ(std::string(e.szEntryText, 128), std::string(128, 'e'));
  EXPECT_EQ(e.lItemCount, 1);  // read after all 200 bytes
  EXPECT_EQ(std::string(e.items[0].szItemText, 256), std::string(256, 'i'));
  EXPECT_EQ(e.items[0].lValue1, 5);
  // This value lies behind all 300 text bytes. A decoder that moved on by only the 256 it stored
  // would read four 'i' characters here.
  EXPECT_EQ(e.items[0].lValue2, 9);
  EXPECT_TRUE(d.GuardsIntact());
}

TEST(EnumDecoder, CountsAreStoredAsSentAndOnlyWhatFitsIsFilled) {
  Answer a;
  // The answer claims 70 entries but carries 64, the capacity of the record. Success shows that
  // the decoder stops at the capacity and does not look for the other six.
  a.Int(70);
  for (int i = 0; i < 64; ++i) a.Text("e" + std::to_string(i)).Int(0);
  Decoded d(a.Bytes());
  ASSERT_EQ(d.lResult, QERNMGR_SUCCESS);
  EXPECT_EQ(d.Info()->lEntryCount, 70);
  EXPECT_EQ(std::string(d.Info()->entries[63].szEntryText), "e63");
  EXPECT_TRUE(d.GuardsIntact());

  // Items past 16 are passed over so the next entry is found where it is.
  Answer b;
  b.Int(2).Text("many").Int(17);
  for (int j = 0; j < 17; ++j) b.Item(j, "p" + std::to_string(j), 1);
  b.Text("next").Int(1).Item(99, "q", 0);
  Decoded db(b.Bytes());
  ASSERT_EQ(db.lResult, QERNMGR_SUCCESS);
  // The stored count can exceed the 16 items held, so whoever loops over a record has to bound the
  // index by the capacity too.
  EXPECT_EQ(db.Info()->entries[0].lItemCount, 17);
  EXPECT_EQ(db.Info()->entries[0].items[15].lValue1, 15);
  EXPECT_EQ(std::string(db.Info()->entries[1].szEntryText), "next");
  EXPECT_EQ(db.Info()->entries[1].items[0].lValue1, 99);
  EXPECT_TRUE(db.GuardsIntact());

  // A count of zero is a valid answer of four bytes, unlike the answer of no bytes at all, which
  // the next test expects to be refused.
  Decoded empty(Answer().Int(0).Bytes());
  EXPECT_EQ(empty.lResult, QERNMGR_SUCCESS);
  EXPECT_TRUE(empty.AllZero());
}

TEST(EnumDecoder, MalformedAnswersAreRefusedWithAnEmptyRecord) {
  struct Case {
    const char* szName;
    std::vector<char> bytes;
  };
  Answer good;
  good.Int(1).Text("Dev").Int(1).Item(7, "COM7", 1);
  std::vector<char> truncated = good.Bytes();
  // Cuts 31 bytes to 29, which leaves half of the final lValue2.
  truncated.resize(truncated.size() - 2);
  // All zeros would start with a valid count of 0, so this case is aimed at the length alone.
  std::vector<char> tooLong(QERN_ENUM_WORK_AREA + 1, 0);
  const Case cases[] = {
      {"empty answer", {}},
      {"count cut short", {1, 0}},
      {"negative text length", Answer().Int(1).Int(-5).Bytes()},
      {"text length past the end", Answer().Int(1).Int(1000).Bytes()},
      {"entry missing", Answer().Int(3).Text("a").Int(0).Bytes()},
      {"item count past the end",
       Answer().Int(1).Text("a").Int(2).Item(1, "x", 0).Bytes()},
      {"negative item text length",
       Answer().Int(1).Text("a").Int(1).Int(1).Int(-1).Bytes()},
      {"last value cut short", truncated},
      {"longer than the work area", tooLong},
  };
  for (const Case& c : cases) {
    Decoded d(c.bytes);
    EXPECT_EQ(d.lResult, QERNMGR_ERR_FAILED) << c.szName;
    // Some cases break off after a readable entry, such as "entry missing" with one of three
    // present. What was decoded up to then must not stay in the record.
    EXPECT_TRUE(d.AllZero()) << c.szName;
    EXPECT_TRUE(d.GuardsIntact()) << c.szName;
  }
}

}  // namespace
