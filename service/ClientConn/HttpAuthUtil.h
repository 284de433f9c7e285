// Text helpers of the upstream HTTP proxy's Basic and Digest answers.
#ifndef CLIENTCONN_HTTPAUTHUTIL_H
#define CLIENTCONN_HTTPAUTHUTIL_H

#include <string>

// Standard base64 with padding, zero-terminated; the output length.
int base64_encode(const char* in, int len, char* out);
// Skips characters outside the alphabet; the decoded length, or -1 for a
// group cut short or a misplaced '='.
int base64_decode(const char* in, char* out);
// 16 bytes to 32 lowercase hexadecimal digits and a zero.
void CvtHex(const char* bin, char* hex);
// The quoted value after key (key ends before the opening quote): 0 with out
// filled (at most outSize-1 characters), -1 when missing or unterminated.
int findstr(const char* text, const char* key, char* out, int outSize, int* len);

// One Digest answer (RFC 2617) to a 407 challenge kept in challenge.
struct SDigestInput {
    std::string user, password, uri, cnonce;
};
// The whole "Proxy-Authorization: Digest ..." line, empty when the challenge
// has no realm or nonce.
std::string DigestHeaderLine(const std::string& challenge, const SDigestInput& in);
// 32 lowercase hexadecimal digits of MD5(text).
std::string Md5Hex(const std::string& text);

#endif
