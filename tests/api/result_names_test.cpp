// Every result the library returns has a name and a short text, from C
// and from C++ (QERNSMgr.hpp's error codes); the version numbers agree.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "QERNSMgr.h"
#include "QERNSMgr.hpp"

// The same lookup compiled as C, in result_text_c.c, so that the tests can compare both languages.
extern "C" const char* qern_c_result_text(int lResult);

namespace {

// The value from the header stands next to the number written out by hand, so a changed constant
// shows up as a mismatch.
struct NamedResult {
  const char* szName;
  int lValue;
  int lExpectedValue;
  const char* szText;
};

// The values are part of the interface: names must never move them.
const NamedResult kResults[] = {
    {"QERNMGR_SUCCESS", QERNMGR_SUCCESS, 20000, "success"},
    {"QERNMGR_ERR_PARAM", QERNMGR_ERR_PARAM, 20001, "invalid argument"},
    {"QERNMGR_ERR_FAILED", QERNMGR_ERR_FAILED, 20002, "operation failed"},
    {"QERNMGR_ERR_NOT_INIT", QERNMGR_ERR_NOT_INIT, 20003,
     "library not initialised"},
    {"QERNMGR_ERR_NO_MEMORY", QERNMGR_ERR_NO_MEMORY, 20004, "out of memory"},
    {"QERNMGR_ERR_TIMEOUT", QERNMGR_ERR_TIMEOUT, 20005, "timed out"},
    {"QERNMGR_ERR_TABLE_FULL", QERNMGR_ERR_TABLE_FULL, 20008,
     "callback table full"},
    {"QERNMGR_ERR_BAD_FRAME", QERNMGR_ERR_BAD_FRAME, 20012, "bad frame"},
    {"QERNMGR_ERR_BAD_PORT", QERNMGR_ERR_BAD_PORT, 20013,
     "port number outside 0..255"},
    {"QERNMGR_ERR_REQUEST", QERNMGR_ERR_REQUEST, -1,
     "request not sent or refused"},
    {"QERNMGR_PORT_FREE", QERNMGR_PORT_FREE, 20050, "port free"},
    {"QERNMGR_PORT_NOT_FOUND", QERNMGR_PORT_NOT_FOUND, 20052, "port not found"},
    {"QERNMGR_PORT_UNAVAILABLE", QERNMGR_PORT_UNAVAILABLE, 20053,
     "port unavailable"},
    {"QERNMGR_PORT_STATE_TIMEOUT", QERNMGR_PORT_STATE_TIMEOUT, 20054,
     "port state timed out"},
    {"QERNMGR_DEV_STATE_INSERT", QERNMGR_DEV_STATE_INSERT, 20200,
     "device inserted"},
    {"QERNMGR_DEV_STATE_PULLOUT", QERNMGR_DEV_STATE_PULLOUT, 20201,
     "device pulled out"},
};

// Each text is checked through C++ and through C against the same table.
TEST(ResultNames, KeepTheirValuesAndHaveDistinctTexts) {
  std::set<std::string> texts;
  for (const NamedResult& r : kResults) {
    SCOPED_TRACE(r.szName);
    EXPECT_EQ(r.lValue, r.lExpectedValue);
    EXPECT_STREQ(QERNMGR_ResultText(r.lValue), r.szText);
    EXPECT_STREQ(qern_c_result_text(r.lValue), r.szText);
    // insert reports false when the text is already in the set, which would mean that two results
    // cannot be told apart by their text.
    EXPECT_TRUE(texts.insert(r.szText).second) << "text used twice";
  }
}

// The values lie in the gaps and next to the edges of the known ones: 20051 falls between
// PORT_FREE and PORT_NOT_FOUND, and 20199 and 20202 surround the two device states. Zero is
// unknown too, since success is 20000.
TEST(ResultNames, AnyOtherValueIsUnknown) {
  for (int lValue : {0, 1, -2, 20006, 20051, 20055, 20199, 20202, 2147483647}) {
    SCOPED_TRACE(lValue);
    EXPECT_STREQ(QERNMGR_ResultText(lValue), "unknown result");
    EXPECT_STREQ(qern_c_result_text(lValue), "unknown result");
  }
}

TEST(ResultNames, CppErrorCodesCarryTheNumbersAndTexts) {
  // An error_code is false only when its value is 0, so success cannot carry its own number 20000
  // here. That is why the loop below leaves it out.
  EXPECT_FALSE(qernsmgr::MakeErrorCode(QERNMGR_SUCCESS));
  for (const NamedResult& r : kResults) {
    if (r.lValue == QERNMGR_SUCCESS) continue;
    SCOPED_TRACE(r.szName);
    const std::error_code error = qernsmgr::MakeErrorCode(r.lValue);
    // ERR_REQUEST is -1, which still counts as an error because the test is for non-zero, not for
    // positive.
    EXPECT_TRUE(error);
    EXPECT_EQ(error.value(), r.lValue);
    // Categories compare by address, so ResultCategory must return the same object that
    // MakeErrorCode used.
    EXPECT_EQ(error.category(), qernsmgr::ResultCategory());
    EXPECT_EQ(error.message(), r.szText);
  }
  EXPECT_STREQ(qernsmgr::ResultCategory().name(), "qernsmgr");
  // The standard leaves the exact layout of what() open, so only the presence of the result's text
  // is checked.
  const std::system_error thrown(qernsmgr::MakeErrorCode(QERNMGR_ERR_PARAM),
                                 "QERNMGR_Init");
  EXPECT_NE(std::string(thrown.what()).find("invalid argument"),
            std::string::npos);
}

// The pairs show where matching stops: "CONNECT 9600" is final with its extra word, but
// "CONNECTED" is not, and "OK" is final while "OKAY" is not. An information line such as "+CSQ:
// 20,99" does not end a command, although it starts with "+" like the CME and CMS errors.
TEST(ResultNames, FinalResultLinesOfACommand) {
  const struct {
    const char* szLine;
    bool bFinal;
  } kLines[] = {{"OK", true},
                {"ERROR", true},
                {"+CME ERROR: 10", true},
                {"+CMS ERROR: 500", true},
                {"NO CARRIER", true},
                {"BUSY", true},
                {"NO ANSWER", true},
                {"NO DIALTONE", true},
                {"CONNECT 9600", true},
                {"OKAY", false},
                {"+CSQ: 20,99", false},
                {"Manufacturer: Qern", false},
                {" OK", true},  // blanks around a line are ignored
                {"CONNECTED", false},
                {"", false}};
  for (const auto& c : kLines) {
    EXPECT_EQ(qernsmgr::IsFinalResultLine(c.szLine), c.bFinal) << c.szLine;
  }
}

// The text, the three parts and the combined number are separate macros, so this catches a version
// change made in only some of them.
TEST(Version, NumbersTextAndNumberAgree) {
  const std::string strText = std::to_string(QERNMGR_VERSION_MAJOR) + "." +
                              std::to_string(QERNMGR_VERSION_MINOR) + "." +
                              std::to_string(QERNMGR_VERSION_PATCH);
  EXPECT_EQ(strText, QERNMGR_VERSION_STRING);
  // Minor and patch have two decimal digits each: 1.2.3 gives 10203. Either of them reaching 100
  // would run into the part above it.
  EXPECT_EQ(QERNMGR_VERSION_NUMBER, QERNMGR_VERSION_MAJOR * 10000 +
                                        QERNMGR_VERSION_MINOR * 100 +
                                        QERNMGR_VERSION_PATCH);
  EXPECT_GE(QERNMGR_VERSION_MAJOR, 1);
}

}  // namespace
