/*
 * Turns a numeric challenge into its six-digit code and compares typed codes with it. The built-in
 * constants go through the same arithmetic as those passed by a caller. Constants from a settings
 * file are read separately, and the caller hands them on to the calculation.
 */
#include "VerifyCode.h"

#include "VerifyCodeConstants.h"

#include <qg_export.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

QG_EXPORT std::string generate_verifycode_with(std::string& challenge, long long multiplier, long long addend)
{
    // Leading blanks are skipped and reading stops at the first non-digit: "  42xyz" gives 42, and
    // a text without digits gives 0.
    long c = strtol(challenge.c_str(), nullptr, 10);
    // wrap-around arithmetic: identical for every challenge that fits, and
    // defined for the saturated value of an overlong one
    int64_t v = (int64_t)((uint64_t)addend + (uint64_t)(int64_t)c * (uint64_t)multiplier);
    char text[16];
    // With multiplier 3 and addend 5, challenge 42 gives 131, printed as "000131". The remainder
    // keeps the sign of v, so a negative v gives a code that starts with '-'.
    snprintf(text, sizeof(text), "%06d", (int)(v % QG_VERIFY_CODE_MODULUS));
    return text;
}

QG_EXPORT std::string generate_verifycode(std::string& challenge)
{
    return generate_verifycode_with(challenge, QG_VERIFY_CODE_MULTIPLIER, QG_VERIFY_CODE_ADDEND);
}

QG_EXPORT bool verify_code(std::string& challenge, std::string& typed)
{
    return typed == generate_verifycode(challenge);
}

namespace {

const size_t kMaxSettingsBytes = 4096;

// A whole decimal number, nothing else.
bool ParseNumber(const std::string& text, long long* value)
{
    // 18 digits fit in a long long, so strtoll cannot overflow. A sign, a blank or a trailing "\r"
    // makes the value invalid.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

QG_EXPORT bool read_verifycode_constants(const char* path, long long* multiplier, long long* addend)
{
    *multiplier = QG_VERIFY_CODE_MULTIPLIER;
    *addend = QG_VERIFY_CODE_ADDEND;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps open()
    // from waiting on a FIFO without a writer.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file leaves the built-in constants in force; every other open error counts as
    // a failure.
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    std::string text;
    // The checks use the open descriptor, so they apply to the very file that is read below. Modes
    // 0600 and 0400 pass, 0640 does not.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
              static_cast<size_t>(st.st_size) <= kMaxSettingsBytes;
    if (ok) {
        // The extra byte shows when the file has grown past the limit since fstat().
        char buf[kMaxSettingsBytes + 1];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) < 0 && errno == EINTR) {
        }
        ok = n >= 0 && static_cast<size_t>(n) <= kMaxSettingsBytes;
        if (ok) text.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    // A bad value ends the loop, but an earlier line may already have changed an output, so the
    // outputs count only when the result is true. When a name is repeated, the last line wins.
    while (ok && start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        if (name == "verify_code_multiplier") ok = ParseNumber(line.substr(eq + 1), multiplier);
        if (name == "verify_code_addend") ok = ParseNumber(line.substr(eq + 1), addend);
    }
    return ok;
}
