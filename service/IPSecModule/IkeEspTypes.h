// The ESP security associations and security policies the IKE library
// installs, as the driver's tables hold them, and the user-space ESP path's
// traffic counters.
#ifndef IPSECMODULE_IKEESPTYPES_H
#define IPSECMODULE_IKEESPTYPES_H

#include "IAuthServer.h"
#include "Runtime/SmCryptoContext.h"

#include <engine/TseCmd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class IPSecAuthServer;
struct EQG_SP;

// Directions as stored: the library's policy directions less one.
enum { IKE_DIRECTION_IN = 0, IKE_DIRECTION_OUT = 1 };
// Policy actions, modes and protocols as the library passes them.
enum { IKE_POLICY_DROP = 0, IKE_POLICY_PROTECT = 2, IKE_POLICY_BYPASS = 4 };
enum { IKE_MODE_TRANSPORT = 1, IKE_MODE_TUNNEL = 2 };
enum { IKE_PROTO_AH = 2, IKE_PROTO_ESP = 3 };

enum { EQG_ADDR_LEN = 46, EQG_KEY_MAX = 256 };

// Answers of user-space ESP beyond the driver's own codes: no SA has the
// packet's SPI, the packet was seen before or lies behind the replay
// window, the outbound SA has used up its sequence numbers.
enum { ESP_E_NO_SA = -7, ESP_E_REPLAY = -8, ESP_E_SEQ_EXHAUSTED = -9 };

// The keyed cipher and HMAC contexts of one SA, reused for every packet.
// Two lanes with a lock each: two threads may work on one SA at once (two
// tunnel threads sending; the library's receive thread and the tunnel's
// write thread opening); a third waits for a lane.
class CEspSaCrypto {
public:
    struct CLane {
        std::mutex m_lock;
        CSmCipherContext m_cipher;
        CSmHmacContext m_mac;
    };
    // Holds a lane, locked, for one packet.
    class CUse {
    public:
        explicit CUse(CEspSaCrypto& crypto);
        ~CUse() { m_lane->m_lock.unlock(); }
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;
        CLane& operator*() { return *m_lane; }

    private:
        CLane* m_lane;
    };

private:
    CLane m_lanes[2];
};

// One ESP security association.
struct EQG_SA {
    char src[EQG_ADDR_LEN] = {0};
    char dst[EQG_ADDR_LEN] = {0};
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t spi = 0;  // host order
    uint8_t direction = 0;
    uint32_t reqid = 0;
    uint8_t proto = 0;
    uint8_t mode = 0;
    uint16_t enc_alg = 0;
    uint8_t p_enc_key[EQG_KEY_MAX] = {0};
    uint32_t enc_key_len = 0;
    QG_SessionKey encSessionKey{nullptr, 0};
    uint16_t int_alg = 0;
    uint8_t p_int_key[EQG_KEY_MAX] = {0};
    uint32_t int_key_len = 0;
    QG_SessionKey intSessionKey{nullptr, 0};
    uint32_t lifetime = 0;
    uint64_t lifemegabytes = 0;
    uint8_t encap = 0;
    // Outbound: last sequence number sent; inbound: highest accepted. Two
    // tunnel threads may send on one SA, so it changes atomically.
    std::atomic<uint32_t> seqNum{0};
    // time() of the last packet that passed under the SA: the IKE library
    // asks for it to see the peer alive without sending it a probe.
    std::atomic<uint32_t> lastUse{0};
    uint16_t group = 0;
    std::string svrid;
    std::shared_ptr<EQG_SP> psp;
    IPSecAuthServer* powner = nullptr;
    // Keeps powner alive while the SA stands: a gateway deleted from the
    // configuration loses its SAs only when the library removes them.
    CAuthServerRef ownerHold;

    // Inbound anti-replay window (64 packets) behind seqNum; guarded by
    // replayLock since the check and the update go together.
    uint64_t replayBitmap = 0;
    std::atomic_flag replayLock = ATOMIC_FLAG_INIT;

    // Made with the SA, keyed at its first packet, freed with it.
    CEspSaCrypto crypto;

    EQG_SA() = default;
    EQG_SA(const EQG_SA&) = delete;
    EQG_SA& operator=(const EQG_SA&) = delete;
    // Hands the engine session key back (also when none was made).
    ~EQG_SA();
};
typedef std::shared_ptr<EQG_SA> IPSecEspSaPtr;

// One security policy with its two SA slots.
struct EQG_SP {
    uint32_t policy_id = 0;
    uint8_t direction = 0;
    char src_ts[EQG_ADDR_LEN] = {0};
    char dst_ts[EQG_ADDR_LEN] = {0};
    uint8_t policy = 0;
    uint8_t mode = 0;
    uint8_t proto = 0;
    uint8_t ipproto = 255;
    uint32_t priority = 0;
    uint32_t reqid = 0;
    char src[EQG_ADDR_LEN] = {0};
    char dst[EQG_ADDR_LEN] = {0};
    uint16_t sport = 0;
    uint16_t dport = 0;
    int32_t n_src_mask = 0;
    int32_t n_dst_mask = 0;
    uint64_t key = 0;
    std::string keyStr;
    std::string name;
    // Index of the current slot, -1 without SA; slots change under the
    // policy table's lock, readers copy the current one under it too.
    volatile int sp_state = -1;
    IPSecEspSaPtr sa[2];
    IPSecAuthServer* powner = nullptr;
    CAuthServerRef ownerHold;  // as the SA's
};
typedef std::shared_ptr<EQG_SP> IPSecEspSpPtr;

typedef std::map<uint32_t, IPSecEspSaPtr> EspSaMap;
typedef std::map<uint64_t, IPSecEspSpPtr> EspSpMapLookup;

// Traffic counters of the user-space ESP path; two tunnel threads update
// them at once.
typedef struct _TUNNEL_FLOW {
    uint32_t remote_ip_vpn = 0;
    std::atomic<uint64_t> recvBytes{0};
    std::atomic<uint64_t> sendBytes{0};
    std::atomic<uint64_t> sendBytesOK{0};
    std::atomic<uint64_t> sendBytesDroped{0};
    std::atomic<uint64_t> sendPkt{0};
    std::atomic<uint64_t> sendPktOK{0};
    std::atomic<uint64_t> sendPktDroped{0};
    std::atomic<uint64_t> recvBytesOK{0};
    std::atomic<uint64_t> recvBytesDroped{0};
    std::atomic<uint64_t> recvPkt{0};
    std::atomic<uint64_t> recvPktOK{0};
    std::atomic<uint64_t> recvPktDroped{0};
} TUNNEL_FLOW;

// The head of an ESP packet: SPI, sequence number and IV, all big-endian.
#pragma pack(push, 1)
typedef struct _EQG_HEADER {
    uint32_t spi;
    uint32_t snf;
    uint8_t iv[16];
} EQG_HEADER;
#pragma pack(pop)

#endif
