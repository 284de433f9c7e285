// What the browser commands take from the user's key: its certificates as
// the engine utility gives them, and base64 texts of key results.
#ifndef BROWSERAPI_ACTIVEKEYDATA_H
#define BROWSERAPI_ACTIVEKEYDATA_H

#include <string>

// Certificate types of the engine utility.
const int kEncCertType = 0;
const int kSignCertType = 1;
const int kRootCertType = 2;

// The certificate of type read into room bytes; 0, or the engine's code.
int ReadKeyCert(int type, int room, std::string& cert);

// The base64 text (76-character lines, each ending CR LF) of the bytes;
// empty for none, or when the text would pass maxText characters (0: no
// limit).
std::string EncodeBase64Text(const void* data, size_t len, size_t maxText = 0);
// The bytes of a base64 text, at most room of them; false when they do not
// fit.
bool DecodeBase64Text(const std::string& text, size_t room, std::string& out);

#endif
