// Length-prefixed files and the numbered binary files of the application
// directory, moved 128 bytes per command.
#include <string.h>

#include "Apdu.h"
#include "TvnFiles.h"
#include "TvnPin.h"

using namespace ukey;

namespace {

constexpr int kPiece = 128;
// File number 0 has the id 0x0021, number 1 has 0x0022, and so on.
constexpr uint16_t kFirstNumbered = 0x0021;

// Reads exactly n bytes. The offset travels as a high and a low byte, so 0x0182 is sent as 01 and
// 82. A reply of another length counts as a failure, and out is written only after that check.
bool ReadAt(usb_key_handle* h, uint32_t offset, int n, unsigned char* out)
{
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_Read_Binary(h, 0x00, offset >> 8 & 0xFF, offset & 0xFF, nullptr, static_cast<uint8_t>(n), reply, sw);
    if (!Ok(rc, sw) || rc != n) return false;
    memcpy(out, reply, n);
    return true;
}

bool WriteAt(usb_key_handle* h, uint32_t offset, int n, const unsigned char* data)
{
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Update_Binary(h, 0x00, offset >> 8 & 0xFF, offset & 0xFF, static_cast<uint8_t>(n), data, sw), sw);
}

// Moves len bytes at offset in pieces; *done counts the bytes moved.
template <typename Move>
bool InPieces(uint32_t offset, uint32_t len, uint32_t* done, Move move)
{
    *done = 0;
    while (*done < len) {
        // The last piece takes what is left: 300 bytes move as 128, 128 and 44. A length of 0
        // sends no command and succeeds.
        int n = len - *done < static_cast<uint32_t>(kPiece) ? static_cast<int>(len - *done) : kPiece;
        // The callback gets both the position in the file and the position in the caller's buffer.
        // When it fails, *done still counts the pieces that went through before.
        if (offset + *done + n > 0x10000 || !move(offset + *done, n, *done)) return false;
        *done += n;
    }
    return true;
}

bool ValidFileNo(int fileNo)
{
    // The upper bound keeps the id within 16 bits: number 0xFFDE gives 0xFFFF, and one more would
    // wrap to 0.
    return fileNo >= 0 && fileNo <= 0xFFFF - kFirstNumbered;
}

void FileId(int fileNo, unsigned char id[2])
{
    uint16_t v = static_cast<uint16_t>(kFirstNumbered + fileNo);
    id[0] = v >> 8;
    id[1] = v & 0xFF;
}

}  // namespace

namespace ukey {

// Makes the file current on the key. The read and update commands here carry only an offset, so
// whatever was selected last is the file they act on.
int SelectEf(usb_key_handle* h, uint16_t fileId)
{
    unsigned char id[2] = {static_cast<unsigned char>(fileId >> 8), static_cast<unsigned char>(fileId & 0xFF)};
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Select_File(h, 0x02, 0x00, 2, id, sw), sw) ? 0 : -1;
}

// Works on the file that is already selected. The first two bytes hold the data length, high byte
// first (01 2C is 300), and the data follows at offset 2. A stored length of 0 succeeds without a
// further read.
int ReadLengthPrefixed(usb_key_handle* h, unsigned char* buf, int room, int* len)
{
    if (buf == nullptr || len == nullptr) return -1;
    unsigned char head[2];
    if (!ReadAt(h, 0, 2, head)) return -1;
    int stored = head[0] * 256 + head[1];
    if (stored == 0xFFFF || stored > room) return -1;  // never written, or larger than the buffer
    *len = stored;
    uint32_t done = 0;
    return InPieces(2, stored, &done, [&](uint32_t off, int n, uint32_t at) { return ReadAt(h, off, n, buf + at); })
               ? 0
               : -1;
}

}  // namespace ukey

