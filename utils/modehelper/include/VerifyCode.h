// The work-mode verification code: six digits derived from a numeric challenge.
#ifndef QG_VERIFYCODE_H
#define QG_VERIFYCODE_H

#include <string>

// The code of challenge (read as a decimal integer, like strtol).
std::string generate_verifycode(std::string& challenge);

// True when typed is exactly the code of challenge.
bool verify_code(std::string& challenge, std::string& typed);

// The code of challenge under the given constants.
std::string generate_verifycode_with(std::string& challenge, long long multiplier, long long addend);

// The constants of a settings file that root alone may read
// ("verify_code_multiplier=", "verify_code_addend=" lines); the built-in
// ones where the file or a line is missing. False when the file is there
// but is no regular file of root's closed to everyone else, or a value is
// no number: then no code is to be accepted.
bool read_verifycode_constants(const char* path, long long* multiplier, long long* addend);

#endif
