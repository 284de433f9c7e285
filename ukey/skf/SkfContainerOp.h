// One entry's work inside a container: its table entry, its DF selected,
// the user PIN presented, and the key-pair flags kept.
#ifndef UKEY_SKF_CONTAINER_OP_H
#define UKEY_SKF_CONTAINER_OP_H

#include "SkfCore.h"
#include "SkfTables.h"

namespace ukey {
namespace skf {

class CContainerOp {
public:
    // Handle, connection, table entry and DF; with pin also the PIN.
    ULONG Start(HANDLE h, bool pin, uint32_t kinds = kContainer);
    ULONG Pin() { return PresentPin(m_entry.K(), m_entry.H()); }
    // Sets a key-pair flag in the stored table when it is not set yet.
    ULONG SetFlag(uint32_t SContainerEntry::*flag);
    usb_key_handle* K() const { return m_entry.K(); }
    skf_handle* H() const { return m_entry.H(); }
    SContainerEntry* E() const { return m_e; }

private:
    CEntry m_entry;
    CContainerTable m_table;
    SContainerEntry* m_e = nullptr;
};

// Algorithm number of an imported key pair's cipher (SM1, SSF33 or SM4
// ECB), or -1.
int EcbAlgorithm(ULONG algId);
// Random bytes from 8-byte challenges.
ULONG RandomBytes(usb_key_handle* k, BYTE* out, ULONG len);
// A new session-key handle on the container's identity.
ULONG NewSessionKey(const skf_handle* from, ULONG algId, const unsigned char* key, int keyLen, HANDLE* out);

}  // namespace skf
}  // namespace ukey

#endif
