// Texts of fixed-size record fields.
#ifndef TAUTHCTRL_COMMANDTEXT_H
#define TAUTHCTRL_COMMANDTEXT_H

#include <cstring>
#include <string>

// A field up to its first NUL or its end.
inline std::string TacFieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

#endif
