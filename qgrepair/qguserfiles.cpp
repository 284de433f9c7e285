/*
 * Moves small files between disk and memory for the command-line tool and loads the
 * certificate-manager credentials. ReadOpened is the shared bounded reader: its callers open and
 * close the descriptor themselves and wipe the bytes after use. Success is 0 throughout, so a
 * caller should use the output only then.
 */
#include "qguserfiles.h"

#include "qgrepair.h"

#include <Base64.h>
#include <CJsonObject.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

bool ReadOpened(int fd, size_t cap, std::string& data)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // The limit counts what data already held. Exactly cap bytes still pass, because the final
        // read of 0 adds nothing; one byte more fails before it is appended.
        if (n < 0 || data.size() + static_cast<size_t>(n) > cap) return false;
        if (n == 0) return true;
        data.append(chunk, static_cast<size_t>(n));
    }
}

SCmCredentials::~SCmCredentials()
{
    WipeText(appSecret);
}

int ReadUserFileBase64(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QG_USER_FILE_FAILED;
    std::string data;
    bool ok = ReadOpened(fd, QG_USER_FILE_CAP, data) && !data.empty();
    close(fd);
    if (ok) {
        std::vector<char> room(static_cast<size_t>(Base64EncodeBufferSize(static_cast<int>(data.size()))));
        int len = 0;
        ok = EncodeBase64(data.data(), static_cast<int>(data.size()), room.data(), static_cast<int>(room.size()),
                          &len) == 1;
        if (ok) text.assign(room.data(), static_cast<size_t>(len));
        // The encoded copy reveals the same content as the raw bytes, so both buffers are wiped,
        // on failure too.
        explicit_bzero(room.data(), room.size());
    }
    WipeText(data);
    return ok ? 0 : QG_USER_FILE_FAILED;
}

int WriteUserFile(const std::string& path, const std::string& text)
{
    // The old content is gone once this succeeds, so a later write error leaves a shortened file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return QG_USER_FILE_FAILED;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close runs here only after a full write, and its error counts as failure; the next line
    // closes in the other case, so the descriptor is closed exactly once.
    bool ok = done == text.size() && close(fd) == 0;
    if (done != text.size()) close(fd);
    return ok ? 0 : QG_USER_FILE_FAILED;
}

std::string CmCredentialsPath()
{
    return std::string(qg_getcfgdir()) + "cm_credentials.json";
}

int ReadCmCredentials(SCmCredentials& cm)
{
    int fd = open(CmCredentialsPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st;
    std::string text;
    // The checks use the open descriptor, so they cover the very file that is read. Mode 0600
    // passes; 0640 leaves 040 under the mask and is refused.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 &&
              ReadOpened(fd, QG_USER_FILE_CAP, text);
    close(fd);
    neb::CJsonObject doc;
    ok = ok && doc.Parse(text) && doc.Get("App-ID", cm.appId) && doc.Get("User-ID", cm.userId) &&
         doc.Get("App-Secret", cm.appSecret) && !cm.appId.empty() && !cm.userId.empty() && !cm.appSecret.empty();
    WipeText(text);
    return ok ? 0 : -1;
}
