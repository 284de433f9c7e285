#include "AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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
    static const char suffix[] = ".tmp.XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof(suffix));
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    m_tmpPath = name.data();
    if (fchmod(fd, m_mode) != 0 || (m_fp = fdopen(fd, "wb")) == nullptr) {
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
    if (len > 0 && fwrite(data, 1, len, m_fp) != len) m_failed = true;
    return !m_failed;
}

int CAtomicFileWriter::Commit()
{
    if (m_fp == nullptr) return -1;
    bool ok = !m_failed && fflush(m_fp) == 0 && fsync(fileno(m_fp)) == 0;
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
    if (!writer.Open() || !writer.Write(data, len)) return -1;
    return writer.Commit();
}
