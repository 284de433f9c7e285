// Containers: entries of the container table, each with a DF of its own
// holding its certificates and key files.
#include <string.h>

#include "SkfCore.h"
#include "SkfTables.h"
#include "TvnApdu.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "TvnSkf.h"

namespace {

using namespace ukey::skf;

constexpr uint16_t kEncCertFile = 0xEF03;
constexpr uint16_t kSignCertFile = 0xEF04;
constexpr uint16_t kKeyKindFile = 0x001F;
constexpr uint16_t kEncPubFile = 0x000A;
constexpr uint16_t kSignPubFile = 0x000C;
// Bounds both directions: a longer certificate is refused on import and treated as a read error on
// export.
constexpr int kMaxCert = 4096;

ULONG CheckContainerName(HAPPLICATION h, LPSTR name)
{
    if (h == nullptr) return SAR_INVALIDHANDLEERR;
    if (name == nullptr) return SAR_INVALIDPARAMERR;
    // Looking one byte past the limit is enough to tell a name that is too long from one that just
    // fits, without running through an unterminated string.
    size_t n = strnlen(name, kContainerNameRoom + 1);
    return n == 0 || n > kContainerNameRoom ? SAR_NAMELENERR : SAR_OK;
}

ULONG NewContainerHandle(const skf_handle* app, int index, HCONTAINER* out)
{
    skf_handle* c = NewHandle(kContainer, app);
    if (c == nullptr) return SAR_FAIL;
    // The table index fixes the DF: index 0 is 0xDF01, index 8, the last, is 0xDF09. An entry must
    // therefore keep its slot for as long as the container exists.
    c->containerDf = static_cast<uint16_t>(kFirstContainerDf + index);
    *out = c;
    return SAR_OK;
}

// The container's DF, made when missing.
ULONG MakeDf(usb_key_handle* k, uint16_t df)
{
    // An existing DF is reused with its contents, so the caller has to empty it.
    if (SelectId(k, df, 1)) return SAR_OK;
    // The new DF belongs directly under the master file, which must be current and authenticated
    // before the create command.
    if (!SelectMfPlain(k) || TVN_ExternalMF(k) != 0) return SAR_FAIL;
    // The descriptor starts with the file id, high byte first: 0xDF02 gives DF 02.
    unsigned char desc[13] = {static_cast<unsigned char>(df >> 8), static_cast<unsigned char>(df & 0xFF), 0x28, 0x00, 0,
                              0, 0, 0, 0, 0x01, 0, 0, 0x0F};
    unsigned char sw[2] = {0, 0};
    if (!Ok(TVN_Create_File(k, 0x01, sizeof desc, desc, sw), sw)) return SAR_NO_ROOM;
    // Selecting it again proves that the DF exists and makes it current for the directory commands
    // the caller sends next.
    return SelectId(k, df, 1) ? SAR_OK : SAR_NO_ROOM;
}

}  // namespace

