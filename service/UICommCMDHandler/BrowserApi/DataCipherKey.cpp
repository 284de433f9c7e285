/*
 * Loads the data cipher's key material from its setting file, creating the file from the built-in
 * value on first use. The file holds the prefix bytes followed by one fill byte, and Load accepts
 * only exactly that size.
 */
#include "DataCipherKey.h"

#include "AtomicFileWriter.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace datacipherkey {

namespace {

const size_t kMaterialSize = sizeof(CipherKeyMaterial::prefix) + 1;

}  // namespace

std::string Path() { return std::string(GetCfgDirPath()) + "datacipher.key"; }

int Load(CipherKeyMaterial& out)
{
    std::string path = Path();
    // With O_NOFOLLOW a symbolic link at this path fails with an error other than ENOENT, so it
    // ends in -1 and is not replaced by a new file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        CipherKeyMaterial builtin = CCipher::BuiltinKeyMaterial();
        unsigned char bytes[kMaterialSize];
        memcpy(bytes, builtin.prefix, sizeof(builtin.prefix));
        bytes[sizeof(builtin.prefix)] = builtin.fill;
        int rc = CAtomicFileWriter::WriteWhole(path.c_str(), reinterpret_cast<const char*>(bytes), sizeof(bytes), 0600);
        OPENSSL_cleanse(bytes, sizeof(bytes));
        if (rc != 0) {
            TvnWriteLog(V4LOG_ERROR, "data cipher key %s cannot be made", path.c_str());
            return -1;
        }
        out = builtin;
        return 0;
    }
    if (fd < 0) return -1;
    struct stat st;
    int ret = -1;
    // Checked on the open descriptor, so the file examined is the file read. Mode 0600 passes;
    // 0640 leaves 040 under the mask and is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        TvnWriteLog(V4LOG_ERROR, "data cipher key %s is not private to the service, ignored", path.c_str());
    } else {
        // One byte more than needed, so that a file that is too long reads as a wrong size.
        unsigned char bytes[kMaterialSize + 1];
        ssize_t n = read(fd, bytes, sizeof(bytes));
        if (n == static_cast<ssize_t>(kMaterialSize)) {
            memcpy(out.prefix, bytes, sizeof(out.prefix));
            out.fill = bytes[sizeof(out.prefix)];
            ret = 0;
        } else {
            TvnWriteLog(V4LOG_ERROR, "data cipher key %s has the wrong size", path.c_str());
        }
        OPENSSL_cleanse(bytes, sizeof(bytes));
    }
    close(fd);
    return ret;
}

}  // namespace datacipherkey