extern "C" {

QG_EXPORT int TVN_ReadBinFile(usb_key_handle* h, unsigned char* buf, int* len)
{
    return ReadLengthPrefixed(h, buf, TVN_BINFILE_MAX, len);
}

// Writes the prefix and then the data into the file the caller has selected. The length 0xFFFF is
// refused because ReadLengthPrefixed takes that prefix for a file never written.
QG_EXPORT int TVN_WriteBinFile(usb_key_handle* h, const unsigned char* data, int len)
{
    if (len < 0 || len >= 0xFFFF || (len > 0 && data == nullptr)) return -1;
    unsigned char head[2] = {static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
    if (!WriteAt(h, 0, 2, head)) return -1;
    uint32_t done = 0;
    if (!InPieces(2, len, &done, [&](uint32_t off, int n, uint32_t at) { return WriteAt(h, off, n, data + at); }))
        return -1;
    SelectEf(h, 0xEFAF);  // leaves no file of the caller's current
    return 0;
}

// Writes raw bytes at offset, without a length prefix, into a numbered file that it selects
// itself. done may be null; otherwise it is 0 after a refused argument or selection.
QG_EXPORT int TVN_WriteBinFile_ex(usb_key_handle* h, int fileNo, uint32_t offset, const unsigned char* data,
                                  uint32_t len, uint32_t* done)
{
    uint32_t moved = 0;
    if (done != nullptr) *done = 0;
    if (!ValidFileNo(fileNo) || (len > 0 && data == nullptr)) return -1;
    uint16_t id = static_cast<uint16_t>(kFirstNumbered + fileNo);
    if (SelectEf(h, id) != 0) return -1;
    bool ok = InPieces(offset, len, &moved, [&](uint32_t off, int n, uint32_t at) { return WriteAt(h, off, n, data + at); });
    // Reported before the result is checked, so a caller learns how much was written even when a
    // later piece failed.
    if (done != nullptr) *done = moved;
    if (!ok) return -1;
    SelectEf(h, id);
    return 0;
}

// Mirrors TVN_WriteBinFile_ex: raw bytes, no prefix, and a count that is also valid after a
// partial read.
QG_EXPORT int TVN_ReadBinFile_ex(usb_key_handle* h, int fileNo, uint32_t offset, uint32_t len, unsigned char* buf,
                                 uint32_t* done)
{
    uint32_t moved = 0;
    if (done != nullptr) *done = 0;
    if (!ValidFileNo(fileNo) || (len > 0 && buf == nullptr)) return -1;
    if (SelectEf(h, static_cast<uint16_t>(kFirstNumbered + fileNo)) != 0) return -1;
    bool ok = InPieces(offset, len, &moved, [&](uint32_t off, int n, uint32_t at) { return ReadAt(h, off, n, buf + at); });
    if (done != nullptr) *done = moved;
    return ok ? 0 : -1;
}

// Replaces a numbered file with a new one. Returns -1 when the directory authentication fails, -2
// when an existing file cannot be deleted, and -3 for a bad argument or a failed creation.
QG_EXPORT int TVN_CreateBIN(usb_key_handle* h, int fileNo, uint32_t dataLen)
{
    if (!ValidFileNo(fileNo) || dataLen > 0xFFFF - 2) return -3;
    if (TVN_AuthDir(h) != 0) return -1;
    unsigned char id[2];
    FileId(fileNo, id);
    unsigned char sw[2] = {0, 0};
    // The selection serves as the test for existence; only a file that could be selected is
    // deleted first.
    if (SelectEf(h, static_cast<uint16_t>(kFirstNumbered + fileNo)) == 0 && !Ok(TVN_Delete_File(h, 2, id, sw), sw))
        return -2;
    // Two bytes more than the data, for the length prefix: 100 bytes of data make a file of 102.
    // The limit on dataLen keeps the sum within the two size bytes below.
    uint32_t size = dataLen + 2;
    // The nine bytes after id and size are zero through the initializer.
    unsigned char create[13] = {id[0], id[1], static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    sw[0] = sw[1] = 0;
    return Ok(TVN_Create_File(h, 0x03, sizeof create, create, sw), sw) ? 0 : -3;
}

QG_EXPORT int TVN_DeleteBIN(usb_key_handle* h, int fileNo)
{
    if (!ValidFileNo(fileNo)) return -2;
    // A file that cannot be selected counts as already gone: the result is 0, and no
    // authentication is made.
    if (SelectEf(h, static_cast<uint16_t>(kFirstNumbered + fileNo)) != 0) return 0;
    if (TVN_AuthDir(h) != 0) return -1;
    unsigned char id[2];
    FileId(fileNo, id);
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Delete_File(h, 2, id, sw), sw) ? 0 : -2;
}

}  // extern "C"
