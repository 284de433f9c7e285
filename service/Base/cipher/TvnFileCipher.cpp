/*
 * Passes file content through a CCipher on its way to or from disk. Open picks the back end: an
 * atomic writer for modes that begin with 'w', a stdio stream for the others. Read and Write need
 * a preceding Open, and a write through the atomic writer is finished only by the Commit inside
 * Close.
 */
#include "TvnFileCipher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "AtomicFileWriter.h"
#include "Cipher.h"
#include "RegularFile.h"

CTvnFileCipher::CTvnFileCipher() : m_pCipher(new (std::nothrow) CCipher), m_fp(nullptr), m_pWriter(nullptr)
{
    if (m_pCipher != nullptr) m_pCipher->Init(nullptr, nullptr, nullptr);
}

// Close also commits a pending write, but its result is lost here; a caller that needs it must
// call Close itself.
CTvnFileCipher::~CTvnFileCipher()
{
    Close();
    delete m_pCipher;
}

int CTvnFileCipher::Open(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) return -1;
    Close();
    if (mode[0] == 'w') {
        m_pWriter = new (std::nothrow) CAtomicFileWriter(path, 0600);
        if (m_pWriter == nullptr || !m_pWriter->Open()) {
            delete m_pWriter;
            m_pWriter = nullptr;
            return -1;
        }
        return 0;
    }
    // Files of the service's own making: a link, a pipe or a device in their
    // place is refused (errno tells), and never blocks the reader.
    int fd = OpenRegularFile(path, false);
    if (fd < 0) return -1;
    m_fp = fdopen(fd, mode);
    if (m_fp == nullptr) {
        // close may overwrite errno, so the reason fdopen failed is kept for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return 0;
}

// Also moves the stream to its start, so a call between two reads makes the next one begin again.
int CTvnFileCipher::GetMaxReadDataLen() const
{
    if (m_fp == nullptr) return -1;
    struct stat st;
    if (fstat(fileno(m_fp), &st) != 0) return -1;
    rewind(m_fp);
    // Capped to fit the int result: a file of 3 GiB reports 2147483647.
    return st.st_size > 0x7fffffff ? 0x7fffffff : (int)st.st_size;
}

int CTvnFileCipher::Read(unsigned char* buf, int size)
{
    if (buf == nullptr || size <= 0) return -1;
    if (m_fp == nullptr) return -3;
    unsigned char* work = new (std::nothrow) unsigned char[size];
    if (work == nullptr || m_pCipher == nullptr) {
        delete[] work;
        return -2;
    }
    int got = (int)fread(work, 1, (size_t)size, m_fp);
    int outLen = 0;
    m_pCipher->Decrypt(work, got, buf, &outLen);
    delete[] work;
    return outLen;
}

int CTvnFileCipher::Write(const unsigned char* data, int len)
{
    if (data == nullptr || len < 0) return -1;
    if (m_pWriter == nullptr && m_fp == nullptr) return -4;
    // Leaves one block beyond the input for a cipher that pads: with a block length of 16, 100
    // bytes get a buffer of 116.
    int room = len + (m_pCipher != nullptr ? m_pCipher->GetBlockLen() : 0);
    unsigned char* work = new (std::nothrow) unsigned char[room > 0 ? room : 1]();
    if (work == nullptr || m_pCipher == nullptr) {
        delete[] work;
        return -2;
    }
    int outLen = 0;
    m_pCipher->Encrypt(data, len, work, &outLen);
    int written;
    if (m_pWriter != nullptr) {
        // The writer reports only success or failure, so a failure counts as 0 bytes and becomes
        // -5 below.
        written = m_pWriter->Write(work, (size_t)outLen) ? outLen : 0;
    } else {
        written = (int)fwrite(work, 1, (size_t)outLen, m_fp);
    }
    delete[] work;
    return written < outLen ? -5 : written;
}

int CTvnFileCipher::Close()
{
    int ret = 0;
    if (m_pWriter != nullptr) {
        ret = m_pWriter->Commit();
        delete m_pWriter;
        m_pWriter = nullptr;
    }
    if (m_fp != nullptr) {
        fclose(m_fp);
        m_fp = nullptr;
    }
    return ret;
}
