// Reads and writes a whole file through a default CCipher. Files opened for
// writing ("w...") are replaced atomically on Close and made readable by
// their owner only, since they may hold cached policies with secrets.
#ifndef BASE_TVNFILECIPHER_H
#define BASE_TVNFILECIPHER_H

#include <cstdio>

#include "qg_lock.h"

class CCipher;
class CAtomicFileWriter;

class CTvnFileCipher {
public:
    CTvnFileCipher();
    ~CTvnFileCipher();
    CTvnFileCipher(const CTvnFileCipher&) = delete;
    CTvnFileCipher& operator=(const CTvnFileCipher&) = delete;

    int Open(const char* path, const char* mode);
    int GetMaxReadDataLen() const;
    int Read(unsigned char* buf, int size);
    int Write(const unsigned char* data, int len);
    // 0; -1 when a file written through this object could not be committed
    // (the previous file is then left as it was).
    int Close();

    // Not taken by the operations: for callers sharing one object.
    CMyMutex& Mutex() { return m_mutex; }

private:
    CCipher* m_pCipher;
    FILE* m_fp;
    CMyMutex m_mutex;
    CAtomicFileWriter* m_pWriter;
};

#endif
