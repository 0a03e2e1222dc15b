#include "log/log_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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
  EXPECT_EQ(ShowExact("50% %s %n\r\n"), "50% %s %n\r\n");
}

TEST(MakeLogText, MasksCredentialArgumentsToTheEndOfTheLine) {
  const struct {
    const char* szName;
    std::string strData;
    std::string strShown;
  } kCases[] = {
      {"pin", "AT+CPIN=\"1234\"\r", "AT+CPIN=###\r"},
      {"pin with new pin", "AT+CPIN=\"12345678\",\"4321\"\r\n",
       "AT+CPIN=###\r\n"},
      {"lower case", "at+cpin=\"1234\"\r", "at+cpin=###\r"},
      {"mixed case", "At+CpWd=\"SC\",\"1\",\"2\"\n", "At+CpWd=###\n"},
      {"pin2 is not left behind", "AT+CPIN2=\"5678\"\r", "AT+CPIN2=###\r"},
      {"password change", "AT+CPWD=\"SC\",\"1234\",\"5678\"\r",
       "AT+CPWD=###\r"},
      {"facility lock", "AT+CLCK=\"SC\",1,\"1234\"\r", "AT+CLCK=###\r"},
      {"context auth", "AT+CGAUTH=1,1,\"user\",\"secret\"\r",
       "AT+CGAUTH=###\r"},
      {"no line end", "AT+CPIN=1234", "AT+CPIN=###"},
      {"empty argument", "AT+CPIN=\r", "AT+CPIN=###\r"},
      {"echo and answer", "AT+CPIN=\"1234\"\r\r\nOK\r\n",
       "AT+CPIN=###\r\r\nOK\r\n"},
      {"each line on its own",
       "AT+CPIN=\"1\"\nAT+CGMI\nAT+CPWD=\"SC\",\"2\",\"3\"\nOK",
       "AT+CPIN=###\nAT+CGMI\nAT+CPWD=###\nOK"},
      {"in a chained command", "AT+CGMI;+CLCK=\"SC\",0,\"9999\";+CGMM\r",
       "AT+CGMI;+CLCK=###\r"},
      {"query untouched", "AT+CPIN?\r\n+CPIN: READY\r\n",
       "AT+CPIN?\r\n+CPIN: READY\r\n"},
      {"test form is masked as well", "AT+CLCK=?\r", "AT+CLCK=###\r"},
      {"other commands untouched", "AT+CPINX=1\rAT+CGDCONT=1,\"IP\"\r",
       "AT+CPINX=1\rAT+CGDCONT=1,\"IP\"\r"},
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
  }
  strShown = strData;
  strData += "AT+CPIN=\"0000\"\r\nOK";
  strShown += "AT+CPIN=###\r\nOK";
  ASSERT_GT(strData.size(), 10000u);
  EXPECT_EQ(ShowExact(strData), strShown);
}
