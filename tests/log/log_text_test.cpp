#include "log/log_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "log/log_file.h"
#include "log_test_util.h"

namespace {

// The data in a heap block of exactly its length, without a terminator, so
// that a read beyond it is caught by the address sanitizer.
std::string ShowExact(const std::string& strData) {
  std::unique_ptr<char[]> pExact(new char[strData.size()]);
  std::memcpy(pExact.get(), strData.data(), strData.size());
  return MakeLogText(pExact.get(), static_cast<int32_t>(strData.size()));
}

}  // namespace

TEST(MakeLogText, ShowsTextUpToZeroByteOrLength) {
  EXPECT_EQ(MakeLogText(nullptr, 5), "");
  EXPECT_EQ(MakeLogText("abc", 0), "");
  EXPECT_EQ(MakeLogText("abc", -1), "");
  EXPECT_EQ(ShowExact("abc"), "abc");
  EXPECT_EQ(ShowExact(std::string("abc\0def", 7)), "abc");
  EXPECT_EQ(ShowExact(std::string("\0abc", 4)), "");
  EXPECT_EQ(MakeLogText("abcdef", 3), "abc");
  EXPECT_EQ(ShowExact("50% %s %n\r\n"), R"(50% %s %n\r\n)");
}

TEST(MakeLogText, MasksCredentialArgumentsToTheEndOfTheLine) {
  const struct {
    const char* szName;
    std::string strData;
    std::string strShown;
  } kCases[] = {
      // Shown with the line ends escaped (raw strings: \r is two
      // characters there).
      {"pin", "AT+CPIN=\"1234\"\r", R"(AT+CPIN=###\r)"},
      {"pin with new pin", "AT+CPIN=\"12345678\",\"4321\"\r\n",
       R"(AT+CPIN=###\r\n)"},
      {"lower case", "at+cpin=\"1234\"\r", R"(at+cpin=###\r)"},
      {"mixed case", "At+CpWd=\"SC\",\"1\",\"2\"\n", R"(At+CpWd=###\n)"},
      {"pin2 is not left behind", "AT+CPIN2=\"5678\"\r", R"(AT+CPIN2=###\r)"},
      {"password change", "AT+CPWD=\"SC\",\"1234\",\"5678\"\r",
       R"(AT+CPWD=###\r)"},
      {"facility lock", "AT+CLCK=\"SC\",1,\"1234\"\r", R"(AT+CLCK=###\r)"},
      {"context auth", "AT+CGAUTH=1,1,\"user\",\"secret\"\r",
       R"(AT+CGAUTH=###\r)"},
      {"no line end", "AT+CPIN=1234", "AT+CPIN=###"},
      {"empty argument", "AT+CPIN=\r", R"(AT+CPIN=###\r)"},
      {"echo and answer", "AT+CPIN=\"1234\"\r\r\nOK\r\n",
       R"(AT+CPIN=###\r\r\nOK\r\n)"},
      {"each line on its own",
       "AT+CPIN=\"1\"\nAT+CGMI\nAT+CPWD=\"SC\",\"2\",\"3\"\nOK",
       R"(AT+CPIN=###\nAT+CGMI\nAT+CPWD=###\nOK)"},
      {"in a chained command", "AT+CGMI;+CLCK=\"SC\",0,\"9999\";+CGMM\r",
       R"(AT+CGMI;+CLCK=###\r)"},
      {"query untouched", "AT+CPIN?\r\n+CPIN: READY\r\n",
       R"(AT+CPIN?\r\n+CPIN: READY\r\n)"},
      {"test form is masked as well", "AT+CLCK=?\r", R"(AT+CLCK=###\r)"},
      {"other commands untouched", "AT+CPINX=1\rAT+CGDCONT=1,\"IP\"\r",
       R"(AT+CPINX=1\rAT+CGDCONT=1,"IP"\r)"},
      {"cut off before the equals sign", "AT+CPIN", "AT+CPIN"},
      {"secret after a zero byte is not shown",
       std::string("OK\0AT+CPIN=1234", 15), "OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(ShowExact(c.strData), c.strShown);
  }
}

TEST(MakeLogText, LargeMessageKeepsEverythingButTheSecret) {
  std::string strData;
  std::string strShown;
  for (int i = 0; i < 450; ++i) {
    strData += "+CSQ: 17,99\r\n+CREG: 1\r\n";
    strShown += R"(+CSQ: 17,99\r\n+CREG: 1\r\n)";
  }
  strData += "AT+CPIN=\"0000\"\r\nOK";
  strShown += R"(AT+CPIN=###\r\nOK)";
  ASSERT_GT(strData.size(), 10000u);
  EXPECT_EQ(ShowExact(strData), strShown);
}

// Control characters can neither end a log line nor start a line of their
// own: each is written as an escape. Printable text, the backslash and
// bytes above 0x7F (UTF-8 text) are shown exactly as they are.
TEST(MakeLogText, EscapesControlCharactersAndKeepsPrintableText) {
  const struct {
    const char* szName;
    std::string strData;
    std::string strShown;
  } kCases[] = {
      {"printable text unchanged", "+CSQ: 21,99 OK \"x\" 100% ~{}",
       "+CSQ: 21,99 OK \"x\" 100% ~{}"},
      {"backslash unchanged", R"(C:\dir\r)", R"(C:\dir\r)"},
      {"UTF-8 unchanged", "Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F"},
      {"line ends", "OK\r\n", R"(OK\r\n)"},
      {"a forged line",
       "OK\n[2011-03-04 05:06:07:089] INFO:ReConnect To Server ok.",
       R"(OK\n[2011-03-04 05:06:07:089] INFO:ReConnect To Server ok.)"},
      {"other controls in hex", "\x01\x09\x1b[2J\x1f\x7f",
       R"(\x01\x09\x1B[2J\x1F\x7F)"},
      {"a masked secret's line end", "AT+CPIN=\"1\"\r\nOK\x1a",
       R"(AT+CPIN=###\r\nOK\x1A)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    const std::string strShown = ShowExact(c.strData);
    EXPECT_EQ(strShown, c.strShown);
    for (const char ch : strShown) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
    }
  }
}

// A log line's data text is built in a buffer of its own for short data and
// as a string for long data: both give what MakeLogText gives, at every
// length around the edge between them and with every byte escaped (the
// text four times the data).
TEST(CLogDataText, GivesMakeLogTextAtEveryLength) {
  qern_test::LogReader log;  // the text is made only while the log is open
  for (const std::string strUnit : {"a", "\x01", "\r\n", "+CPIN=1\r"}) {
    for (size_t nBytes : {1, 200, 255, 256, 257, 300, 1024, 10240}) {
      std::string strData;
      while (strData.size() < nBytes) strData += strUnit;
      strData.resize(nBytes);
      SCOPED_TRACE(
          std::to_string(nBytes) + " bytes of " +
          MakeLogText(strUnit.data(), static_cast<int32_t>(strUnit.size())));
      std::unique_ptr<char[]> pExact(new char[nBytes]);
      std::memcpy(pExact.get(), strData.data(), nBytes);
      const int32_t lLen = static_cast<int32_t>(nBytes);
      EXPECT_EQ(CLogDataText(pExact.get(), lLen).c_str(),
                MakeLogText(pExact.get(), lLen));
    }
  }
  EXPECT_STREQ(CLogDataText(nullptr, 5).c_str(), "");
  EXPECT_STREQ(CLogDataText("abc", 0).c_str(), "");
  EXPECT_STREQ(CLogDataText("ab\0cd", 5).c_str(), "ab");
}
