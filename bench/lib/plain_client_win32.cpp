/*
 * Holds one blocking connection to a named pipe and moves whole messages over it. Connect switches
 * the handle to message mode, which Receive relies on to find where a message ends.
 * INVALID_HANDLE_VALUE stands for no connection and makes Send and Receive return false.
 */
#include <windows.h>

#include "plain_client.h"

namespace qern_bench {

namespace {
constexpr DWORD kReadChunk = 65536;
}  // namespace

struct PlainClient::Impl {
  HANDLE hPipe = INVALID_HANDLE_VALUE;
  std::string chunk = std::string(kReadChunk, '\0');
};

PlainClient::PlainClient() : m_pImpl(new Impl) {}

PlainClient::~PlainClient() { Close(); }

bool PlainClient::Connect(const std::string& name) {
  Close();
  const std::string path = "\\\\.\\pipe\\" + name;
  HANDLE hPipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (hPipe == INVALID_HANDLE_VALUE) return false;
  // A client handle starts in byte mode, where reads would not stop at message ends.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(hPipe, &mode, nullptr, nullptr)) {
    CloseHandle(hPipe);
    return false;
  }
  m_pImpl->hPipe = hPipe;
  return true;
}

bool PlainClient::Send(const std::string& message) {
  DWORD written = 0;
  return m_pImpl->hPipe != INVALID_HANDLE_VALUE &&
         WriteFile(m_pImpl->hPipe, message.data(),
                   static_cast<DWORD>(message.size()), &written, nullptr) &&
         written == message.size();
}

bool PlainClient::Receive(std::string* pMessage) {
  if (m_pImpl->hPipe == INVALID_HANDLE_VALUE) return false;
  pMessage->clear();
  for (;;) {
    DWORD count = 0;
    BOOL ok = ReadFile(m_pImpl->hPipe, &m_pImpl->chunk[0], kReadChunk, &count,
                       nullptr);
    // ERROR_MORE_DATA means the chunk is full and the message goes on: 100000 bytes arrive as
    // 65536 and then 34464, and the second read succeeds.
    if (!ok && GetLastError() != ERROR_MORE_DATA) return false;
    pMessage->append(m_pImpl->chunk.data(), count);
    if (ok) return true;
  }
}

void PlainClient::Close() {
  if (m_pImpl->hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_pImpl->hPipe);
  m_pImpl->hPipe = INVALID_HANDLE_VALUE;
}

}  // namespace qern_bench
