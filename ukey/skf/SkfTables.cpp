/*
 * Loads the key's file and container tables into memory, searches them by name or handle, and
 * writes them back whole. Callers read a table, change entries in place and then call Write, which
 * depends on state left by the read. SelectContainer combines these steps for container handles
 * and leaves the container's DF selected.
 */
#include "SkfTables.h"

#include <string.h>

#include "TvnFiles.h"
#include "TvnPin.h"

namespace ukey {
namespace skf {

namespace {
constexpr uint16_t kFileTable = 0xEF02;
constexpr uint16_t kContainerTable = 0xEE01;
}  // namespace

bool NameIs(const char* field, size_t room, const char* name)
{
    size_t n = strnlen(field, room);
    // The n > 0 test keeps an unused entry from matching an empty name.
    return n > 0 && strlen(name) == n && memcmp(field, name, n) == 0;
}

void SetName(char* field, size_t room, const char* name)
{
    memset(field, 0, room);
    // A name longer than the field is cut to room bytes.
    memcpy(field, name, strnlen(name, room));
}

ULONG CFileTable::Read(usb_key_handle* k, bool create)
{
    if (TVN_select_mf(k) != 0) return SAR_FAIL;
    if (TVN_SelectFileDir(k, create ? 1 : 0) != 0) return create ? SAR_FAIL : SAR_FILE_NOT_EXIST;
    if (!SelectId(k, kFileTable)) return SAR_FAIL;
    unsigned char buf[TVN_BINFILE_MAX];
    int len = 0;
    // The length must cover all 20 entries of 48 bytes, 960 in total, before they are copied; a
    // short file leaves m_entries as it was.
    if (TVN_ReadBinFile(k, buf, &len) != 0 || len < static_cast<int>(sizeof m_entries)) return SAR_READFILEERR;
    memcpy(m_entries, buf, sizeof m_entries);
    return SAR_OK;
}

ULONG CFileTable::Write(usb_key_handle* k)
{
    // Only EF02 is selected here, so the file directory chosen by Read must still be current.
    if (!SelectId(k, kFileTable)) return SAR_FAIL;
    if (TVN_WriteBinFile(k, reinterpret_cast<const unsigned char*>(m_entries), sizeof m_entries) != 0)
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

int CFileTable::Find(const char* name) const
{
    for (int i = 0; i < kMaxFiles; ++i)
        if (NameIs(m_entries[i].name, kFileNameRoom, name)) return i;
    return -1;
}

ULONG CContainerTable::Read(usb_key_handle* k)
{
    if (TVN_select_mf(k) != 0 || !SelectId(k, kContainerTable)) return SAR_FAIL;
    unsigned char buf[TVN_BINFILE_MAX];
    if (TVN_ReadBinFile(k, buf, &m_length) != 0 || m_length < static_cast<int>(sizeof m_table))
        return SAR_READFILEERR;
    memcpy(&m_table, buf, sizeof m_table);
    return SAR_OK;
}

ULONG CContainerTable::Write(usb_key_handle* k)
{
    if (!SelectMfPlain(k) || !SelectId(k, kContainerTable)) return SAR_FAIL;
    unsigned char buf[TVN_BINFILE_MAX] = {0};
    memcpy(buf, &m_table, sizeof m_table);
    // m_length comes from Read and is 0 until then, so Read must have succeeded first. Bytes past
    // the 1300 of the table are written as zeros.
    if (TVN_WriteBinFile(k, buf, m_length) != 0) return SAR_WRITEFILEERR;
    return SAR_OK;
}

int CContainerTable::Find(const char* name) const
{
    for (int i = 0; i < kMaxContainers; ++i)
        if (NameIs(m_table.entries[i].name, kContainerNameRoom, name)) return i;
    return -1;
}

SContainerEntry* CContainerTable::Of(const skf_handle* h)
{
    // The DF number gives the slot: kFirstContainerDf is entry 0. An entry with an empty name
    // counts as deleted.
    int i = h->containerDf - kFirstContainerDf;
    if (i < 0 || i >= kMaxContainers || m_table.entries[i].name[0] == '\0') return nullptr;
    return &m_table.entries[i];
}

// On success *entry points into *table, so the table must outlive it, and edits made through it
// are what table->Write stores.
ULONG SelectContainer(usb_key_handle* k, const skf_handle* h, CContainerTable* table, SContainerEntry** entry)
{
    ULONG rv = table->Read(k);
    if (rv != SAR_OK) return rv;
    *entry = table->Of(h);
    // A container deleted through another handle is gone for this one too.
    if (*entry == nullptr) return SAR_INVALIDHANDLEERR;
    return SelectId(k, h->containerDf, 1) ? SAR_OK : SAR_FAIL;
}

}  // namespace skf
}  // namespace ukey
