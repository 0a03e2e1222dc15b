/*
 * Decides from Windows ownership and access lists whether a settings file may be used, and creates
 * the data folder with an access list of its own. TrustedSettingsFile checks the owner first, then
 * the presence of a DACL, then its entries, and stops at the first objection, which it puts into
 * `why`. The SID helpers serve these checks and its messages.
 */
#include "file_trust_win32.h"

// <windows.h> first: the security headers need it.
// clang-format off
#include "windows_base_win32.h"
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "com_port_win32.h"

namespace commmgr {
namespace {

// The SID is copied out because TOKEN_USER points into the local buffer. 256 bytes are ample for
// the structure and a SID of at most 68 bytes. An empty result means the account could not be
// read; the owner check then accepts SYSTEM and Administrators alone.
std::vector<BYTE> OwnUserSid() {
  std::vector<BYTE> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  std::vector<BYTE> info(256);
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, info.data(),
                          static_cast<DWORD>(info.size()), &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(user),
               static_cast<BYTE*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Well-known SIDs are compared in binary form, so localized account names do not matter.
bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) &&
         EqualSid(sid, buffer);
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

bool BroadGroup(PSID sid) {
  return IsWellKnown(sid, WinWorldSid) ||
         IsWellKnown(sid, WinBuiltinUsersSid) ||
         IsWellKnown(sid, WinAuthenticatedUserSid) ||
         IsWellKnown(sid, WinInteractiveSid);
}

}  // namespace

bool TrustedSettingsFile(const std::string& path, std::string* why) {
  // Both `owner` and `dacl` point into `descriptor`, so it is freed only after the last message
  // has been built from them.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetNamedSecurityInfoA(
      path.c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    *why = "cannot read the owner of " + path + ": " + SystemErrorText(result);
    return false;
  }
  bool trusted = true;
  const std::vector<BYTE> self = OwnUserSid();
  if (!owner ||
      !(IsWellKnown(owner, WinLocalSystemSid) ||
        IsWellKnown(owner, WinBuiltinAdministratorsSid) ||
        (!self.empty() && EqualSid(owner, const_cast<BYTE*>(self.data()))))) {
    *why = path + " is owned by " + (owner ? SidText(owner) : "nobody") +
           ", neither SYSTEM, Administrators nor this server's account";
    trusted = false;
  }
  // A null DACL lets everybody write.
  if (trusted && !dacl) {
    *why = path + " may be changed by everybody (no access list)";
    trusted = false;
  }
  // `trusted` in the condition ends the loop at the first offending entry, so `why` names that
  // one.
  for (DWORD i = 0; trusted && dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Deny entries are passed over, so a grant to a broad group counts even where an earlier deny
    // would cancel it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // The SID is stored in place at the end of the entry, with a variable length; SidStart is
    // merely its first DWORD.
    PSID sid = &ace->SidStart;
    const ACCESS_MASK writes = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // One of these bits is enough. WRITE_DAC and WRITE_OWNER count because their holder can grant
    // itself write access afterwards.
    if ((ace->Mask & writes) && BroadGroup(sid)) {
      *why = path + " may be changed by " + SidText(sid);
      trusted = false;
    }
  }
  LocalFree(descriptor);
  return trusted;
}

bool MakeDataFolder(const std::string& path, std::string* why) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // Protected: nothing inherited from %ProgramData%, where users may
  // create files.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The P stops inheritance from the parent, and OICI passes the entries on to files and
  // subfolders. SYSTEM and Administrators get full access, Users read and execute, which contains
  // none of the write bits that TrustedSettingsFile looks for.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)",
          SDDL_REVISION_1, &descriptor, nullptr)) {
    *why =
        "cannot make a security descriptor: " + SystemErrorText(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // The folder may appear between the check above and this call, for example when two processes
  // start together; that counts as success.
  const bool made = CreateDirectoryA(path.c_str(), &attributes) ||
                    GetLastError() == ERROR_ALREADY_EXISTS;
  if (!made)
    *why = "cannot create " + path + ": " + SystemErrorText(GetLastError());
  LocalFree(descriptor);
  return made;
}

}  // namespace commmgr
