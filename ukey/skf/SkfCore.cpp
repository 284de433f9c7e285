/*
 * Keeps the registry of live handles and runs the frame that SKF entries share. An entry creates a
 * CEntry, which takes the process lock, checks the handle against the registry and connects to the
 * key named in the record; its destructor undoes this in reverse. The records hold names and state
 * but no connection, so they outlive a single call. The remaining functions send common commands
 * or convert between the 64-byte fields of the SKF blobs and the 32-byte values used with the key.
 */
#include "SkfCore.h"

#include <string.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "KeyLock.h"
#include "TvnApdu.h"
#include "TvnPin.h"
#include "TvnSupport.h"

namespace ukey {
namespace skf {

namespace {

// Handles are checked against this table, not by the magic alone: a freed
// or forged pointer is never dereferenced. Made on first use.
std::mutex g_tableLock;
// Null means that no table exists, before first use or after release, and lookups treat it as
// having no live handles.
std::unordered_set<void*>* g_live = nullptr;

// The caller must hold g_tableLock, since both the creation and the returned set are shared.
std::unordered_set<void*>& Table()
{
    if (g_live == nullptr) g_live = new std::unordered_set<void*>();
    return *g_live;
}

void Destroy(skf_handle* h)
{
    // Key bytes, IVs and temporary scalars do not outlive the handle.
    memset(h, 0, sizeof *h);
    delete h;
}

// Handles still open when the library is unloaded can no longer be used or
// closed: they go with it. Every entry runs under the process lock, so a
// lock held by another thread (only possible at process exit) means they are
// in use, and they are left alone.
struct CTableRelease {
    ~CTableRelease()
    {
        if (!ukey::TryLockThreads()) return;
        std::unordered_set<void*>* live = nullptr;
        {
            // The set is detached under the lock before any record is destroyed, so a later lookup
            // cannot find a record that is being freed.
            std::lock_guard<std::mutex> lock(g_tableLock);
            live = g_live;
            g_live = nullptr;
        }
        if (live != nullptr)
            for (void* h : *live) Destroy(static_cast<skf_handle*>(h));
        delete live;
        ukey::UnlockThreads();
    }
} g_tableRelease;

}  // namespace

// Only identity fields come from the parent. Algorithm, key, IV and hash state start at zero, and
// the record is complete before it is registered.
skf_handle* NewHandle(uint32_t kind, const skf_handle* parent)
{
    skf_handle* h = new (std::nothrow) skf_handle();
    if (h == nullptr) return nullptr;
    if (parent != nullptr) {
        memcpy(h->deviceName, parent->deviceName, sizeof h->deviceName);
        memcpy(h->serial, parent->serial, sizeof h->serial);
        h->dirId = parent->dirId;
        h->containerDf = parent->containerDf;
    }
    h->kind = kind;
    h->magic = kMagic;
    std::lock_guard<std::mutex> lock(g_tableLock);
    Table().insert(h);
    return h;
}

skf_handle* LiveHandle(HANDLE h)
{
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_tableLock);
    // The set compares addresses only; the record is read after its address is found. The table
    // lock ends with the return, so the process lock must keep the record from being freed during
    // use.
    if (g_live == nullptr || g_live->count(h) == 0) return nullptr;
    skf_handle* rec = static_cast<skf_handle*>(h);
    return rec->magic == kMagic ? rec : nullptr;
}

void FreeHandle(skf_handle* h)
{
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        if (g_live != nullptr) g_live->erase(h);
    }
    Destroy(h);
}

CEntry::CEntry(bool lock) : m_locked(lock)
{
    if (m_locked) looplook();
}

// The connection is closed while the lock is still held, before another entry can start.
CEntry::~CEntry()
{
    Disconnect();
    if (m_locked) poolunlock();
}

// The kinds are bits of a mask, so one call can accept several. After a failure H() is null, even
// when the handle was live but of another kind.
ULONG CEntry::Check(HANDLE h, uint32_t kinds)
{
    m_h = LiveHandle(h);
    if (m_h == nullptr || (m_h->kind & kinds) == 0) {
        m_h = nullptr;
        return SAR_INVALIDHANDLEERR;
    }
    return SAR_OK;
}

ULONG CEntry::Open(HANDLE h, uint32_t kinds)
{
    ULONG rv = Check(h, kinds);
    if (rv != SAR_OK) return rv;
    return Connect(m_h->deviceName) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

bool CEntry::Connect(const char* name)
{
    // Releases an earlier connection, which would be lost when m_key is overwritten.
    Disconnect();
    return TVN_connect_device(name, &m_key) == 0 && m_key != nullptr;
}

void CEntry::Disconnect()
{
    if (m_key != nullptr) TVN_disconnect_device(m_key);
    m_key = nullptr;
}

ULONG CloseOf(HANDLE h, uint32_t kinds, bool needKey)
{
    CEntry entry;
    ULONG rv = needKey ? entry.Open(h, kinds) : entry.Check(h, kinds);
    if (rv != SAR_OK) return rv;
    entry.Disconnect();
    // After this H() points to freed memory. The CEntry destructor uses only the connection and
    // the lock, so it can still run.
    FreeHandle(entry.H());
    return SAR_OK;
}

bool Ok(int result, const unsigned char* sw)
{
    // The status word is stored low byte first: 0x9000, success, arrives as 00 90.
    return result >= 0 && sw[1] == 0x90 && sw[0] == 0x00;
}

bool SelectId(usb_key_handle* k, uint16_t id, uint8_t p1)
{
    unsigned char fid[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF)};
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Select_File(k, p1, 0x00, 2, fid, sw), sw);
}

