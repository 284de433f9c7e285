#include "v4_url.h"

#include <cstdio>
#include <cstring>
#include <regex>

namespace {
// The regular-expression engine recurses once per character it repeats over:
// far longer texts overflow the stack. No URL a gateway hands out comes near.
const size_t kMaxUrlLength = 4096;
}  // namespace

int v4_parse_url(const char* url, _v4_url& out)
{
    if (url && strlen(url) > kMaxUrlLength) return -1;
    try {
        static const std::regex pattern("(\\w+)://([^/:]+)(:)?(\\d*)?([^# ]*)", std::regex::ECMAScript);
        std::string text = url ? url : "";
        if (text.compare(0, 4, "http") != 0) text = "http://" + text;
        std::smatch match;
        if (!std::regex_search(text, match, pattern)) return -1;
        printf("%s:%zu\n", match.str(0).c_str(), match.size());
        out.http = match.str(1);
        out.host = match.str(2);
        out.uri = match.str(5);
        int port = 0;
        if (match.length(4) > 0) sscanf(match.str(4).c_str(), "%d", &port);
        out.port = static_cast<int16_t>(static_cast<uint16_t>(port));
        if (out.port == 0) out.port = (out.http == "https") ? 443 : 80;
        return 0;
    } catch (const std::regex_error&) {
        return -2;
    }
}
