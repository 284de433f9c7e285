/*
 * Writes, reads and removes the PIN in one small file. Save creates it with mode 0600, and Load
 * checks type, owner and mode again before using the content.
 */
#include "SavedPinStore.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AtomicFileWriter.h"

namespace savedpin {

namespace {

const size_t kMaxPin = 255;

}  // namespace

std::string Path() { return std::string(GetCfgDirPath()) + "autologin.pin"; }

int Save(const std::string& pin)
{
    if (pin.empty()) {
        Clear();
        return 0;
    }
    if (pin.size() > kMaxPin) return -1;
    return CAtomicFileWriter::WriteWhole(Path().c_str(), pin.data(), pin.size(), 0600);
}

std::string Load()
{
    std::string path = Path();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string();
    struct stat st;
    std::string pin;
    // The checks use the open descriptor, so they hold for the very file that is read. Mode 0640 &
    // 077 leaves 040 and is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        TvnWriteLog(V4LOG_ERROR, "saved PIN store %s is not private to the service, ignored", path.c_str());
    } else {
        // One byte over the limit: a longer file fills all 256 bytes, fails the size test and
        // yields an empty PIN instead of a cut one.
        char buf[kMaxPin + 1];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0 && static_cast<size_t>(n) <= kMaxPin) pin.assign(buf, n);
        OPENSSL_cleanse(buf, sizeof(buf));
    }
    close(fd);
    return pin;
}

void Clear() { unlink(Path().c_str()); }

}  // namespace savedpin
