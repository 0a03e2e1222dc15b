#include "log/log_text.h"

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

// Length of the secret command starting at pText[nPos], or 0 for none.
size_t MatchSecretCommand(const char* pText, size_t nSize, size_t nPos) {
  for (const char* szCommand : kSecretCommands) {
    const size_t nLen = std::strlen(szCommand);
    if (nSize - nPos < nLen) continue;
    size_t i = 0;
    while (i < nLen && ToUpperAscii(pText[nPos + i]) == szCommand[i]) ++i;
    if (i == nLen) return nLen;
  }
  return 0;
}

size_t EndOfCommandLine(const char* pText, size_t nSize, size_t nPos) {
  while (nPos < nSize && pText[nPos] != '\r' && pText[nPos] != '\n') ++nPos;
  return nPos;
}

bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A control character as \r, \n or \xNN, so that data can never end a
// log line or start one of its own.
void AppendEscaped(char c, std::string* pOut) {
  static const char kHex[] = "0123456789ABCDEF";
  if (c == '\r') {
    *pOut += "\\r";
  } else if (c == '\n') {
    *pOut += "\\n";
  } else {
    const unsigned char u = static_cast<unsigned char>(c);
    const char szEscaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xf], '\0'};
    *pOut += szEscaped;
  }
}

}  // namespace

std::string MakeLogText(const char* pData, int32_t lLen) {
  if (pData == nullptr || lLen < 1) return std::string();
  const void* pZero = std::memchr(pData, '\0', static_cast<size_t>(lLen));
  const size_t nShown =
      pZero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(pZero) - pData)
          : static_cast<size_t>(lLen);
  // One pass: runs of plain bytes are copied whole; a secret's argument is
  // replaced up to its raw line end, and control characters are escaped.
  std::string strOut;
  strOut.reserve(nShown + 8);
  size_t nCopied = 0;  // pData[nCopied..i) is still to be copied
  size_t i = 0;
  while (i < nShown) {
    const char c = pData[i];
    if (c == '+') {
      const size_t nCommand = MatchSecretCommand(pData, nShown, i);
      if (nCommand > 0) {
        strOut.append(pData + nCopied, i + nCommand - nCopied);
        strOut += kMask;
        i = EndOfCommandLine(pData, nShown, i + nCommand);
        nCopied = i;
        continue;
      }
    } else if (IsControl(c)) {
      strOut.append(pData + nCopied, i - nCopied);
      AppendEscaped(c, &strOut);
      nCopied = i + 1;
    }
    ++i;
  }
  strOut.append(pData + nCopied, nShown - nCopied);
  return strOut;
}

std::string LogDataText(const char* pData, int32_t lLen) {
  if (!GetLogFile().IsOpen()) return std::string();
  return MakeLogText(pData, lLen);
}