namespace ukey {
namespace skf {

// 0 no key pair, 1 RSA, 2 SM2; with the container's DF selected.
ULONG ContainerType(usb_key_handle* k, const SContainerEntry& e, ULONG* type)
{
    // Without a key pair flag the answer comes from the table entry alone, and no file is
    // selected.
    if (e.encKeyPair == 0 && e.signKeyPair == 0) {
        *type = 0;
        return SAR_OK;
    }
    if (SelectId(k, kKeyKindFile)) {
        unsigned char kind[TVN_BINFILE_MAX];
        int len = 0;
        // Two zero bytes mean type 2, any other pair type 1. Fewer than two bytes cannot be judged
        // and count as a read error.
        if (TVN_ReadBinFile(k, kind, &len) != 0 || len < 2) return SAR_READFILEERR;
        *type = kind[0] == 0 && kind[1] == 0 ? 2 : 1;
        return SAR_OK;
    }
    // Without the kind file the type is found by trial on a public key file, the encryption one if
    // that pair exists, else the signature one. A successful ECC read gives 2, any other result 1.
    if (!SelectId(k, e.encKeyPair != 0 ? kEncPubFile : kSignPubFile)) return SAR_FAIL;
    unsigned char reply[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    *type = Ok(TVN_Get_Ecc_Key(k, 0x20, 0x00, 0x40, reply, sw), sw) ? 2 : 1;
    return SAR_OK;
}

}  // namespace skf
}  // namespace ukey

extern "C" {

// The DF and its contents are made before the table is written. A failure on the way leaves the
// stored table without the new name, and a later attempt can take the same slot and reuse the DF.
ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    CEntry entry;
    ULONG rv = CheckContainerName(hApplication, szContainerName);
    if (rv != SAR_OK) return rv;
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    if ((rv = entry.Open(hApplication, kApplication)) != SAR_OK) return rv;
    usb_key_handle* k = entry.K();
    CContainerTable table;
    if ((rv = table.Read(k)) != SAR_OK) return rv;
    // One name, one container: a second one of the same name could never
    // be opened or deleted by its name.
    if (table.Find(szContainerName) >= 0) return SAR_FILE_ALREADY_EXIST;
    int index = -1;
    // An empty name marks a free slot, and the lowest one wins: with slots 0 and 2 taken, the
    // container gets index 1 and DF 0xDF02.
    for (int i = 0; i < kMaxContainers && index < 0; ++i)
        if (table.At(i).name[0] == '\0') index = i;
    if (index < 0) return SAR_NO_ROOM;
    SContainerEntry& e = table.At(index);
    memset(&e, 0, sizeof e);
    SetName(e.name, kContainerNameRoom, szContainerName);
    table.Table().count += 1;
    uint16_t df = static_cast<uint16_t>(kFirstContainerDf + index);
    if ((rv = MakeDf(k, df)) != SAR_OK) return rv;
    // The DF may be left from an earlier container or an unfinished creation, so it is emptied
    // before the container's files are made.
    if (TVN_ClearDir(k) != 0) return SAR_FAIL;
    if (TVN_Create_ContainerDir(k) != 0) return SAR_NO_ROOM;
    if ((rv = table.Write(k)) != SAR_OK) return rv;
    return NewContainerHandle(entry.H(), index, phContainer);
}

// The DF itself stays on the key, emptied, for the next container in this slot. If clearing fails
// the table is not written, so the name is still listed and deletion can be tried again. A DF that
// cannot be selected does not stop the entry from being removed.
ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    CEntry entry;
    ULONG rv = CheckContainerName(hApplication, szContainerName);
    if (rv != SAR_OK) return rv;
    if ((rv = entry.Open(hApplication, kApplication)) != SAR_OK) return rv;
    usb_key_handle* k = entry.K();
    CContainerTable table;
    if ((rv = table.Read(k)) != SAR_OK) return rv;
    int index = table.Find(szContainerName);
    if (index < 0) return SAR_FILE_NOT_EXIST;
    memset(&table.At(index), 0, sizeof(SContainerEntry));
    if (table.Table().count > 0) table.Table().count -= 1;
    if (SelectId(k, static_cast<uint16_t>(kFirstContainerDf + index), 1) && TVN_ClearDir(k) != 0) return SAR_FAIL;
    return table.Write(k);
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    CEntry entry;
    ULONG rv = CheckContainerName(hApplication, szContainerName);
    if (rv != SAR_OK) return rv;
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    if ((rv = entry.Open(hApplication, kApplication)) != SAR_OK) return rv;
    CContainerTable table;
    if ((rv = table.Read(entry.K())) != SAR_OK) return rv;
    // The table is now in memory and the handle record does not depend on the connection, so the
    // key can be released before the lookup.
    entry.Disconnect();
    int index = table.Find(szContainerName);
    if (index < 0) return SAR_FILE_NOT_EXIST;
    return NewContainerHandle(entry.H(), index, phContainer);
}

