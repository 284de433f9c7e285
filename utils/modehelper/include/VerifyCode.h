// The work-mode verification code: six digits derived from a numeric challenge.
#ifndef QG_VERIFYCODE_H
#define QG_VERIFYCODE_H

#include <string>

// The code of challenge (read as a decimal integer, like strtol).
std::string generate_verifycode(std::string& challenge);

// True when typed is exactly the code of challenge.
bool verify_code(std::string& challenge, std::string& typed);

#endif
