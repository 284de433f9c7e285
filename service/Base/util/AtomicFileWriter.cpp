/*
 * Replaces a file by way of a temporary one beside it. Open creates the temporary file, Write
 * appends through a buffered stream and Commit puts the result in place; WriteWhole runs all
 * three. The stream and the temporary name are set by Open and cleared by Commit and Discard, so
 * the destructor has nothing left to undo after a commit. RemoveLeftovers uses none of this state
 * and finds its files by name.
 */
#include "AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kTmpSuffix[] = ".tmp.XXXXXX";
const size_t kTmpRandom = 6;  // the X of kTmpSuffix

}  // namespace

CAtomicFileWriter::CAtomicFileWriter(const char* path, mode_t mode)
    : m_path(path != nullptr ? path : ""), m_mode(mode), m_fp(nullptr), m_failed(false)
{
}

CAtomicFileWriter::~CAtomicFileWriter()
{
    Discard();
}

bool CAtomicFileWriter::Open()
{
    Discard();
    if (m_path.empty()) return false;
    std::vector<char> name(m_path.begin(), m_path.end());
    // sizeof counts the terminating zero, which mkostemp needs after the X.
    name.insert(name.end(), kTmpSuffix, kTmpSuffix + sizeof(kTmpSuffix));
    // Made owner only (the content may be a secret); the wanted mode comes
    // with the commit.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    m_tmpPath = name.data();
    if (fchmod(fd, 0600) != 0 || (m_fp = fdopen(fd, "wb")) == nullptr) {
        // Without a stream nobody else owns the descriptor, so it is closed here.
        close(fd);
        unlink(m_tmpPath.c_str());
        m_tmpPath.clear();
        return false;
    }
    m_failed = false;
    return true;
}

bool CAtomicFileWriter::Write(const void* data, size_t len)
{
    if (m_fp == nullptr) return false;
    // A failure sticks: later calls return false too, and Commit will not rename.
    if (len > 0 && fwrite(data, 1, len, m_fp) != len) m_failed = true;
    return !m_failed;
}

int CAtomicFileWriter::Commit()
{
    if (m_fp == nullptr) return -1;
    // The order matters: fflush hands the buffer to the system, fsync puts it on disk, and only
    // then may the rename make it visible.
    bool ok = !m_failed && fflush(m_fp) == 0 && fchmod(fileno(m_fp), m_mode) == 0 && fsync(fileno(m_fp)) == 0;
    // fclose stands first so that the stream is closed even after a failure.
    ok = (fclose(m_fp) == 0) && ok;
    m_fp = nullptr;
    if (ok) ok = rename(m_tmpPath.c_str(), m_path.c_str()) == 0;
    if (!ok) unlink(m_tmpPath.c_str());
    m_tmpPath.clear();
    return ok ? 0 : -1;
}

void CAtomicFileWriter::Discard()
{
    if (m_fp != nullptr) {
        fclose(m_fp);
        m_fp = nullptr;
    }
    if (!m_tmpPath.empty()) {
        unlink(m_tmpPath.c_str());
        m_tmpPath.clear();
    }
}

int CAtomicFileWriter::WriteWhole(const char* path, const void* data, size_t len, mode_t mode)
{
    CAtomicFileWriter writer(path, mode);
    // On an early return the destructor removes the temporary file.
    if (!writer.Open() || !writer.Write(data, len)) return -1;
    return writer.Commit();
}

int CAtomicFileWriter::RemoveLeftovers(const char* path)
{
    if (path == nullptr) return 0;
    const char* slash = strrchr(path, '/');
    // Keeps the slash: "/a/b.json" gives the folder "/a/" and the prefix "b.json.tmp.".
    std::string dir = slash != nullptr ? std::string(path, slash + 1 - path) : std::string("./");
    std::string prefix = std::string(slash != nullptr ? slash + 1 : path) + ".tmp.";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0 || strlen(name) != prefix.size() + kTmpRandom) continue;
        bool random = true;
        for (size_t i = prefix.size(); i < prefix.size() + kTmpRandom; ++i)
            random = random && isalnum(static_cast<unsigned char>(name[i])) != 0;
        struct stat st;
        std::string full = dir + name;
        // lstat does not follow links, so a link with a fitting name stays.
        if (random && lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0) ++removed;
    }
    closedir(d);
    return removed;
}
