// The settings decide who may use the modems: the server reads a settings
// file only when SYSTEM, Administrators or its own account owns it and no
// broad group (Everyone, Users, Authenticated Users, interactive users)
// may write it; its data folder is made readable by users and writable
// by SYSTEM and Administrators only.
#pragma once

#include <string>

namespace commmgr {

// False with `why` when the file may not be trusted.
bool TrustedSettingsFile(const std::string& path, std::string* why);
// Creates the folder (when missing) with a DACL of its own: SYSTEM and
// Administrators full control, users read. False with `why` on failure.
bool MakeDataFolder(const std::string& path, std::string* why);

}  // namespace commmgr
