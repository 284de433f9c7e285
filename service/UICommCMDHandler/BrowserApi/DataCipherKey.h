// The key material of the service's own data cipher (the fallback of
// commands 211 and 212 when no key is logged in). It lives in a setting
// file that only root reads and writes; the file is made with the
// cipher's built-in value when it is missing.
#ifndef BROWSERAPI_DATACIPHERKEY_H
#define BROWSERAPI_DATACIPHERKEY_H

#include "Cipher.h"

#include <string>

namespace datacipherkey {

// The setting file in the configuration folder.
std::string Path();
// 0 with the material; -1 when the file is not a regular file private to
// the service's user, has the wrong size, or cannot be made.
int Load(CipherKeyMaterial& out);

}  // namespace datacipherkey

#endif
