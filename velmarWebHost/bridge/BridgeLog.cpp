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

const char* const kSecretWords[] = {"pass", "pwd", "pin", "token", "credential", "secret", "key", "smscode", "messagecode"};
// JSON documents carried inside strings are masked this deep; a string
// nested deeper is masked whole.
const int kMaxNesting = 8;
// A run of base64 characters this long, with upper and lower case letters
// and digits, reads as a key, a token or a signature.
const size_t kSecretRun = 32;

// Names ending in "code" that carry a status, not a code a user was sent.
const char* const kStatusCodeNames[] = {"errcode", "errorcode", "statuscode", "retcode", "returncode",
                                        "resultcode", "respcode", "responsecode", "httpcode", "exitcode"};

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The name's words ("verifyCode", "session_id", "OTP-Value"), in lower case.
std::vector<std::string> NameWords(const std::string& name) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool startsWord = std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
        if (c == '_' || c == '-' || c == ' ' || c == '.' || startsWord) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            if (!startsWord) {
                continue;
            }
        }
        words.back() += static_cast<char>(std::tolower(c));
    }
    return words;
}

bool IsSecretName(std::string name) {
    const std::vector<std::string> words = NameWords(name);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : kSecretWords) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    std::string joined;
    for (const std::string& word : words) {
        if (word == "otp") {
            return true;
        }
        joined += word;
    }
    if (joined.find("cookie") != std::string::npos || joined.find("sessionid") != std::string::npos) {
        return true;
    }
    // A verification, SMS or one-time code; status codes stay readable.
    if (EndsWith(joined, "code")) {
        for (const char* status : kStatusCodeNames) {
            if (EndsWith(joined, status)) {
                return false;
            }
        }
        return true;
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

namespace {

bool IsBase64Char(unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

// A string's raw text shaped like a secret whatever its member's name: a
// PEM block, a JWT, or a long mixed base64 run.
bool LooksSecret(const std::string& value) {
    if (value.find("-----BEGIN") != std::string::npos) {
        return true;
    }
    if (value.compare(0, 3, "eyJ") == 0 && std::count(value.begin(), value.end(), '.') == 2) {
        return true;
    }
    size_t run = 0;
    bool upper = false, lower = false, digit = false;
    for (unsigned char c : value) {
        if (!IsBase64Char(c)) {
            run = 0;
            upper = lower = digit = false;
            continue;
        }
        ++run;
        upper |= std::isupper(c) != 0;
        lower |= std::islower(c) != 0;
        digit |= std::isdigit(c) != 0;
        if (run >= kSecretRun && upper && lower && digit) {
            return true;
        }
    }
    return false;
}

// One level of JSON string escaping undone for quotes and backslashes (other
// escapes stay as written), and done again.
std::string Unescape(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
            ++i;
        }
        out += raw[i];
    }
    return out;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string MaskAt(const std::string& text, int depth);

// The raw text of a string value, masked: whole when it looks secret, else
// the document it may carry.
std::string MaskValue(const std::string& raw, int depth) {
    if (LooksSecret(raw)) {
        return "***";
    }
    if (raw.find("\\\"") == std::string::npos) {
        return raw;
    }
    if (depth >= kMaxNesting) {
        return "***";
    }
    const std::string inner = Unescape(raw);
    const std::string masked = MaskAt(inner, depth + 1);
    return masked == inner ? raw : Escape(masked);
}

std::string MaskAt(const std::string& text, int depth) {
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
            // Cut off by the line limit: what is there is a value's start.
            out += '"';
            out += MaskValue(text.substr(i + 1), depth);
            break;
        }
        std::string name = text.substr(i + 1, close - i - 1);
        size_t colon = SkipBlanks(text, close + 1);
        if (colon >= text.size() || text[colon] != ':') {
            out += '"';
            out += MaskValue(name, depth);
            out += '"';
            i = close + 1;
            continue;
        }
        out.append(text, i, close + 1 - i);
        i = close + 1;
        if (!IsSecretName(name)) {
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

}  // namespace

std::string MaskSecrets(const std::string& text) { return MaskAt(text, 0); }

std::string LoggedPart(const std::string& text, size_t cap) {
    if (text.size() <= cap) {
        return text;
    }
    return text.substr(0, cap) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string MaskedLogLine(size_t cap, const char* fmt, va_list args) {
    std::string line(cap, '\0');
    int n = vsnprintf(&line[0], cap, fmt, args);
    line.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), cap - 1));
    return MaskSecrets(line);
}
