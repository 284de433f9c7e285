// The work-mode file: magic, random word A, format 1, random word B, the
// enciphered mode block and the SM3 digest of the first 48 bytes (block in
// plain).
#include "ModeHelper.h"

#include <TvnLog.h>
#include <qg_export.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file is a 16-byte header (magic at 0, A at 4, format at 8, B at 12), the block at 16 to 47
// and the digest at 48 to 79, 80 bytes together.
const size_t kFileSize = 80;
const size_t kOldFileSize = 32;
const size_t kBlockOffset = 16;
const size_t kBlockSize = 32;
const size_t kDigestOffset = 48;
// These offsets count from the start of the block: the mode is byte 16 + 24 = 40 of the file.
// Block bytes without a field are written as zero.
const size_t kModeInBlock = 24;
const size_t kTimeInBlock = 16;
const size_t kMagicInBlock = 28;
const char kMagic[4] = {'Q', 'G', 'W', 'M'};
const unsigned long kMinKeyLen = 8;

// -1 equals none of the modes, so the three WM_IsMode functions return false until a read or a
// save has set it.
std::atomic<int> g_currentMode(-1);

// getrandom() may be interrupted by a signal or deliver fewer bytes than asked, so the loop goes
// on until len bytes are there.
bool RandomWords(unsigned char* out, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(out + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got += (size_t)n;
    }
    return true;
}

// The record must hold its block in plain, because the digest was taken before enciphering.
bool DigestMatches(const unsigned char* record)
{
    char digest[32];
    sm3_hash((const char*)record, (int)kDigestOffset, digest);
    return memcmp(digest, record + kDigestOffset, sizeof(digest)) == 0;
}

// Writes the record to a private file beside the work-mode file and renames
// it over, so neither a failed write nor a concurrent save leaves a damaged
// file behind.
bool WriteRecord(const unsigned char* record)
{
    // The temporary name lies in the same directory because rename() replaces a file atomically
    // only within one file system.
    char tmp[] = QG_WORK_MODE_FILE ".XXXXXX";
    int fd = mkstemp(tmp);
    if (fd < 0) return false;
    // mkstemp() creates the file with mode 0600; this lets other users read it as well.
    fchmod(fd, 0644);
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(tmp);
        return false;
    }
    bool ok = fwrite(record, 1, kFileSize, f) == kFileSize;
    // fclose() writes out what is still buffered, so a full disk may show up only here. It stands
    // first in the expression so that the stream is closed after a short write too.
    ok = (fclose(f) == 0) && ok;
    if (ok) ok = rename(tmp, QG_WORK_MODE_FILE) == 0;
    if (!ok) unlink(tmp);
    return ok;
}

}  // namespace

extern "C" {

QG_EXPORT int WM_GetWorkMode(const char* key, unsigned long keyLen)
{
    if (key == nullptr || keyLen < kMinKeyLen) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:key of %lu bytes is too short", keyLen);
        return -1;
    }
    FILE* f = qg_fopen(QG_WORK_MODE_FILE, "rb");
    if (f == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:Open file %s failed!", QG_WORK_MODE_FILE);
        return -1;
    }
    // The buffer is larger than a valid file so that a longer one is noticed: 81 bytes are read as
    // 81 and refused, not cut to 80.
    unsigned char record[512];
    size_t got = fread(record, 1, sizeof(record), f);
    fclose(f);
    if (got == kOldFileSize) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:old mode file");
        return -1;
    }
    if (got != kFileSize) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:Mode file format is not match!");
        return -2;
    }
    unsigned char block[kBlockSize];
    unsigned long outLen = 0;
    // Words A and B stand unenciphered in the header, so the file key can be derived from them and
    // the caller's key before anything is deciphered.
    dec_mode_data((const char*)record + 4, 4, (const char*)record + 12, 4, key, keyLen,
                  (const char*)record + kBlockOffset, kBlockSize, (char*)block, &outLen);
    // A wrong key deciphers to other bytes, which normally fail here already; the digest check
    // below catches the rest.
    if (memcmp(block + kMagicInBlock, kMagic, sizeof(kMagic)) != 0) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:Mode file magic is not correct!");
        return -3;
    }
    // The plain block replaces the enciphered one in the record, since DigestMatches needs the
    // bytes that were hashed on saving.
    memcpy(record + kBlockOffset, block, kBlockSize);
    if (!DigestMatches(record)) {
        TvnWriteLog(V4LOG_ERROR, "ReadWorkMode:Mode file hash verfiy error!");
        return -4;
    }
    int mode = block[kModeInBlock];
    // Stored after the last check, so a refused file leaves the current mode as it was. The value
    // itself is not checked against the known modes here.
    g_currentMode = mode;
    return mode;
}

