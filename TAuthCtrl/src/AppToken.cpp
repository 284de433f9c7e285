/*
 * Compares a caller's token with the one in a setting file. TacIsAppToken copies the path under
 * the lock and reads the file after releasing it, anew on each call, so a changed file counts from
 * the next check on. An empty string from TacReadAppToken stands for no acceptable token and
 * matches nothing.
 */
#include "AppToken.h"

#include "tauthctrl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_tokenPathLock;
std::string g_tokenPath = TAC_APP_TOKEN_FILE;

// Eight, four, four, four and twelve upper-case hexadecimal digits joined by hyphens.
bool IsGuid(const std::string& t)
{
    if (t.size() != TAC_APP_TOKEN_LEN) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = t[i];
        if (hyphen ? c != '-' : !(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

std::string TacReadAppToken(const char* path)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; O_NONBLOCK keeps the open
    // from waiting on a FIFO.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::string();
    struct stat st;
    char buf[128];
    ssize_t n = -1;
    // Tested on the open descriptor, so the file that is judged is the one that is read, even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n <= 0) return std::string();
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return IsGuid(text) ? text : std::string();
}

void TacSetAppTokenPath(const char* path)
{
    std::lock_guard<std::mutex> lock(g_tokenPathLock);
    g_tokenPath = path != nullptr ? path : TAC_APP_TOKEN_FILE;
}

bool TacIsAppToken(const char* token)
{
    if (token == nullptr) return false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_tokenPathLock);
        path = g_tokenPath;
    }
    std::string expected = TacReadAppToken(path.c_str());
    // A caller's field is 256 bytes; never read past it.
    return !expected.empty() && strnlen(token, 256) == expected.size() && expected.compare(0, expected.size(), token, expected.size()) == 0;
}
