// "No server" on Windows: the library opens the named pipe
// "\\.\pipe\<pipe name>"; the same open is tried here so that the system's
// error can be named.
#include <windows.h>

#include "protocol/wire_words.h"
#include "transport/server_check.h"

namespace {

std::string SystemText(DWORD error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast; LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = length > 0 && text ? std::string(text, length) : "";
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" is cut to "Access
  // is denied", so the error number follows on the same line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                          out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // Also reached when the system has no text for the code; the number is still reported.
  if (out.empty()) out = "system error";
  return out + " (error " + std::to_string(error) + ")";
}

}  // namespace

std::string DiagnoseNoServer() {
  const std::string pipe = std::string("\\\\.\\pipe\\") + QERN_PIPE_NAME;
  HANDLE handle = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return "tried " + pipe +
           ": a server serves the pipe, but the library is not connected to "
           "it or refused its owner (the library's log tells more)";
  }
  // Saved at once, before later calls can overwrite the thread's last error.
  DWORD error = GetLastError();
  std::string hint;
  if (error == ERROR_FILE_NOT_FOUND)
    hint = " (no comm-manager is running)";
  else if (error == ERROR_ACCESS_DENIED)
    hint = " (the pipe does not admit this user)";
  else if (error == ERROR_PIPE_BUSY) {
    // Blocks for up to a second. If the wait fails, its error replaces ERROR_PIPE_BUSY in the
    // message; the busy hint stays either way.
    if (!WaitNamedPipeA(pipe.c_str(), 1000)) error = GetLastError();
    hint = " (every instance of the pipe is in use)";
  }
  return "tried " + pipe + ": " + SystemText(error) + hint;
}