QG_EXPORT int WM_GetModeInForce(const char* key, unsigned long keyLen)
{
    int mode = WM_GetWorkMode(key, keyLen);
    // Negative results and mode bytes above 2 both become isolation. This concerns the returned
    // value alone; g_currentMode is not set by the fallback.
    return mode >= QG_WM_NORMAL && mode <= QG_WM_ISOLATION ? mode : QG_WM_ISOLATION;
}

QG_EXPORT int WM_ChgAndSaveMode(int mode, const char* key, unsigned long keyLen)
{
    // Handled before the key is looked at, so this mode needs no usable key. The file keeps the
    // mode saved last, and a later read makes that one current again.
    if (mode == QG_WM_STRENGTHEN) {
        g_currentMode = mode;
        TvnWriteLog(V4LOG_INFO, "save mode failed, strengthen mode not save");
        return 0;
    }
    // The comparison is with the mode in memory, not with the file. After a switch to the enhanced
    // mode, saving isolation therefore writes again even if the file already says isolation.
    if (mode == g_currentMode) {
        TvnWriteLog(V4LOG_INFO, "save mode failed, mode not change, mode =%d", mode);
        return 0;
    }
    if (mode != QG_WM_NORMAL && mode != QG_WM_ISOLATION) {
        TvnWriteLog(V4LOG_ERROR, "save mode failed, unknown mode %d", mode);
        return -1;
    }
    if (key == nullptr || keyLen < kMinKeyLen) {
        TvnWriteLog(V4LOG_ERROR, "save mode failed, key of %lu bytes is too short", keyLen);
        return -1;
    }
    unsigned char record[kFileSize] = {0};
    memcpy(record, kMagic, 4);
    const uint32_t format = 1;
    memcpy(record + 8, &format, 4);
    unsigned char words[8];
    // One request supplies both words: the first 4 bytes become A, the last 4 B. New words for
    // every written record give it a new file key, even for the same mode.
    if (!RandomWords(words, sizeof(words))) {
        TvnWriteLog(V4LOG_ERROR, "save mode %d to file %s failed: no random source", mode, QG_WORK_MODE_FILE);
        return -1;
    }
    memcpy(record + 4, words, 4);
    memcpy(record + 12, words + 4, 4);
    unsigned char* block = record + kBlockOffset;
    const uint32_t now = (uint32_t)time(nullptr);
    memcpy(block + kTimeInBlock, &now, 4);
    block[kModeInBlock] = (unsigned char)mode;
    memcpy(block + kMagicInBlock, kMagic, 4);
    // The digest must be taken before the block is enciphered in place below; in the reverse order
    // a read would end with -4.
    sm3_hash((const char*)record, (int)kDigestOffset, (char*)record + kDigestOffset);
    unsigned long outLen = 0;
    enc_mode_data((const char*)record + 4, 4, (const char*)record + 12, 4, key, keyLen, (const char*)block,
                  kBlockSize, (char*)block, &outLen);
    if (!WriteRecord(record)) {
        TvnWriteLog(V4LOG_ERROR, "save mode %d to file %s failed!", mode, QG_WORK_MODE_FILE);
        return -1;
    }
    // Set only once the file is in place, so a failed save keeps the old mode and the same call
    // can be tried again.
    g_currentMode = mode;
    return 0;
}

QG_EXPORT bool WM_IsModeNormal(void) { return g_currentMode == QG_WM_NORMAL; }
QG_EXPORT bool WM_IsModeEnhance(void) { return g_currentMode == QG_WM_STRENGTHEN; }
QG_EXPORT bool WM_IsModeIsolation(void) { return g_currentMode == QG_WM_ISOLATION; }

}
