/*
 * Sets up the extra pipe connections of a benchmark run and serves them from background threads.
 * One thread polls a connection and answers its frames until told to stop; another sits in a
 * blocking receive until its connection ends. Both destructors join their thread, so each must
 * first make its loop end.
 */
#include "connections.h"

#include <optional>
#include <string>

#include "port/qernsmgr_port.h"

namespace qern_bench {

namespace {
constexpr int kAcceptMs = 5000;
constexpr int kAnswerPollMs = 100;
}  // namespace

bool ConnectPlain(qern_test::ScriptedPeer* pPeer, PlainConnection* pOut) {
  if (!pOut->client.Connect(QERN_PIPE_NAME)) return false;
  pOut->pServer = pPeer->Accept(kAcceptMs);
  return pOut->pServer != nullptr;
}

// The thread starts inside the initializer list, which is sound only because m_thread is declared
// last: m_pConnection and m_bStop are already set when Run reads them.
Answerer::Answerer(qern_test::PeerClient* pConnection)
    : m_pConnection(pConnection), m_thread([this] { Run(); }) {}

Answerer::~Answerer() {
  m_bStop.store(true);
  m_thread.join();
}

void Answerer::Run() {
  while (!m_bStop.load()) {
    std::optional<std::string> message = m_pConnection->Receive(kAnswerPollMs);
    // No message within the poll time leads back to the stop check, so the destructor's join is
    // not held up by a silent connection.
    if (!message) continue;
    for (const qern_test::ReceivedFrame& frame :
         qern_test::DecodeFrames(*message)) {
      Answer(frame);
    }
  }
}

void Answerer::Answer(const qern_test::ReceivedFrame& frame) {
  const int32_t lPort = frame.header.lPort;
  if (frame.header.lCommandType == COMMAND_TYPE_CONTROL &&
      frame.payload == "GETPORTSTATE") {
    m_pConnection->SendFrame(lPort, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                             "PORTFREE");
  } else if (frame.header.lCommandType == COMMAND_TYPE_PORT_DATA) {
    m_pConnection->SendFrame(lPort, COMMAND_TYPE_SEND_RESULT, DATA_TYPE_AT,
                             "SUCCEED");
  }
}

bool BlockedReader::Start(qern_test::ScriptedPeer* pPeer) {
  if (!ConnectPlain(pPeer, &m_connection)) return false;
  m_thread = std::thread([this] {
    std::string message;
    while (m_connection.client.Receive(&message)) {
    }
  });
  return true;
}

BlockedReader::~BlockedReader() {
  // Receive has no timeout here, so the server's end is dropped before the join; after a failed
  // Start there may be neither server end nor thread.
  if (m_connection.pServer) m_connection.pServer->Drop();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace qern_bench
