/*
 * Matches a whole text against a shell-style pattern in one loop, without recursion. GlobMatch
 * keeps one position in each string and remembers the last '*', to which it returns when a later
 * character does not fit. Bracket sets go to MatchSet, which reports both where the set ends and
 * whether the character is in it; named classes inside a set go to InClass.
 */
#include "glob.h"

#include <cctype>
#include <cstring>

namespace commmgr {
namespace {

// An unknown class name matches nothing. The character comes as unsigned char because the ctype
// tests are undefined for negative values other than EOF.
bool InClass(const std::string& name, unsigned char c) {
  struct Class {
    const char* name;
    int (*test)(int);
  };
  static const Class kClasses[] = {
      {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank},
      {"cntrl", iscntrl}, {"digit", isdigit}, {"graph", isgraph},
      {"lower", islower}, {"print", isprint}, {"punct", ispunct},
      {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
  };
  for (const Class& known : kClasses)
    if (name == known.name) return known.test(c) != 0;
  return false;
}

// Matches `c` against the set starting after '[' at `at`. Returns the
// position after the closing ']', or npos when the set is not closed (the
// '[' is then an ordinary character).
size_t MatchSet(const std::string& pattern, size_t at, unsigned char c,
                bool* matched) {
  bool negated = false;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
    negated = true;
    ++at;
  }
  bool found = false;
  bool first = true;
  while (at < pattern.size()) {
    char low = pattern[at];
    // A ']' in first place, also after '!', is a member of the set: "[]a]" takes ']' or 'a'.
    if (low == ']' && !first) {
      *matched = found != negated;
      return at + 1;
    }
    first = false;
    if (low == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
      const size_t end = pattern.find(":]", at + 2);
      if (end != std::string::npos) {
        if (InClass(pattern.substr(at + 2, end - at - 2), c)) found = true;
        at = end + 2;
        continue;
      }
    }
    if (low == '\\' && at + 1 < pattern.size()) low = pattern[++at];
    ++at;
    char high = low;
    // A '-' right before the closing ']' is no range: "[a-]" takes 'a' or '-'.
    if (at + 1 < pattern.size() && pattern[at] == '-' &&
        pattern[at + 1] != ']') {
      high = pattern[at + 1];
      if (high == '\\' && at + 2 < pattern.size()) {
        high = pattern[at + 2];
        ++at;
      }
      at += 2;
    }
    if (static_cast<unsigned char>(low) <= c &&
        c <= static_cast<unsigned char>(high))
      found = true;
  }
  return std::string::npos;
}

}  // namespace

bool GlobMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0;
  // Where the last '*' was and what it has swallowed so far: on a mismatch
  // it takes one character more.
  size_t starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char op = pattern[p];
      if (op == '*') {
        starP = ++p;
        starT = t;
        continue;
      }
      if (op == '?') {
        ++p;
        ++t;
        continue;
      }
      if (op == '[') {
        bool matched = false;
        const size_t after = MatchSet(
            pattern, p + 1, static_cast<unsigned char>(text[t]), &matched);
        if (after != std::string::npos) {
          if (matched) {
            p = after;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        char literal = op;
        size_t next = p + 1;
        if (op == '\\' && p + 1 < pattern.size()) {
          literal = pattern[p + 1];
          next = p + 2;
        }
        if (literal == text[t]) {
          p = next;
          ++t;
          continue;
        }
      }
    }
    // The last '*' swallows one character more and the rest is tried again: for "*ab" on "aab",
    // 'b' fails at the second 'a', starT goes from 0 to 1, and the match succeeds. Without a '*'
    // the mismatch is final.
    if (starP == std::string::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace commmgr
