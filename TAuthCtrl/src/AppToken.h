// The application token that Login, Logout, QueryQuillGateStatus and
// HeartBeat require, read from its root-owned setting file.
#ifndef TAUTHCTRL_APPTOKEN_H
#define TAUTHCTRL_APPTOKEN_H

#include <string>

// True when token is exactly the configured application token. No token is
// accepted while the file is missing, not a regular file, not owned by
// root, writable by others than its owner, or not holding a 36-character
// GUID.
bool TacIsAppToken(const char* token);
// The token of the file at path ("" when it is not acceptable as above).
std::string TacReadAppToken(const char* path);
// Tests point the library at another file.
void TacSetAppTokenPath(const char* path);

#endif
