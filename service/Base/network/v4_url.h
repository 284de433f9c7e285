// Splits a URL into scheme, host, port and path.
#ifndef V4_URL_H
#define V4_URL_H

#include <cstdint>
#include <string>

struct _v4_url {
    std::string http;
    std::string host;
    int16_t port = 0;
    std::string uri;
};

// 0 filled; -1 the text does not match or is longer than 4096 characters (out
// untouched); -2 regular-expression error.
int v4_parse_url(const char* url, _v4_url& out);

#endif
