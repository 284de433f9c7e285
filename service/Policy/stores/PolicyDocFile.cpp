/*
 * Keeps a 31-byte document hash under its own lock, and writes or reads whole documents through
 * the file cipher. The two parts are independent: saving a document does not set its hash.
 */
#include "PolicyDocFile.h"

#include <QGConfig.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ConfigFile.h"
#include "TvnFileCipher.h"

// out must have room for 31 bytes; no terminator is added.
void CPolicyHash::Get(unsigned char* out)
{
    std::lock_guard<std::mutex> g(m_lock);
    memcpy(out, m_hash, kLen);
}

std::string CPolicyHash::Text()
{
    unsigned char h[kLen];
    // Get takes the lock itself, so Text must not hold it: std::mutex is not recursive.
    Get(h);
    return std::string((const char*)h, strnlen((const char*)h, kLen));
}

// Reads exactly 31 bytes, even beyond a zero byte. A null hash changes nothing.
void CPolicyHash::Set(const unsigned char* hash, bool save)
{
    if (hash == nullptr) return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        memcpy(m_hash, hash, kLen);
    }
    // Outside the lock, so that reading the hash back through Get cannot deadlock.
    if (save) CConfigFile::Instance()->SaveHashXml(nullptr);
}

namespace policyfile {

std::string CachePath(const char* name) { return std::string(GetCfgDirPath()) + name; }

int Save(const char* name, const char* data, int len)
{
    std::unique_ptr<CTvnFileCipher> file(new (std::nothrow) CTvnFileCipher());
    if (!file) return -1;
    if (file->Open(CachePath(name).c_str(), "wb") != 0) return -2;
    int wrote = file->Write((const unsigned char*)data, len);
    // Close runs even after a failed write, and either failure gives -3.
    return file->Close() != 0 || wrote < 0 ? -3 : 0;
}

int Load(const char* name, std::string* out)
{
    std::unique_ptr<CTvnFileCipher> file(new (std::nothrow) CTvnFileCipher());
    if (!file) return -1;
    if (file->Open(CachePath(name).c_str(), "rb") != 0) return -2;
    int size = file->GetMaxReadDataLen();
    if (size <= 0) {
        file->Close();
        return -2;
    }
    std::vector<unsigned char> buf((size_t)size);
    int got = file->Read(buf.data(), size);
    file->Close();
    if (got <= 0) return -3;
    // out changes on success alone.
    out->assign((const char*)buf.data(), (size_t)got);
    return 0;
}

}  // namespace policyfile
