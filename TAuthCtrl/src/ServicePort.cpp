/*
 * Finds the port by searching the configuration text for "commport" and then for "svr_port" inside
 * its braces. A file that cannot be opened, a missing key or a number out of range all end in
 * kTacDefaultPort. TacServicePort reads the file on each call, so a changed port is used by the
 * next exchange; the lock covers only the copying of the path that TacSetConfigPath may replace.
 */
#include "ServicePort.h"

#include "ActiveCommClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kDefaultConfig[] = "/opt/velmar/etc/qg_config.json";
// The configuration is a few kilobytes; a larger file is not read further.
const size_t kConfigCap = 1 << 20;

std::mutex g_pathLock;
std::string g_path = kDefaultConfig;

const char* SkipSpace(const char* p, const char* end)
{
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// The value after "key": within [from, end), or null.
const char* ValueOf(const char* from, const char* end, const char* key)
{
    std::string quoted = std::string("\"") + key + "\"";
    const char* p = from;
    while (p < end) {
        const char* hit = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), quoted.data(), quoted.size()));
        if (hit == nullptr) return nullptr;
        const char* q = SkipSpace(hit + quoted.size(), end);
        // Without a colon the hit is a value, not a key, and the search goes on: in "name":
        // "svr_port", "svr_port": 9000 the first hit is passed over.
        if (q < end && *q == ':') return SkipSpace(q + 1, end);
        p = hit + quoted.size();
    }
    return nullptr;
}

}  // namespace

int TacPortInConfigText(const char* text, size_t len)
{
    const char* end = text + len;
    const char* comm = ValueOf(text, end, "commport");
    if (comm == nullptr || *comm != '{') return 0;
    // Ends the search at the first closing brace, so a svr_port in a later object is not taken.
    const char* close = static_cast<const char*>(memchr(comm, '}', static_cast<size_t>(end - comm)));
    if (close == nullptr) return 0;
    const char* v = ValueOf(comm, close, "svr_port");
    if (v == nullptr) return 0;
    long port = 0;
    int digits = 0;
    for (; v < close && isdigit(static_cast<unsigned char>(*v)) && digits < 6; ++v, ++digits) port = port * 10 + (*v - '0');
    // Reading stops at six digits, which is refused like no digits at all; a quoted number has
    // none at this point. So 10318 is accepted, while "10318" in quotes and 8080.5 give 0.
    if (digits == 0 || digits == 6 || (v < close && *v == '.')) return 0;
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

void TacSetConfigPath(const char* path)
{
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_path = path != nullptr ? path : kDefaultConfig;
}

int TacServicePort()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_pathLock);
        path = g_path;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return kTacDefaultPort;
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < kConfigCap && (n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    int port = TacPortInConfigText(text.data(), text.size());
    return port != 0 ? port : kTacDefaultPort;
}
