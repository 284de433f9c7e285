#include "BridgeLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char* const kSecretWords[] = {"pass", "pwd", "pin", "token", "smscode", "secret", "messagecode"};

bool IsSecretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : kSecretWords) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// End of the string literal that starts at text[open] ('"'): the index of
// its closing quote, or npos.
size_t StringEnd(const std::string& text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string::npos;
}

size_t SkipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    return at;
}

}  // namespace

std::string BridgeLogDir() {
    std::string home;
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] == '/') {
        home = env;
    } else {
        struct passwd* pw = getpwuid(geteuid());
        if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
            home = pw->pw_dir;
        }
    }
    if (home.empty()) {
        return std::string();
    }
    std::string dir = home + "/.velmar";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string();
    }
    return dir;
}

int OpenBridgeLog(const char* fileName) {
    std::string dir = BridgeLogDir();
    if (dir.empty() || fileName == nullptr || fileName[0] == '\0' || std::string(fileName).find('/') != std::string::npos) {
        return -1;
    }
    std::string path = dir + "/" + fileName;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & 0077) != 0 && fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string MaskSecrets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t close = StringEnd(text, i);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, close + 1 - i);
        std::string name = text.substr(i + 1, close - i - 1);
        size_t colon = SkipBlanks(text, close + 1);
        i = close + 1;
        if (colon >= text.size() || text[colon] != ':' || !IsSecretName(name)) {
            continue;
        }
        size_t value = SkipBlanks(text, colon + 1);
        out.append(text, i, value - i);
        size_t end;
        if (value < text.size() && text[value] == '"') {
            end = StringEnd(text, value);
            end = end == std::string::npos ? text.size() : end + 1;
            out += "\"***\"";
        } else {
            end = value;
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   !std::isspace(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            out += end > value ? "***" : "";
        }
        i = end;
    }
    return out;
}

std::string MaskedLogLine(size_t cap, const char* fmt, va_list args) {
    std::string line(cap, '\0');
    int n = vsnprintf(&line[0], cap, fmt, args);
    line.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1));
    return MaskSecrets(line);
}
