#include "log/log_text.h"

#include <algorithm>
#include <cstring>

#include "log/log_file.h"

namespace {

// Commands whose argument is a PIN, password or credential.
constexpr const char* kSecretCommands[] = {
    "+CPIN=", "+CPIN2=", "+CPWD=", "+CLCK=", "+CGAUTH="};
constexpr const char kMask[] = "###";

char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Length of the secret command starting at text[pos], or 0 for none.
size_t MatchSecretCommand(const std::string& text, size_t pos) {
  for (const char* szCommand : kSecretCommands) {
    const size_t nLen = std::strlen(szCommand);
    if (text.size() - pos < nLen) continue;
    size_t i = 0;
    while (i < nLen && ToUpperAscii(text[pos + i]) == szCommand[i]) ++i;
    if (i == nLen) return nLen;
  }
  return 0;
}

size_t EndOfCommandLine(const std::string& text, size_t pos) {
  const size_t nEnd = text.find_first_of("\r\n", pos);
  return nEnd == std::string::npos ? text.size() : nEnd;
}

std::string MaskSecrets(const std::string& text) {
  std::string strOut;
  strOut.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nCommand =
        text[pos] == '+' ? MatchSecretCommand(text, pos) : 0;
    if (nCommand == 0) {
      strOut += text[pos++];
      continue;
    }
    strOut.append(text, pos, nCommand);
    strOut += kMask;
    pos = EndOfCommandLine(text, pos + nCommand);
  }
  return strOut;
}

bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Control characters as \r, \n and \xNN, so that data can never end a
// log line or start one of its own; every other byte stays as it is.
std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  strOut.reserve(text.size() + 16);
  for (const char c : text) {
    if (!IsControl(c)) {
      strOut += c;
    } else if (c == '\r') {
      strOut += "\\r";
    } else if (c == '\n') {
      strOut += "\\n";
    } else {
      const unsigned char u = static_cast<unsigned char>(c);
      const char szEscaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xf], '\0'};
      strOut += szEscaped;
    }
  }
  return strOut;
}

}  // namespace

std::string MakeLogText(const char* pData, int32_t lLen) {
  if (pData == nullptr || lLen < 1) return std::string();
  const void* pZero = std::memchr(pData, '\0', static_cast<size_t>(lLen));
  const size_t nShown =
      pZero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(pZero) - pData)
          : static_cast<size_t>(lLen);
  std::string strText(pData, nShown);
  // Secrets are found in the raw text (their lines end at a raw line end).
  if (strText.find('+') != std::string::npos) strText = MaskSecrets(strText);
  if (std::find_if(strText.begin(), strText.end(), IsControl) ==
      strText.end()) {
    return strText;
  }
  return EscapeControls(strText);
}

std::string LogDataText(const char* pData, int32_t lLen) {
  if (!GetLogFile().IsOpen()) return std::string();
  return MakeLogText(pData, lLen);
}
