// A key-pair file: the private part, then the public part, each of a fixed
// size. It must be trusted to be read (root-owned, not group/other-writable,
// no symlink) and is replaced whole (mode 0600) when written, so a reader
// never sees half of a write.
#ifndef QG_ENGINE_COMMON_KEYPAIRFILE_H
#define QG_ENGINE_COMMON_KEYPAIRFILE_H

#include <cstddef>
#include <string>

// 1 on success; -1 cannot open (or untrusted); -2 short file or a part not
// written; -3 (WriteKeyPair) public part missing.
class CKeyPairFile {
public:
    CKeyPairFile(std::string path, size_t privSize, size_t pubSize)
        : m_path(std::move(path)), m_privSize(privSize), m_pubSize(pubSize)
    {
    }
    const std::string& Path() const { return m_path; }
    int ReadPrivate(void* priv) const;
    int ReadPublic(void* pub) const;
    int WriteKeyPair(const void* priv, const void* pub) const;
    // Creates the file with the private part only.
    int WritePrivate(const void* priv) const;
    // Appends the public part to the private one.
    int WritePublic(const void* pub) const;

private:
    int Read(size_t need, size_t offset, size_t size, void* out) const;
    std::string m_path;
    size_t m_privSize;
    size_t m_pubSize;
};

#endif
