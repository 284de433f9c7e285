#include "VerifyCode.h"

#include "VerifyCodeConstants.h"

#include <qg_export.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

QG_EXPORT std::string generate_verifycode(std::string& challenge)
{
    long c = strtol(challenge.c_str(), nullptr, 10);
    // wrap-around arithmetic: identical for every challenge that fits, and
    // defined for the saturated value of an overlong one
    int64_t v = (int64_t)((uint64_t)QG_VERIFY_CODE_ADDEND + (uint64_t)(int64_t)c * (uint64_t)QG_VERIFY_CODE_MULTIPLIER);
    char text[16];
    snprintf(text, sizeof(text), "%06d", (int)(v % QG_VERIFY_CODE_MODULUS));
    return text;
}

QG_EXPORT bool verify_code(std::string& challenge, std::string& typed)
{
    return typed == generate_verifycode(challenge);
}