bool SelectMfPlain(usb_key_handle* k)
{
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Select_File(k, 0x00, 0x00, 0, nullptr, sw), sw);
}

ULONG PresentPin(usb_key_handle* k, const skf_handle* h)
{
    char pin[33] = {0};
    // No cached PIN, or an empty one, means the user has not logged in, and nothing is sent to the
    // key.
    if (ReadLocalPin(h->serial, USER_TYPE, pin) != 0 || pin[0] == '\0') return SAR_USER_NOT_LOGGED_IN;
    int rc = TVN_VerifyPin(k, pin, static_cast<int>(strnlen(pin, 32)));
    memset(pin, 0, sizeof pin);
    return rc == 0 ? SAR_OK : SAR_PIN_INCORRECT;
}

ULONG CopyOut(const void* src, uint32_t n, BYTE* out, ULONG* len)
{
    if (len == nullptr) return SAR_INVALIDPARAMERR;
    // A null buffer is a size query and succeeds whatever *len held.
    if (out != nullptr) {
        if (*len < n) {
            *len = n;
            return SAR_BUFFER_TOO_SMALL;
        }
        if (n > 0) memcpy(out, src, n);
    }
    *len = n;
    return SAR_OK;
}

bool ReadSerial(usb_key_handle* k, char out[32])
{
    unsigned char bcd[4];
    if (TVN_GET_BCDSN(k, bcd) != 0) return false;
    memset(out, 0, 32);
    HextoStr(bcd, out, 4);
    return true;
}

void PutTail32(BYTE* field64, const unsigned char* value)
{
    memset(field64, 0, 32);
    memcpy(field64 + 32, value, 32);
}

void PubXY(const ECCPUBLICKEYBLOB* blob, unsigned char out[64])
{
    memcpy(out, Tail32(blob->XCoordinate), 32);
    memcpy(out + 32, Tail32(blob->YCoordinate), 32);
}

void FillPub(ECCPUBLICKEYBLOB* blob, const unsigned char* xy, int len)
{
    // Each half is right-aligned in its 64-byte field: for len 64, 32 bytes go to offset 32; for
    // len 60, 30 bytes go to offset 34, with zeros before them.
    int half = len / 2;
    if (half > 32) half = 32;
    blob->BitLen = 256;
    memset(blob->XCoordinate, 0, sizeof blob->XCoordinate);
    memset(blob->YCoordinate, 0, sizeof blob->YCoordinate);
    memcpy(blob->XCoordinate + 64 - half, xy, half);
    memcpy(blob->YCoordinate + 64 - half, xy + len / 2, half);
}

// The output needs CipherLen + 96 bytes: 64 for the point and 32 for the hash. Ten cipher bytes
// give 106.
bool CipherBytes(const ECCCIPHERBLOB* blob, uint32_t limit, unsigned char* out, int* len)
{
    if (blob->CipherLen == 0 || blob->CipherLen > limit) return false;
    memcpy(out, Tail32(blob->XCoordinate), 32);
    memcpy(out + 32, Tail32(blob->YCoordinate), 32);
    memcpy(out + 64, blob->Cipher, blob->CipherLen);
    memcpy(out + 64 + blob->CipherLen, blob->HASH, 32);
    *len = static_cast<int>(blob->CipherLen) + 96;
    return true;
}

// Reverses CipherBytes and needs len of at least 96, as the cipher length is what remains: 106
// gives 10, with the hash at offset 74. The blob must have room for those bytes.
void FillCipher(ECCCIPHERBLOB* blob, const unsigned char* c1c2c3, int len)
{
    PutTail32(blob->XCoordinate, c1c2c3);
    PutTail32(blob->YCoordinate, c1c2c3 + 32);
    blob->CipherLen = static_cast<ULONG>(len - 96);
    memcpy(blob->Cipher, c1c2c3 + 64, len - 96);
    memcpy(blob->HASH, c1c2c3 + len - 32, 32);
}

void FillSignature(ECCSIGNATUREBLOB* blob, const unsigned char* rs, int len)
{
    int half = len / 2;
    if (half > 32) half = 32;
    memset(blob, 0, sizeof *blob);
    memcpy(blob->r + 64 - half, rs, half);
    memcpy(blob->s + 64 - half, rs + len / 2, half);
}

}  // namespace skf
}  // namespace ukey
