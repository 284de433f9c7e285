// The file and container tables the library keeps on the key, read and
// written whole.
#ifndef UKEY_SKF_TABLES_H
#define UKEY_SKF_TABLES_H

#include <stdint.h>

#include "SkfCore.h"

namespace ukey {
namespace skf {

constexpr int kMaxFiles = 20;
constexpr size_t kFileNameRoom = 32;
constexpr size_t kContainerNameRoom = 128;

#pragma pack(push, 1)
struct SFileEntry {
    char name[kFileNameRoom];
    uint32_t capacity;
    uint32_t writeRights;
    uint32_t readRights;
    uint32_t dataLength;
};

struct SContainerEntry {
    uint32_t encCert;
    uint32_t signCert;
    uint32_t encKeyPair;
    uint32_t signKeyPair;
    char name[kContainerNameRoom];
};

struct SContainerTable {
    uint32_t count;
    SContainerEntry entries[kMaxContainers];
};
#pragma pack(pop)
static_assert(sizeof(SFileEntry) == 48, "file table entry");
static_assert(sizeof(SContainerTable) == 1300, "container table");

// A name field that may be full, without a NUL.
bool NameIs(const char* field, size_t room, const char* name);
void SetName(char* field, size_t room, const char* name);

class CFileTable {
public:
    // Master file, file directory (made when create), EF02, read.
    ULONG Read(usb_key_handle* k, bool create);
    // EF02 again, written whole.
    ULONG Write(usb_key_handle* k);
    int Find(const char* name) const;
    SFileEntry& At(int i) { return m_entries[i]; }

private:
    SFileEntry m_entries[kMaxFiles];
};

class CContainerTable {
public:
    // Master file, EE01, read.
    ULONG Read(usb_key_handle* k);
    // Empty SELECT of the master file, EE01, written with the length read.
    ULONG Write(usb_key_handle* k);
    int Find(const char* name) const;
    SContainerEntry& At(int i) { return m_table.entries[i]; }
    SContainerTable& Table() { return m_table; }
    // The entry of a container handle, or null.
    SContainerEntry* Of(const skf_handle* h);

private:
    SContainerTable m_table;
    int m_length = 0;
};

// 0 no key pair, 1 RSA, 2 SM2; with the container's DF selected.
ULONG ContainerType(usb_key_handle* k, const SContainerEntry& e, ULONG* type);

// The entry of the handle's container with its DF selected.
ULONG SelectContainer(usb_key_handle* k, const skf_handle* h, CContainerTable* table, SContainerEntry** entry);

}  // namespace skf
}  // namespace ukey

#endif
