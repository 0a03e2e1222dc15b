// QERNSMgr.hpp compiled into a program that uses the shared library (on
// Windows: QERNSMgr.dll, a module with its own unwinder), as an application
// is: an exception thrown by a handler stops in the header's trampoline,
// is reported once, and the process and the library go on.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "QERNSMgr.hpp"
#include "protocol/data_node.h"
#include "protocol/wire_words.h"
#include "scripted_peer.h"
#include "test_util.h"

namespace {

TEST(CppApiModule, AThrowingHandlerNeitherEndsTheProcessNorTheLibrary) {
  qern_test::RuntimeDir runtime;
  qern_test::TempDir logDir("log");
  qern_test::ScriptedPeer peer(QERN_PIPE_NAME);
  qernsmgr::Session session(logDir.Path());
  std::unique_ptr<qern_test::PeerClient> server = peer.Accept(5000);
  ASSERT_TRUE(server) << "the library did not connect";
  std::atomic<int> lCalls{0};
  ASSERT_FALSE(session.OnData(4, [&](std::string_view data) {
    ++lCalls;
    if (data == "throw") throw std::runtime_error("from the application");
  }));
  testing::internal::CaptureStderr();
  for (const char* payload : {"throw", "throw", "after"})
    ASSERT_TRUE(
        server->SendFrame(4, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, payload));
  const bool bAllCalled =
      qern_test::WaitUntil([&] { return lCalls == 3; }, 5000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bAllCalled) << lCalls;
  EXPECT_NE(err.find("a data handler threw an exception (from the "
                     "application)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("threw"), err.rfind("threw")) << err;  // once
  // The library still answers.
  EXPECT_EQ(session.PortState(-1), QERNMGR_ERR_PARAM);
}

}  // namespace
