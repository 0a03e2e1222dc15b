#include <sys/stat.h>
#include <windows.h>

#include <cstring>

#include "console.h"

namespace qerncli {

std::string DefaultLogDir(std::string* error) {
  char temp[MAX_PATH + 1] = {0};
  DWORD length = GetTempPathA(sizeof(temp), temp);
  if (length == 0 || length > MAX_PATH) {
    *error = "cannot find the temporary directory (use --log-dir)";
    return "";
  }
  // The temporary directory of a Windows user is already private to them.
  std::string dir = std::string(temp) + "qernsmgr";
  if (!CreateDirectoryA(dir.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = "cannot create " + dir + " (use --log-dir)";
    return "";
  }
  return dir;
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

namespace {

// Bytes waiting in a pipe, -1 when the pipe is broken (writer gone).
int PipeBytesWaiting(HANDLE input) {
  DWORD available = 0;
  if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr))
    return -1;
  return static_cast<int>(available);
}

int ReadSome(HANDLE input, char* buffer, int size) {
  DWORD got = 0;
  if (!ReadFile(input, buffer, static_cast<DWORD>(size), &got, nullptr))
    return -1;
  return got > 0 ? static_cast<int>(got) : -1;
}

}  // namespace

int ReadStdin(char* buffer, int size, int timeoutMs) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) return -1;
  switch (GetFileType(input)) {
    case FILE_TYPE_PIPE: {
      // Polled: a blocking read could not be given up when the tool ends.
      for (int waited = 0;; waited += 20) {
        int available = PipeBytesWaiting(input);
        if (available < 0) return -1;
        if (available > 0)
          return ReadSome(input, buffer, available < size ? available : size);
        if (waited >= timeoutMs) return 0;
        Sleep(20);
      }
    }
    case FILE_TYPE_CHAR:
      // A console: wait for input events, then read a line (the read lasts
      // only while the user is typing; Ctrl-C ends it).
      if (WaitForSingleObject(input, static_cast<DWORD>(timeoutMs)) !=
          WAIT_OBJECT_0)
        return 0;
      {
        DWORD events = 0;
        INPUT_RECORD record;
        if (PeekConsoleInputA(input, &record, 1, &events) && events == 1 &&
            !(record.EventType == KEY_EVENT &&
              record.Event.KeyEvent.bKeyDown)) {
          ReadConsoleInputA(input, &record, 1, &events);  // not typing: drop
          return 0;
        }
      }
      return ReadSome(input, buffer, size);
    default:
      return ReadSome(input, buffer, size);  // a file never blocks for long
  }
}

void IgnoreBrokenPipe() {}

bool OutputClosed() { return false; }  // a failed write tells instead

bool StdinIsTerminal() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode);
}

static_assert(sizeof(DWORD) <= 256, "saved console mode");

RawInput::RawInput() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  std::memcpy(m_saved, &mode, sizeof(mode));
  // Keys as typed: no line editing, no echo, Ctrl-C as a byte, and the
  // arrow keys as the escape sequences a serial terminal sends (where the
  // console knows them).
  DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                         ENABLE_PROCESSED_INPUT);
  m_bActive = SetConsoleMode(input, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) ||
              SetConsoleMode(input, raw);
}

RawInput::~RawInput() {
  if (!m_bActive) return;
  DWORD mode = 0;
  std::memcpy(&mode, m_saved, sizeof(mode));
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode);
}

}  // namespace qerncli
