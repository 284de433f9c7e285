// The single application and the files of its file table. Access rights
// are enforced against the logins in the PIN cache.
#include <string.h>

#include "SkfCore.h"
#include "SkfTables.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "TvnSupport.h"

namespace {

using namespace ukey::skf;

// The one application name: SKF_EnumApplication returns it and SKF_OpenApplication accepts nothing
// else, compared with case.
const char kAppName[] = "SKF_DEFAULTAPP";
// The largest size SKF_CreateFile accepts, 32766 bytes.
constexpr ULONG kMaxFileSize = 0x7FFE;

// Exactly one of the four values must be given; user and administrator rights joined with OR are
// refused at creation.
bool RightsValid(ULONG r)
{
    return r == SECURE_NEVER_ACCOUNT || r == SECURE_ADM_ACCOUNT || r == SECURE_USER_ACCOUNT ||
           r == SECURE_ANYONE_ACCOUNT;
}

// Logged in means that the PIN cache holds a non-empty PIN of this kind for the key's serial
// number. Only that fact is needed, so the copy is wiped at once.
bool LoggedIn(const skf_handle* h, int pinKind)
{
    char pin[33] = {0};
    bool in = ReadLocalPin(h->serial, pinKind, pin) == 0 && pin[0] != '\0';
    memset(pin, 0, sizeof pin);
    return in;
}

// The anyone value is tested first because it needs no login. The others are tested by bit: an
// administrator login does not open a user-only file, and SECURE_NEVER_ACCOUNT has neither bit, so
// it falls through and is refused even after both logins.
ULONG Allowed(const skf_handle* h, uint32_t rights)
{
    if (rights == SECURE_ANYONE_ACCOUNT) return SAR_OK;
    if ((rights & SECURE_USER_ACCOUNT) != 0 && LoggedIn(h, USER_TYPE)) return SAR_OK;
    if ((rights & SECURE_ADM_ACCOUNT) != 0 && LoggedIn(h, ADMIN_TYPE)) return SAR_OK;
    return SAR_USER_NOT_LOGGED_IN;
}

ULONG CheckFileName(HAPPLICATION h, LPSTR name)
{
    if (h == nullptr) return SAR_INVALIDHANDLEERR;
    if (name == nullptr) return SAR_INVALIDPARAMERR;
    // Looking one byte past the limit tells a name of exactly kFileNameRoom characters, which is
    // allowed, from a longer one, without scanning further.
    size_t n = strnlen(name, kFileNameRoom + 1);
    return n == 0 || n > kFileNameRoom ? SAR_NAMELENERR : SAR_OK;
}

// Checks, handle, connection and the table with the named file in it.
ULONG OpenFile(CEntry* entry, HAPPLICATION h, LPSTR name, CFileTable* table, int* slot)
{
    // The steps run in this order and the first error is kept. On success the caller holds a copy
    // of the table in memory; changes made through At(*slot) reach the key only with table.Write.
    ULONG rv = CheckFileName(h, name);
    if (rv == SAR_OK) rv = entry->Open(h, kIdentity);
    if (rv == SAR_OK) rv = table->Read(entry->K(), false);
    if (rv != SAR_OK) return rv;
    *slot = table->Find(name);
    return *slot < 0 ? SAR_FILE_NOT_EXIST : SAR_OK;
}

}  // namespace

extern "C" {

// The application is fixed, so creating and deleting one is not supported.
ULONG SKF_CreateApplication(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION*)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_DeleteApplication(DEVHANDLE, LPSTR)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    CEntry entry;
    // The answer is constant, yet the handle is opened first so that a refused one gives its error
    // instead of a name.
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    return CopyOut(kAppName, sizeof kAppName, reinterpret_cast<BYTE*>(szAppName), pulSize);
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    CEntry entry;
    if (hDev == nullptr) return SAR_INVALIDHANDLEERR;
    if (szAppName == nullptr || phApplication == nullptr) return SAR_INVALIDPARAMERR;
    if (strcmp(szAppName, kAppName) != 0) return SAR_APPLICATION_NOT_EXISTS;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    // The new handle is derived from the device handle and starts at the master file with no
    // container chosen. The caller owns it and ends it with SKF_CloseApplication.
    skf_handle* app = NewHandle(kApplication, entry.H());
    if (app == nullptr) return SAR_FAIL;
    app->dirId = kMfId;
    app->containerDf = 0;
    *phApplication = app;
    return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication)
{
    return CloseOf(hApplication, kApplication, false);
}

