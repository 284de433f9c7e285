// Shared by the SKF entries of the key library: the handle record and the
// table of live handles, one entry's run (lock, handle check, connection),
// and the steps many entries repeat.
#ifndef UKEY_SKF_CORE_H
#define UKEY_SKF_CORE_H

#include <stdint.h>

#include "TvnUsb.h"
#include "skfapi.h"
#include "smalgo.h"

namespace ukey {
namespace skf {

constexpr uint16_t kMagic = 0x1980;
constexpr uint16_t kMfId = 0x3F00;
constexpr uint16_t kFirstContainerDf = 0xDF01;
constexpr int kMaxContainers = 9;
constexpr int kMaxIdLen = 32;
// Largest plaintext of an SM2 operation on the key.
constexpr uint32_t kMaxSm2Data = 159;

enum EKind : uint32_t {
    kDevice = 1,
    kApplication = 2,
    kContainer = 4,
    kSessionKey = 8,
    kHash = 16,
    kMac = 32,
    kAgreement = 64,
    kIdentity = kDevice | kApplication | kContainer,  // carry a device name only
    kAnyKind = 0xFF,
};

enum EState : uint32_t { kStateOpen = 0, kStateCipherDone = 1, kStateMacChained = 2, kStateDone = 3 };

struct skf_handle {
    char deviceName[256];
    char serial[32];
    uint16_t dirId;
    uint16_t containerDf;
    uint16_t magic;
    uint32_t kind;
    uint32_t algId;
    int32_t longSupport;
    int32_t reserved;
    int32_t chunk;
    uint32_t padding;
    uint8_t key[16];
    uint32_t ivLen;
    uint8_t iv[32];
    uint32_t pendingLen;
    uint32_t state;
    uint8_t pending[32];
    uint32_t ownIdLen;
    uint8_t ownId[kMaxIdLen];
    uint8_t ownTempPub[64];
    uint8_t ownTempPri[32];
    uint32_t hashAlg;
    uint32_t hashIdLen;
    uint8_t hashId[kMaxIdLen];
    uint32_t hashPubLen;
    uint8_t hashPub[64];
    SM3_CTX sm3;
};

// A zeroed record of the kind, registered as live; the identity fields of
// parent (device name, serial, directory, container) are copied.
skf_handle* NewHandle(uint32_t kind, const skf_handle* parent);
// Live means created by NewHandle and not yet freed.
skf_handle* LiveHandle(HANDLE h);
void FreeHandle(skf_handle* h);

// One entry's run. The destructor disconnects and unlocks.
class CEntry {
public:
    explicit CEntry(bool lock = true);
    ~CEntry();
    CEntry(const CEntry&) = delete;
    CEntry& operator=(const CEntry&) = delete;

    // SAR_OK when h is live and of one of the kinds.
    ULONG Check(HANDLE h, uint32_t kinds);
    // Check, then open the key named in the handle.
    ULONG Open(HANDLE h, uint32_t kinds);
    bool Connect(const char* name);
    void Disconnect();
    skf_handle* H() const { return m_h; }
    usb_key_handle* K() const { return m_key; }

private:
    bool m_locked;
    skf_handle* m_h = nullptr;
    usb_key_handle* m_key = nullptr;
};

// Frees a live handle of the kinds; with needKey only while its key is
// present. Closing never needs the key: a handle of a pulled key is freed too.
ULONG CloseOf(HANDLE h, uint32_t kinds, bool needKey);

bool Ok(int result, const unsigned char* sw);
// A file by id in the current directory: P1 2 elementary, 1 directory.
bool SelectId(usb_key_handle* k, uint16_t id, uint8_t p1 = 2);
// The master file by an empty SELECT.
bool SelectMfPlain(usb_key_handle* k);
// The user PIN cached for the handle's key, presented to it.
ULONG PresentPin(usb_key_handle* k, const skf_handle* h);
// n bytes out: always *len = n; with a buffer, SAR_BUFFER_TOO_SMALL when
// *len was smaller (nothing written), else copied.
ULONG CopyOut(const void* src, uint32_t n, BYTE* out, ULONG* len);
// Device number as 8 decimal digits.
bool ReadSerial(usb_key_handle* k, char out[32]);
// Right-aligned 32-byte values of a 64-byte field.
inline const BYTE* Tail32(const BYTE* field64) { return field64 + 32; }
void PutTail32(BYTE* field64, const unsigned char* value);
// X || Y of a public blob.
void PubXY(const ECCPUBLICKEYBLOB* blob, unsigned char out[64]);
void FillPub(ECCPUBLICKEYBLOB* blob, const unsigned char* xy, int len);
// C1 || C2 || C3 of a cipher blob; false when CipherLen exceeds limit.
bool CipherBytes(const ECCCIPHERBLOB* blob, uint32_t limit, unsigned char* out, int* len);
void FillCipher(ECCCIPHERBLOB* blob, const unsigned char* c1c2c3, int len);
void FillSignature(ECCSIGNATUREBLOB* blob, const unsigned char* rs, int len);

}  // namespace skf
}  // namespace ukey

#endif
