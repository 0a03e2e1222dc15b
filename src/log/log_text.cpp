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

// A text being built in a buffer the caller sized for it (an escaped byte
// takes four characters, so four per data byte always fit).
class CFixedText {
 public:
  explicit CFixedText(char* pOut) : m_pOut(pOut) {}
  void append(const char* p, size_t n) {
    if (n == 0) return;  // p may be null then
    std::memcpy(m_pOut + m_nLength, p, n);
    m_nLength += n;
  }
  CFixedText& operator+=(const char* sz) {
    append(sz, std::strlen(sz));
    return *this;
  }
  size_t size() const { return m_nLength; }

 private:
  char* m_pOut;
  size_t m_nLength = 0;
};

// A control character as \r, \n or \xNN, so that data can never end a
// log line or start one of its own.
template <class Text>
void AppendEscaped(char c, Text* pOut) {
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

// The bytes shown: up to the first zero byte, at most lLen.
size_t ShownLength(const char* pData, int32_t lLen) {
  if (pData == nullptr || lLen < 1) return 0;
  const void* pZero = std::memchr(pData, '\0', static_cast<size_t>(lLen));
  return pZero != nullptr
             ? static_cast<size_t>(static_cast<const char*>(pZero) - pData)
             : static_cast<size_t>(lLen);
}

// One pass: runs of plain bytes are copied whole; a secret's argument is
// replaced up to its raw line end, and control characters are escaped.
template <class Text>
void AppendLogText(const char* pData, size_t nShown, Text* pOut) {
  Text& strOut = *pOut;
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
}

}  // namespace

std::string MakeLogText(const char* pData, int32_t lLen) {
  const size_t nShown = ShownLength(pData, lLen);
  std::string strOut;
  strOut.reserve(nShown + 8);
  AppendLogText(pData, nShown, &strOut);
  return strOut;
}

CLogDataText::CLogDataText(const char* pData, int32_t lLen)
    : m_pText(m_szShort) {
  m_szShort[0] = '\0';
  if (!GetLogFile().IsOpen()) return;
  const size_t nShown = ShownLength(pData, lLen);
  if (nShown > kShortBytes) {
    m_strLong = MakeLogText(pData, lLen);
    m_pText = m_strLong.c_str();
    return;
  }
  CFixedText text(m_szShort);
  AppendLogText(pData, nShown, &text);
  m_szShort[text.size()] = '\0';
}

std::string LogDataText(const char* pData, int32_t lLen) {
  if (!GetLogFile().IsOpen()) return std::string();
  return MakeLogText(pData, lLen);
}
