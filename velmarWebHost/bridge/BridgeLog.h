// The browser bridges' logs: a file in the user's own folder that only the
// user can read, with passwords, PINs and tokens replaced by a mark.
#ifndef QG_BRIDGE_LOG_H
#define QG_BRIDGE_LOG_H

#include <cstdarg>
#include <string>

// The folder of the bridges' logs: "<home>/.velmar" (home from HOME when it
// is an absolute path, else from the password database), made with mode
// 0700 when missing. Empty when there is no home.
std::string BridgeLogDir();

// Opens (creating with mode 0600) a log file of that folder for appending;
// refuses a link, a file of another owner, and puts a file readable by
// others back to 0600. A descriptor, or -1.
int OpenBridgeLog(const char* fileName);

// Replaces by "***" the value of every member whose name speaks of a
// password, a PIN, a token, a credential, a secret, a key, a code (not a
// status code such as "errCode"), a one-time password, a cookie or a session
// id (a JSON string or bare value after `"name":`, names in any case), every string
// shaped like a secret (a PEM block, a JWT, a long mixed base64 run), and
// the same inside JSON documents carried as strings. Works on any text,
// JSON or not.
std::string MaskSecrets(const std::string& text);

// The first cap bytes of text for a log line, and its whole size when cut.
std::string LoggedPart(const std::string& text, size_t cap);

// One log line: fmt and args formatted into at most cap - 1 characters,
// then masked as above.
std::string MaskedLogLine(size_t cap, const char* fmt, va_list args);

#endif