// The table index is also the number of the binary file on the key. A slot with no name but some
// capacity still has its binary file; one with capacity 0 has none.
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights)
{
    CEntry entry;
    ULONG rv = CheckFileName(hApplication, szFileName);
    if (rv != SAR_OK) return rv;
    if (ulFileSize == 0 || ulFileSize > kMaxFileSize) return SAR_NAMELENERR;
    if (!RightsValid(ulReadRights) || !RightsValid(ulWriteRights)) return SAR_INVALIDPARAMERR;
    rv = entry.Open(hApplication, kIdentity);
    if (rv != SAR_OK) return rv;
    CFileTable table;
    if ((rv = table.Read(entry.K(), true)) != SAR_OK) return rv;
    if (table.Find(szFileName) >= 0) return SAR_FILE_ALREADY_EXIST;
    int slot = -1;
    // First fit among slots whose binary file is still there. If slot 1 is free with capacity 100,
    // a request for 80 takes it and the file keeps the full 100; a request for 200 passes it by.
    for (int i = 0; i < kMaxFiles && slot < 0; ++i)
        if (table.At(i).name[0] == '\0' && table.At(i).capacity >= ulFileSize) slot = i;
    // Only when no free slot was large enough is a new binary file made, in the first slot that
    // has none.
    for (int i = 0; i < kMaxFiles && slot < 0; ++i)
        if (table.At(i).name[0] == '\0' && table.At(i).capacity == 0) {
            if (TVN_CreateBIN(entry.K(), i, ulFileSize) != 0) return SAR_NO_ROOM;
            table.At(i).capacity = ulFileSize;
            slot = i;
        }
    if (slot < 0) return SAR_NO_ROOM;
    SFileEntry& e = table.At(slot);
    SetName(e.name, kFileNameRoom, szFileName);
    e.readRights = ulReadRights;
    e.writeRights = ulWriteRights;
    // With length 0, SKF_ReadFile refuses even a one-byte read until something has been written.
    e.dataLength = 0;
    return table.Write(entry.K());
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    CEntry entry;
    CFileTable table;
    int slot = -1;
    ULONG rv = OpenFile(&entry, hApplication, szFileName, &table, &slot);
    if (rv != SAR_OK) return rv;
    SFileEntry& e = table.At(slot);
    // Deleting counts as writing, so a file whose write right is SECURE_NEVER_ACCOUNT cannot be
    // deleted here.
    if ((rv = Allowed(entry.H(), e.writeRights)) != SAR_OK) return rv;
    // If the key does not delete the binary file, the capacity stays in the table. The name is
    // cleared all the same, and SKF_CreateFile can use the slot again.
    if (TVN_DeleteBIN(entry.K(), slot) == 0) e.capacity = 0;
    memset(e.name, 0, sizeof e.name);
    e.readRights = e.writeRights = e.dataLength = 0;
    return table.Write(entry.K());
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    CEntry entry;
    ULONG rv = entry.Open(hApplication, kIdentity);
    if (rv != SAR_OK) return rv;
    CFileTable table;
    rv = table.Read(entry.K(), false);
    // The table is in memory now, so the connection is given up before the list is built.
    entry.Disconnect();
    char list[kMaxFiles * (kFileNameRoom + 1) + 2] = {0};
    size_t len = 0;
    // No table on the key means that no file was created yet: an empty list of two NULs, not an
    // error.
    if (rv == SAR_FILE_NOT_EXIST) {
        len = 2;
    } else if (rv != SAR_OK) {
        return rv;
    } else {
        for (int i = 0; i < kMaxFiles; ++i) {
            // A name may fill its field without a closing NUL, so its length is bounded by the
            // field.
            size_t n = strnlen(table.At(i).name, kFileNameRoom);
            if (n == 0) continue;
            memcpy(list + len, table.At(i).name, n);
            // The buffer started as zeros, so stepping one past the name leaves its NUL. "A" and
            // "BC" move len to 2 and 5, and the closing NUL makes it 6.
            len += n + 1;
        }
        len += 1;
    }
    return CopyOut(list, static_cast<uint32_t>(len), reinterpret_cast<BYTE*>(szFileList), pulSize);
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    CEntry entry;
    // OpenFile repeats this check; doing it here as well makes a bad handle or name win over a
    // null pFileInfo.
    ULONG rv = CheckFileName(hApplication, szFileName);
    if (rv != SAR_OK) return rv;
    if (pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
    CFileTable table;
    int slot = -1;
    if ((rv = OpenFile(&entry, hApplication, szFileName, &table, &slot)) != SAR_OK) return rv;
    const SFileEntry& e = table.At(slot);
    memset(pFileInfo, 0, sizeof *pFileInfo);
    memcpy(pFileInfo->FileName, e.name, strnlen(e.name, kFileNameRoom));
    // This is the length of the data written, not the capacity reserved. No login is asked for, as
    // only attributes are shown.
    pFileInfo->FileSize = e.dataLength;
    pFileInfo->ReadRights = e.readRights;
    pFileInfo->WriteRights = e.writeRights;
    return SAR_OK;
}

// The range is checked before the buffer, and the offset before the subtraction, so the unsigned
// difference cannot wrap. With 100 bytes written, offset 90 and size 20 leave only 10, so the read
// fails and *pulOutLen gets 100.
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen)
{
    CEntry entry;
    ULONG rv = CheckFileName(hApplication, szFileName);
    if (rv != SAR_OK) return rv;
    if (ulSize == 0 || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    CFileTable table;
    int slot = -1;
    if ((rv = OpenFile(&entry, hApplication, szFileName, &table, &slot)) != SAR_OK) return rv;
    const SFileEntry& e = table.At(slot);
    if ((rv = Allowed(entry.H(), e.readRights)) != SAR_OK) return rv;
    // Nothing is read past the data written, wherever the read starts.
    if (ulOffset > e.dataLength || e.dataLength - ulOffset < ulSize) {
        *pulOutLen = e.dataLength;
        return SAR_FAIL;
    }
    // A size query: the range has already been found good, so the answer is the size asked for.
    if (pbOutData == nullptr) {
        *pulOutLen = ulSize;
        return SAR_OK;
    }
    if (*pulOutLen < ulSize) {
        *pulOutLen = ulSize;
        return SAR_BUFFER_TOO_SMALL;
    }
    uint32_t done = 0;
    if (TVN_ReadBinFile_ex(entry.K(), slot, ulOffset, ulSize, pbOutData, &done) != 0) return SAR_READFILEERR;
    *pulOutLen = done;
    return SAR_OK;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize)
{
    CEntry entry;
    ULONG rv = CheckFileName(hApplication, szFileName);
    if (rv != SAR_OK) return rv;
    if (ulSize == 0 || pbData == nullptr) return SAR_INVALIDPARAMERR;
    CFileTable table;
    int slot = -1;
    if ((rv = OpenFile(&entry, hApplication, szFileName, &table, &slot)) != SAR_OK) return rv;
    SFileEntry& e = table.At(slot);
    if ((rv = Allowed(entry.H(), e.writeRights)) != SAR_OK) return rv;
    // The limit is the capacity, not the current length, so a write may extend the file. With
    // capacity 100 and offset 96, 4 bytes fit and 5 do not.
    if (ulOffset > e.capacity || e.capacity - ulOffset < ulSize) return SAR_INDATALENERR;
    // The library has checked the rights; the key wants its directory key.
    uint32_t done = 0;
    if (TVN_AuthDir(entry.K()) != 0 || TVN_WriteBinFile_ex(entry.K(), slot, ulOffset, pbData, ulSize, &done) != 0)
        return SAR_WRITEFILEERR;
    // The length becomes the end of this write even if it was larger: 10 bytes at offset 0 of a
    // 50-byte file leave length 10. Data sent in pieces must therefore go in rising order. The
    // table is saved after the data, so a failed write leaves the stored length as it was.
    e.dataLength = ulOffset + ulSize;
    return table.Write(entry.K());
}

}  // extern "C"