// Only the handle goes; the container on the key and its table entry are not touched.
ULONG SKF_CloseContainer(HCONTAINER hContainer)
{
    return CloseOf(hContainer, kContainer, false);
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    CEntry entry;
    ULONG rv = entry.Open(hApplication, kApplication);
    if (rv != SAR_OK) return rv;
    CContainerTable table;
    if ((rv = table.Read(entry.K())) != SAR_OK) return rv;
    entry.Disconnect();
    // Room for each name with its terminator plus the one that ends the list. The zero fill
    // supplies these terminators, since only the name bytes are copied.
    char list[kMaxContainers * (kContainerNameRoom + 1) + 1] = {0};
    size_t len = 0;
    for (int i = 0; i < kMaxContainers; ++i) {
        size_t n = strnlen(table.At(i).name, kContainerNameRoom);
        if (n == 0) continue;
        memcpy(list + len, table.At(i).name, n);
        len += n + 1;
    }
    // Counts the closing terminator: names "A" and "BC" give 2 + 3 + 1 = 6 bytes, and an empty
    // table gives 1. A null name buffer asks for this size only.
    len += 1;
    return CopyOut(list, static_cast<uint32_t>(len), reinterpret_cast<BYTE*>(szContainerName), pulSize);
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    CEntry entry;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    CContainerTable table;
    SContainerEntry* e = nullptr;
    // Besides finding the entry this selects the container's DF, which ContainerType relies on
    // when it selects files by id.
    if ((rv = SelectContainer(entry.K(), entry.H(), &table, &e)) != SAR_OK) return rv;
    return ContainerType(entry.K(), *e, pulContainerType);
}

ULONG SKF_GetContianerProperty(HCONTAINER hContainer, ULONG* pulContainerType)
{
    return SKF_GetContainerType(hContainer, pulContainerType);
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    CEntry entry;
    if (hContainer == nullptr || pbCert == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulCertLen == 0 || ulCertLen > kMaxCert) return SAR_INDATALENERR;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    usb_key_handle* k = entry.K();
    CContainerTable table;
    SContainerEntry* e = nullptr;
    if ((rv = SelectContainer(k, entry.H(), &table, &e)) != SAR_OK) return rv;
    uint16_t file = bSignFlag ? kSignCertFile : kEncCertFile;
    if (TVN_AuthDir(k) != 0) return SAR_WRITEFILEERR;
    if (!SelectId(k, file)) return SAR_FILE_NOT_EXIST;
    if (TVN_WriteBinFile(k, pbCert, static_cast<int>(ulCertLen)) != 0) return SAR_WRITEFILEERR;
    (bSignFlag ? e->signCert : e->encCert) = 1;
    // The flag is stored only after the certificate was written, so a failed file write never
    // leaves the table listing it. The undo below starts by selecting the DF again because the
    // table write may have left another file current. Its own outcome is not reported: the caller
    // gets the table's error.
    if ((rv = table.Write(k)) == SAR_OK) return SAR_OK;
    // The table does not know the certificate: take it off the key again
    // rather than leave it there unlisted.
    if (SelectId(k, entry.H()->containerDf, 1) && TVN_AuthDir(k) == 0 && SelectId(k, file))
        TVN_WriteBinFile(k, nullptr, 0);
    return rv;
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    CEntry entry;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
    usb_key_handle* k = entry.K();
    CContainerTable table;
    SContainerEntry* e = nullptr;
    if ((rv = SelectContainer(k, entry.H(), &table, &e)) != SAR_OK) return rv;
    // The table flag decides whether a certificate exists; the file is not even selected when the
    // flag is clear.
    if ((bSignFlag ? e->signCert : e->encCert) == 0) return SAR_CERTNOTFOUNTERR;
    if (!SelectId(k, bSignFlag ? kSignCertFile : kEncCertFile)) return SAR_FILE_NOT_EXIST;
    unsigned char cert[TVN_BINFILE_MAX];
    int len = 0;
    if (TVN_ReadBinFile(k, cert, &len) != 0 || len > kMaxCert) return SAR_READFILEERR;
    // The certificate is in the local buffer, so the key is not needed for the size check and
    // copy.
    entry.Disconnect();
    return CopyOut(cert, static_cast<uint32_t>(len), pbCert, pulCertLen);
}

}  // extern "C"
