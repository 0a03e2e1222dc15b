// The client-side rules of QERNSMgr.hpp from the table shared with the
// Python tests (tests/support/client_cases.toml): final results,
// unsolicited codes, answer streams through Command() and port lists
// through Session::List(), the last two over the library and the scripted
// peer on the real pipe.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QERNSMgr.hpp"
#include "library_fixture.h"
#include "protocol/data_node.h"

namespace {

using qern_port_test::Int32;
using qern_port_test::LibraryTest;

// The table is parsed at the first call and kept in a static, so the arrays and nodes that the
// helpers below hand out by reference stay valid for the rest of the run.
const toml::table& Cases() {
  static const toml::table s_cases = toml::parse_file(QERN_CLIENT_CASES);
  return s_cases;
}

const toml::array& Table(const char* name) {
  const toml::array* cases = Cases()[name].as_array();
  // A table that is missing or renamed throws its own name. Without this a test would have nothing
  // to loop over and might pass without checking a case.
  if (cases == nullptr) throw std::runtime_error(name);
  return *cases;
}

std::string Text(const toml::node_view<const toml::node>& node) {
  // An absent key gives a visible marker instead of an empty text, because empty has a meaning of
  // its own in the table: a final without text stands for an answer that never ends.
  return node.value<std::string>().value_or("(missing)");
}

int64_t Number(const toml::node_view<const toml::node>& node) {
  // The fallback lies outside the values a case would expect, so a forgotten key shows up as a
  // failed comparison.
  return node.value<int64_t>().value_or(-999);
}

std::vector<std::string> Texts(const toml::node_view<const toml::node>& node) {
  std::vector<std::string> out;
  // A missing array counts as empty, so a case can leave out a list it does not need. An item that
  // is not a string keeps its place as a marker.
  if (const toml::array* items = node.as_array())
    for (const toml::node& item : *items)
      out.push_back(item.value<std::string>().value_or("(missing)"));
  return out;
}

const char* KindWord(qernsmgr::FinalResult kind) {
  // The words are those of the table's kind column. The switch has no default, so a compiler that
  // checks enums can point out a new kind that is not handled here.
  switch (kind) {
    case qernsmgr::FinalResult::kSuccess:
      return "success";
    case qernsmgr::FinalResult::kError:
      return "error";
    case qernsmgr::FinalResult::kNone:
      break;
  }
  return "none";
}

TEST(CppApiRules, FinalResultsAndUnsolicitedCodesFollowTheSharedTable) {
  for (const toml::node& node : Table("final_line")) {
    // Looking up an absent key through a view gives an empty view, on which the helpers can apply
    // their fallbacks.
    toml::node_view<const toml::node> c(node);
    const std::string line = Text(c["line"]);
    EXPECT_EQ(KindWord(qernsmgr::ClassifyFinalLine(line)), Text(c["kind"]))
        << "'" << line << "'";
    // The yes-or-no function has to agree with the classification: success and error are both
    // final, none is not.
    EXPECT_EQ(qernsmgr::IsFinalResultLine(line), Text(c["kind"]) != "none");
  }
  for (const toml::node& node : Table("unsolicited")) {
    toml::node_view<const toml::node> c(node);
    // The command is passed along because the same line may be part of the answer to one command
    // and unsolicited during another.
    EXPECT_EQ(qernsmgr::IsUnsolicitedLine(Text(c["line"]), Text(c["command"])),
              c["unsolicited"].value<bool>().value_or(false))
        << Text(c["line"]) << " during " << Text(c["command"]);
  }
}

class CppApiRulesPeer : public LibraryTest {
 protected:
  void SetUp() override {
    StartPeer();
    m_session = std::make_unique<qernsmgr::Session>(m_logDir.Path());
    m_pServer = m_pPeer->Accept(5000);
    // A fatal failure in SetUp() keeps the test body from running, so the tests can use m_pServer
    // without checking it again.
    ASSERT_TRUE(m_pServer) << "the library did not connect";
  }
  void TearDown() override {
    // The session ends before the base fixture cleans up. Left to the destructor of the member, it
    // would still hold the library while TearDown() runs.
    m_session.reset();
    LibraryTest::TearDown();
  }

