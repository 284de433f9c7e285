/*
 * Keeps both key parts in one file and finds them by size alone. ReadPrivate and ReadPublic differ
 * only in the range they ask of Read; the writers build the full content in memory and hand it to
 * WriteFileAtomic, then wipe their copy.
 */
#include "KeyPairFile.h"

#include "EngineFiles.h"

#include <cstring>

int CKeyPairFile::Read(size_t need, size_t offset, size_t size, void* out) const
{
    if (!out) return -1;
    std::string data;
    int rc = ReadTrustedFile(m_path, m_privSize + m_pubSize, &data);
    rc = rc == 0 ? 1 : rc;
    // With parts of 32 and 64 bytes, ReadPrivate needs 32 bytes, while ReadPublic needs 96 and
    // copies from offset 32.
    if (rc == 1 && data.size() < need) rc = -2;
    if (rc == 1) memcpy(out, data.data() + offset, size);
    CleanseString(&data);
    return rc;
}

int CKeyPairFile::ReadPrivate(void* priv) const
{
    return Read(m_privSize, 0, m_privSize, priv);
}

int CKeyPairFile::ReadPublic(void* pub) const
{
    return Read(m_privSize + m_pubSize, m_privSize, m_pubSize, pub);
}

int CKeyPairFile::WriteKeyPair(const void* priv, const void* pub) const
{
    if (!priv) return -2;
    if (!pub) return -3;
    std::string data(static_cast<const char*>(priv), m_privSize);
    data.append(static_cast<const char*>(pub), m_pubSize);
    int rc = WriteFileAtomic(m_path, data) == 0 ? 1 : -1;
    CleanseString(&data);
    return rc;
}

int CKeyPairFile::WritePrivate(const void* priv) const
{
    if (!priv) return -2;
    std::string data(static_cast<const char*>(priv), m_privSize);
    int rc = WriteFileAtomic(m_path, data) == 0 ? 1 : -1;
    CleanseString(&data);
    return rc;
}

// The read is capped at the private size, so a file that already holds a public part gives -1.
int CKeyPairFile::WritePublic(const void* pub) const
{
    if (!pub) return -2;
    std::string data;
    // The file is rewritten whole with the public part after the private one.
    if (ReadTrustedFile(m_path, m_privSize, &data) != 0) return -1;
    data.append(static_cast<const char*>(pub), m_pubSize);
    int rc = WriteFileAtomic(m_path, data) == 0 ? 1 : -2;
    CleanseString(&data);
    return rc;
}
