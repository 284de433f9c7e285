/*
 * Reads and replaces files on behalf of an engine, and parses its settings. Every read goes
 * through OpenTrustedFile, which judges the opened descriptor with UnsafeFile; ReadSettingsFile
 * builds on ReadTrustedFile and splits the text into pairs for SettingValue. Buffers that may hold
 * secrets are overwritten on the way out.
 */
#include "EngineFiles.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A write may take only part of the data, so the loop goes on from off; an interrupted call is
// repeated.
bool WriteAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool UnsafeFile(const struct stat& st, std::string* reason)
{
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return true;
    }
    if (st.st_uid != 0) {
        *reason = "not owned by root";
        return true;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *reason = "writable by group or others";
        return true;
    }
    return false;
}

int OpenTrustedFile(const std::string& path, std::string* reason)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    struct stat st;
    // The check is made on the descriptor, not the path, so the file judged is the file later
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || UnsafeFile(st, reason)) {
        if (reason->empty()) *reason = "cannot stat";
        close(fd);
        return -1;
    }
    return fd;
}

int ReadTrustedFile(const std::string& path, size_t maxSize, std::string* data)
{
    std::string reason;
    int fd = OpenTrustedFile(path, &reason);
    if (fd < 0) return -1;
    data->clear();
    char buf[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -2;
        if (n <= 0) break;
        // Tested before appending, so data never grows past maxSize: with 65536, a file of exactly
        // that size passes and one byte more gives -2.
        if (data->size() + static_cast<size_t>(n) > maxSize) {
            rc = -2;
            break;
        }
        data->append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    close(fd);
    // A failed read leaves the caller an empty string, not a partial secret.
    if (rc != 0) CleanseString(data);
    return rc;
}

int WriteFileAtomic(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return -1;
    // The data must be on disk before the rename, or a crash could leave the new name with
    // incomplete content.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 0;
    unlink(tmp.c_str());
    return -1;
}

bool ReadSettingsFile(const std::string& path, SettingList* values)
{
    std::string text;
    if (ReadTrustedFile(path, 65536, &text) != 0) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Only the first '=' splits: "a = b = c" gives the key "a" and the value "b = c". Lines
        // without one are skipped.
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            values->emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
        CleanseString(&line);
    }
    CleanseString(&text);
    return true;
}

void CleanseString(std::string* s)
{
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

std::string SettingValue(const SettingList& values, const std::string& key, const std::string& fallback)
{
    std::string out = fallback;
    // No early exit, so a later duplicate overrides an earlier one.
    for (const auto& kv : values)
        if (kv.first == key) out = kv.second;
    return out;
}

void CleanseSettings(SettingList* values)
{
    for (auto& kv : *values) CleanseString(&kv.second);
    values->clear();
}