  std::unique_ptr<qernsmgr::Session> m_session;
};

TEST_F(CppApiRulesPeer, AnswerStreamsGiveTheSharedTablesLines) {
  constexpr int32_t kPort = 7;
  std::mutex mutex;
  std::vector<std::string> unsolicited;
  // One handler serves all the cases, so its list is emptied at the start of each. The mutex
  // guards it against the library calling in from another thread.
  ASSERT_FALSE(m_session->OnUnsolicited(kPort, [&](std::string_view line) {
    std::lock_guard<std::mutex> hold(mutex);
    unsolicited.emplace_back(line);
  }));
  for (const toml::node& node : Table("answer")) {
    toml::node_view<const toml::node> c(node);
    SCOPED_TRACE(Text(c["name"]));
    {
      std::lock_guard<std::mutex> hold(mutex);
      unsolicited.clear();
    }
    const std::string command = Text(c["command"]);
    const std::vector<std::string> chunks = Texts(c["chunks"]);
    qern_test::PeerClient* pServer = m_pServer.get();
    // The task refers to variables of this loop pass, so get() below must finish it before the
    // pass ends.
    std::future<std::string> device = std::async(std::launch::async, [&] {
      auto request = pServer->ReceiveFrame(5000);
      if (!request) return std::string("(no write)");
      pServer->SendFrame(kPort, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                         "SUCCEED");
      for (const std::string& chunk : chunks) {
        pServer->SendFrame(kPort, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return request->payload;
    });
    // A case with an empty final never completes, and Command() has to run into its time-out; 300
    // ms keep that short. For the others 5000 ms is just an upper limit, as the final line ends
    // the wait.
    const bool answers = !Text(c["final"]).empty();
    const qernsmgr::CommandResult result = m_session->Command(
        kPort, command, std::chrono::milliseconds(answers ? 5000 : 300));
    EXPECT_EQ(device.get(), command + "\r");
    if (answers) {
      EXPECT_FALSE(result.error) << result.error.message();
    } else {
      EXPECT_EQ(result.error, qernsmgr::MakeErrorCode(QERNMGR_ERR_TIMEOUT));
      EXPECT_EQ(result.error.cause(), QERNMGR_WHY_TIMEOUT);
    }
    // Lines are compared in both branches, since a command that timed out must still return those
    // it had collected.
    EXPECT_EQ(result.lines, Texts(c["lines"]));
    EXPECT_EQ(result.final, Text(c["final"]));
    EXPECT_EQ(result.Ok(), c["ok"].value<bool>().value_or(false));
    std::lock_guard<std::mutex> hold(mutex);
    // Unsolicited lines go to the handler and are missing from the result's lines, so the two
    // lists together account for the stream.
    EXPECT_EQ(unsolicited, Texts(c["unsolicited"]));
  }
}

// The ENUMERATE answer of a case: counts, then texts with their lengths.
std::string EncodePortList(const toml::node_view<const toml::node>& c) {
  // Numbers and texts follow one another without separators. One entry "ab" with port 3, path "/x"
  // and use 1 gives 1, 2, "ab", 1, 3, 2, "/x", 1: the entry count, then each text after its
  // length.
  const toml::array* entries = c["entries"].as_array();
  std::string payload =
      Int32(entries ? static_cast<int32_t>(entries->size()) : 0);
  if (entries == nullptr) return payload;
  for (const toml::node& node : *entries) {
    toml::node_view<const toml::node> entry(node);
    const std::string text = Text(entry["text"]);
    // Each entry needs an items array, an empty one if it has no ports.
    const toml::array* items = entry["items"].as_array();
    payload += Int32(static_cast<int32_t>(text.size())) + text;
    // A case may state an item_count that differs from the items it lists, to build a payload
    // whose count does not fit its content.
    payload += Int32(static_cast<int32_t>(
        entry["item_count"].value<int64_t>().value_or(items->size())));
    for (const toml::node& itemNode : *items) {
      toml::node_view<const toml::node> item(itemNode);
      const std::string path = Text(item["text"]);
      payload += Int32(static_cast<int32_t>(Number(item["port"]))) +
                 Int32(static_cast<int32_t>(path.size())) + path +
                 Int32(static_cast<int32_t>(Number(item["use"])));
    }
  }
  return payload;
}

TEST_F(CppApiRulesPeer, PortListPayloadsGiveTheSharedTablesPorts) {
  for (const toml::node& node : Table("port_list")) {
    toml::node_view<const toml::node> c(node);
    SCOPED_TRACE(Text(c["name"]));
    const std::string payload = EncodePortList(c);
    qern_test::PeerClient* pServer = m_pServer.get();
    std::future<std::string> server = std::async(std::launch::async, [&] {
      auto request = pServer->ReceiveFrame(5000);
      if (!request) return std::string("(no request)");
      pServer->SendFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL, payload);
      return request->payload;
    });
    const qernsmgr::PortList list = m_session->List();
    EXPECT_EQ(server.get(), "ENUMERATE");
    const toml::array* expected = c["ports"].as_array();
    ASSERT_TRUE(expected);
    // The sizes must match before the loop indexes both lists with the same i.
    ASSERT_EQ(list.ports.size(), expected->size());
    for (size_t i = 0; i < list.ports.size(); ++i) {
      toml::node_view<const toml::node> want(expected->get(i));
      const qernsmgr::PortInfo& got = list.ports[i];
      SCOPED_TRACE("port " + std::to_string(got.port));
      EXPECT_EQ(got.device, Text(want["device"]));
      EXPECT_EQ(got.port, Number(want["port"]));
      EXPECT_EQ(got.path, Text(want["path"]));
      EXPECT_EQ(got.use, Number(want["use"]));
      // A bool has no spare value to mark a missing key, so the fallback is the opposite of what
      // was read, which is sure to fail.
      EXPECT_EQ(got.open, want["open"].value<bool>().value_or(!got.open));
      EXPECT_EQ(got.interfaceNumber, Text(want["interface"]));
      EXPECT_EQ(got.holderPid, Number(want["holder_pid"]));
      EXPECT_EQ(got.holderName, Text(want["holder_name"]));
    }
    // The cast asks whether the case has a cut entry at all, not what is in it. Without one, both
    // counts are expected to be 0.
    EXPECT_EQ(list.cut, static_cast<bool>(c["cut"]));
    EXPECT_EQ(list.cutDevices,
              c["cut"]["devices"].value<int64_t>().value_or(0));
    EXPECT_EQ(list.cutPorts, c["cut"]["ports"].value<int64_t>().value_or(0));
  }
}

}  // namespace
