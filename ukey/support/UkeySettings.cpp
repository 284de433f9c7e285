/*
 * Keeps one process-wide set of device secrets and one runtime folder, and changes both under
 * g_lock. The secrets start as built-in values; the first call for them tries the settings file,
 * whose lines are parsed into a copy that replaces the live values only if no line was refused.
 * Runtime files are opened below a folder whose type, owner and mode are checked again on each
 * call.
 */
#include "UkeySettings.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace ukey {

namespace {

std::mutex g_lock;

// Shipped values of the device secrets; the settings file overrides them.
const SUkeySecrets kDefaults = {
    {0x3A, 0x71, 0xC4, 0x0E, 0x95, 0x2B, 0xD8, 0x66, 0x1F, 0xA3, 0x57, 0xE0, 0x8C, 0x42, 0xB9, 0x0D},
    {0x6B, 0x24, 0xF1, 0x93, 0x5E, 0xC7, 0x08, 0xAD},
    {'q', 'u', 'i', 'l', 'l', 'g', 'a', 't'},
    0xFF,
    {0x20, 0x08, 0x05, 0x01},
    {0x19, 0x99, 0x12, 0x31},
    0x5A,
    0x00,
};

// Mode 0644 owned by root passes; 0664 or another owner does not.
bool SafeOwner(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHex(const char* text, unsigned char* out, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        // A bad first digit skips the second, so a value that ends early is not read past its
        // terminator.
        int hi = HexValue(text[2 * i]), lo = hi < 0 ? -1 : HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    const char* end = text + 2 * len;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    // Only blanks may follow the digits, so a value that is too long is refused just as one that
    // is too short.
    return *end == '\0';
}

struct SField {
    const char* name;
    size_t offset;
    size_t len;
};

// ParseLine finds a setting only through this table. A new field of SUkeySecrets needs a row here,
// with its length in bytes, or its name makes the whole file fail.
const SField kFields[] = {
    {"root_key", offsetof(SUkeySecrets, rootKey), 16},
    {"dir_key", offsetof(SUkeySecrets, dirKey), 8},
    {"pin_transform_key", offsetof(SUkeySecrets, pinTransformKey), 8},
    {"admin_filler", offsetof(SUkeySecrets, adminFiller), 1},
    {"div_word1", offsetof(SUkeySecrets, divWord1), 4},
    {"div_word2", offsetof(SUkeySecrets, divWord2), 4},
    {"div_filler", offsetof(SUkeySecrets, divFiller), 1},
    {"serial_replace", offsetof(SUkeySecrets, serialReplace), 1},
};

bool ParseLine(char* line, SUkeySecrets* s)
{
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '#' || *line == '\n' || *line == '\0') return true;
    char* eq = strchr(line, '=');
    if (eq == nullptr) return false;
    char* nameEnd = eq;
    while (nameEnd > line && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
    *nameEnd = '\0';
    char* value = eq + 1;
    while (*value == ' ' || *value == '\t') ++value;
    for (const SField& f : kFields)
        if (strcmp(line, f.name) == 0) return ParseHex(value, reinterpret_cast<unsigned char*>(s) + f.offset, f.len);
    return false;
}

}  // namespace

CUkeySettings& CUkeySettings::Instance()
{
    static CUkeySettings instance;
    return instance;
}

CUkeySettings::CUkeySettings() : m_secrets(kDefaults), m_runtimeDir("/run/velmar") {}

const SUkeySecrets& CUkeySettings::Secrets()
{
    bool load = false;
    {
        // The lock covers only the flag: LoadSecrets takes g_lock itself, and a std::mutex locked
        // twice by one thread would deadlock. The flag is set before the load, so a file that
        // fails is not tried again here.
        std::lock_guard<std::mutex> lock(g_lock);
        load = !m_loaded;
        m_loaded = true;
    }
    if (load) LoadSecrets(QG_UKEY_SECRETS_FILE);
    return m_secrets;
}

bool CUkeySettings::LoadSecrets(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    FILE* f = nullptr;
    // The checks use the open descriptor, so they hold for the very file that is read even if the
    // path is replaced meanwhile. After fdopen succeeds the stream owns fd, and fclose closes it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !SafeOwner(st) || (f = fdopen(fd, "r")) == nullptr) {
        close(fd);
        return false;
    }
    SUkeySecrets parsed;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Starts from the current values, so names the file does not mention keep theirs.
        parsed = m_secrets;
    }
    char line[256];
    bool ok = true;
    while (ok && fgets(line, sizeof line, f) != nullptr) ok = ParseLine(line, &parsed);
    memset(line, 0, sizeof line);
    fclose(f);
    if (ok) {
        std::lock_guard<std::mutex> lock(g_lock);
        m_secrets = parsed;
        // An explicit load counts as the first one; Secrets will not read the default file over
        // it.
        m_loaded = true;
    }
    memset(&parsed, 0, sizeof parsed);
    return ok;
}

void CUkeySettings::SetRuntimeDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(g_lock);
    m_runtimeDir = dir;
}

std::string CUkeySettings::RuntimeDir()
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        dir = m_runtimeDir;
    }
    // The result is ignored because an existing folder also makes mkdir fail; the lstat below
    // decides, and it does not follow a link in place of the folder.
    if (geteuid() == 0) mkdir(dir.c_str(), 0700);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !SafeOwner(st)) return std::string();
    return dir;
}

int OpenRuntimeFile(const char* name, int flags)
{
    std::string dir = CUkeySettings::Instance().RuntimeDir();
    if (dir.empty()) return -1;
    std::string path = dir + "/" + name;
    // The mode matters only when flags contains O_CREAT.
    return open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace ukey
