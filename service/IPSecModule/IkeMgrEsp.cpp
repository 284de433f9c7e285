// User-space ESP (RFC 4303, carried in UDP as RFC 3948): outbound packets
// sealed with the current SA of their policy, inbound packets checked and
// opened with the SA their SPI names.
#include "IkeMgr.h"

#include "BaseConfigStorage.h"
#include "IPSecAuthServer.h"
#include "LockGuard.h"
#include "Runtime/SmCryptoProvider.h"
#include "v4_error.h"

#include <TvnLog.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

namespace {

// These are the values of enc_alg in an SA. ESP_SM4, ESP_SM4_1 and ESP_SM4_1129 share one keying
// path in EspCipherRun, while ESP_SM4_KVQ has its own and pads to a wider block. A new id also
// needs its case in IsKnownCipher and EspCipherRun, and in HeaderLen and PadBlock where its IV or
// block size differs.
enum EspCipher {
    ESP_DES = 2,
    ESP_3DES = 3,
    ESP_AES = 12,
    ESP_SM4 = 127,
    ESP_SM4_1 = 129,
    ESP_SM4_1129 = 1129,
    ESP_SM4_KVQ = 201,
};
// These are the values of int_alg. HasIntegrity in the SA table spells the same three ids as
// literals, so the two lists have to change together.
enum EspIntegrity { ESP_HMAC_MD5 = 1, ESP_HMAC_SHA1 = 2, ESP_HMAC_SM3 = 20 };

// The largest digest any integrity algorithm writes behind the ciphertext.
const int kMaxDigest = 32;
const uint32_t kLastSeq = 0xFFFFFFFFu;
// Tied to the 64-bit mask in AcceptSequence: bit n stands for the number n below the highest one
// accepted, so a wider window needs a wider bitmap.
const int kReplayWindow = 64;
// The library's code for an expired child SA: an outbound SA out of
// sequence numbers ends its tunnel the same way.
const int kIkeChildExpired = 12;

bool IsDesFamily(int encAlg) { return encAlg == ESP_DES || encAlg == ESP_3DES; }

// Needed because HeaderLen and PadBlock report no error for an unknown id; they fall back to the
// layout of a 16-byte block.
bool IsKnownCipher(int encAlg)
{
    switch (encAlg) {
    case ESP_DES:
    case ESP_3DES:
    case ESP_AES:
    case ESP_SM4:
    case ESP_SM4_1:
    case ESP_SM4_1129:
    case ESP_SM4_KVQ: return true;
    default: return false;
    }
}

// Offset of the ciphertext: 4 bytes of SPI, 4 of sequence number, then the IV. That is 8 + 8 = 16
// for the DES family and 8 + 16 = 24 for the rest; the packet paths get the IV length back as
// header - 8.
int HeaderLen(int encAlg) { return IsDesFamily(encAlg) ? 16 : 24; }

int PadBlock(int encAlg)
{
    if (IsDesFamily(encAlg)) return 8;
    return encAlg == ESP_SM4_KVQ ? 32 : 16;
}

// Digest bytes that travel in the packet. An SM3 digest has 32 bytes, of which the first 12 are
// sent; MD5 and SHA1 go whole. With 0 both packet paths skip the digest altogether, which is why
// AddSa refuses an SA with another id.
int IcvLen(int intAlg)
{
    switch (intAlg) {
    case ESP_HMAC_MD5: return 16;
    case ESP_HMAC_SHA1: return 20;
    case ESP_HMAC_SM3: return 12;
    default: return 0;
    }
}

// Runs the SA's cipher over len bytes with the lane's context, keyed at
// its first use; the provider's answer, outLen the bytes written. Without
// soft SM4 the key is the engine's session-key handle.
int EspCipherRun(EQG_SA* sa, CEspSaCrypto::CLane& lane, const unsigned char* iv, const unsigned char* in, int len,
                 unsigned char* out, int& outLen, int enc)
{
    SmCryptoProvider* sm = SmCryptoProvider::inst();
    unsigned char* ivBytes = const_cast<unsigned char*>(iv);
    unsigned char* inBytes = const_cast<unsigned char*>(in);
    outLen = 0;
    int keyed = -1;
    switch (sa->enc_alg) {
    case ESP_SM4:
    case ESP_SM4_1:
    case ESP_SM4_1129: {
        // The bytes of the handle value itself become the key argument, so the handle must fit
        // into 16 bytes; what it leaves over stays zero.
        unsigned char handleKey[16] = {0};
        memcpy(handleKey, &sa->encSessionKey.hSessionKey, sizeof(sa->encSessionKey.hSessionKey));
        bool soft = CBaseConfigStorage::Instance()->IsEnableSM4SoftEncrpty();
        keyed = sm->SM4Keyed(lane.m_cipher, soft ? sa->p_enc_key : handleKey, enc);
        break;
    }
    case ESP_SM4_KVQ: keyed = sm->SM4KvqKeyed(lane.m_cipher, sa->p_enc_key, enc); break;
    // Not offered by the provider: each answers its failure.
    case ESP_DES: return sm->DES(sa->p_enc_key, sa->enc_key_len, ivBytes, inBytes, out, len);
    case ESP_3DES: return sm->DES3(sa->p_enc_key, sa->enc_key_len, ivBytes, inBytes, out, len);
    case ESP_AES: return sm->AES(sa->p_enc_key, sa->enc_key_len, ivBytes, inBytes, out, len);
    default: return -1;
    }
    // A keying failure is returned before the cipher runs, with outLen still 0.
    return keyed != 0 ? keyed : lane.m_cipher.Run(iv, in, len, out, outLen);
}

// The digest of len bytes under the SA's integrity key with the lane's
// context; its length in digestLen (0 when the provider reports none).
int EspDigest(EQG_SA* sa, CEspSaCrypto::CLane& lane, const unsigned char* data, int len, unsigned char* digest,
              unsigned& digestLen)
{
    SmCryptoProvider* sm = SmCryptoProvider::inst();
    digestLen = 0;
    unsigned char* bytes = const_cast<unsigned char*>(data);
    switch (sa->int_alg) {
    case ESP_HMAC_SM3: {
        int keyed = sm->HmacSM3Keyed(lane.m_mac, sa->p_int_key, sa->int_key_len);
        return keyed != 0 ? keyed : lane.m_mac.Mac(data, static_cast<unsigned long>(len), digest, &digestLen);
    }
    case ESP_HMAC_MD5: return sm->MD5(sa->p_int_key, sa->int_key_len, bytes, len, digest);
    case ESP_HMAC_SHA1: return sm->SHA1(sa->p_int_key, sa->int_key_len, bytes, len, digest);
    default: return -1;
    }
}

uint32_t ReadBe32(const unsigned char* p)
{
    // Copied rather than read through a cast pointer, since a packet buffer need not be aligned
    // for a 32-bit access.
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return ntohl(v);
}

void WriteBe32(unsigned char* p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, sizeof(v));
}

// Checks seq against the SA's 64-packet window and records it; false for
// a number seen before, behind the window, or 0.
bool AcceptSequence(EQG_SA* sa, uint32_t seq)
{
    if (seq == 0) return false;
    // Spins until the flag is free. The highest number and the bitmap have to change as one, or a
    // second receiving thread would test its bit against the wrong top.
    while (sa->replayLock.test_and_set(std::memory_order_acquire)) {
    }
    bool accepted = true;
    uint32_t top = sa->seqNum.load(std::memory_order_relaxed);
    if (seq > top) {
        uint32_t shift = seq - top;
        // Moves the window up so that bit 0 stands for seq. With top 100 and seq 103 the shift is
        // 3: the mark for 100 moves to bit 3, and 101 and 102 stay open at bits 2 and 1. A jump of
        // 64 or more drops all old marks; shifting a 64-bit value that far would be undefined.
        sa->replayBitmap = shift < kReplayWindow ? (sa->replayBitmap << shift) | 1u : 1u;
        sa->seqNum.store(seq, std::memory_order_relaxed);
    } else {
        uint32_t behind = top - seq;
        // With top 103, number 101 is 2 behind and tests the bit of value 4, while 39 is 64
        // behind, gets no bit and is refused as too old.
        uint64_t bit = behind < kReplayWindow ? (1ull << behind) : 0;
        if (bit == 0 || (sa->replayBitmap & bit) != 0) {
            accepted = false;
        } else {
            sa->replayBitmap |= bit;
        }
    }
    sa->replayLock.clear(std::memory_order_release);
    return accepted;
}

}  // namespace

CEspSaCrypto::CUse::CUse(CEspSaCrypto& crypto)
{
    for (CLane& lane : crypto.m_lanes) {
        // A free lane is taken without waiting, so two threads can work on packets of one SA at
        // the same time, each with its own cipher and digest contexts.
        if (lane.m_lock.try_lock()) {
            m_lane = &lane;
            return;
        }
    }
    // Both taken: wait for the lane this thread's id picks, so that
    // waiting threads spread over both.
    size_t pick = std::hash<std::thread::id>()(std::this_thread::get_id()) % 2;
    m_lane = &crypto.m_lanes[pick];
    m_lane->m_lock.lock();
}

// Draws the next outbound number without a lock. Returns ESP_E_SEQ_EXHAUSTED once the last number
// is gone, and seq is then left untouched.
int IkeMgr::NextSendSeq(IPSecEspSaPtr& sa, uint32_t& seq)
{
    uint32_t cur = sa->seqNum.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the exhaustion test runs again on the fresh value and two
    // threads cannot get the same number.
    do {
        if (cur == kLastSeq) return ESP_E_SEQ_EXHAUSTED;
    } while (!sa->seqNum.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
    seq = cur + 1;
    // The last number is still handed out and its packet may go. Just one caller can draw it, so
    // the error state is reported once per SA and later calls end at the exhaustion test.
    if (seq == kLastSeq) {
        // The counter must not wrap (RFC 4303 3.3.3): the tunnel is
        // negotiated again with a fresh SA.
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec sa spi:%lx used up its sequence numbers",
                    static_cast<unsigned long>(sa->spi));
        _IkeStateInfo info(sa->powner, IKE_STATE_ERR, kIkeChildExpired, nullptr);
        PushStatus(&info);
    }
    return 0;
}

// Uses up one number of the SA and does not return it to the caller.
int IkeMgr::UpdateSaSeqNumForSend(IPSecEspSaPtr& sa)
{
    if (!sa) return V4_E_PARAMETER_INVALID;
    uint32_t seq = 0;
    return NextSendSeq(sa, seq);
}

// Counts the size of the inner packet before sealing, whereas CountRecv is given the size of the
// whole ESP packet. The two byte totals therefore measure different things.
void IkeMgr::CountSend(int inLen, bool ok)
{
    mFlowData.sendBytes += inLen;
    mFlowData.sendPkt++;
    (ok ? mFlowData.sendBytesOK : mFlowData.sendBytesDroped) += inLen;
    (ok ? mFlowData.sendPktOK : mFlowData.sendPktDroped)++;
}

void IkeMgr::CountRecv(int inLen, bool ok)
{
    mFlowData.recvBytes += inLen;
    mFlowData.recvPkt++;
    (ok ? mFlowData.recvBytesOK : mFlowData.recvBytesDroped) += inLen;
    (ok ? mFlowData.recvPktOK : mFlowData.recvPktDroped)++;
}

// Answers 1 when the packet must be sealed, 0 when it was copied to out unchanged, and -1 when it
// is to be dropped, which includes a missing policy. The copy does not check the size of out;
// PackEspBySa does so beforehand.
int IkeMgr::CheckEspByPass(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp)
{
    if (sp && sp->policy == IKE_POLICY_BYPASS) {
        memcpy(out, in, inLen);
        outLen = inLen;
        return 0;
    }
    if (sp && sp->policy == IKE_POLICY_PROTECT) return 1;
    TvnWriteLog(V4LOG_DEBUG, "IkeMgr IPSec check by pass droped the pkt!!!");
    return -1;
}

int IkeMgr::PackEsp(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp)
{
    // The slot is read once, under the policy lock: the IKE library's
    // threads replace SAs while packets are sealed.
    int state = -1;
    // The shared pointer keeps the SA and its session key alive until the packet is done, even if
    // the slot is cleared meanwhile.
    IPSecEspSaPtr sa = sp ? GetCurSa(sp, state) : IPSecEspSaPtr();
    return PackEspBySa(in, inLen, out, outLen, sp, sa, state);
}

// On entry outLen is the capacity of out, on success the length written. The buffer in must be
// writable and have room behind inLen for padding and trailer: up to 17 extra bytes with a 16-byte
// block, 33 with ESP_SM4_KVQ. A caller may supply the IV, of header - 8 bytes; with null a random
// one is drawn.
int IkeMgr::PackEspBySa(unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSpPtr& sp,
                        IPSecEspSaPtr& sa, int state, const unsigned char* iv)
{
    if (outLen < inLen) {
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec esp encap: send pkt handle fail, inLen > outLen!!!");
        return -1;
    }
    if (in == nullptr || out == nullptr || !sp || inLen < 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::PackEsp invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    // No SA has been bound to the policy yet, or both slots were emptied. The answer differs from
    // a plain failure, so a caller can tell the two apart.
    if (state == -1) {
        CountSend(inLen, false);
        return V4_E_WOULD_BOLCK;
    }
    int capacity = outLen;
    int action = CheckEspByPass(in, inLen, out, outLen, sp);
    if (action != 1) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec esp encap:check esp failed,policy  key:%llu",
                    static_cast<unsigned long long>(sp->key));
        CountSend(inLen, action == 0);
        return action == 0 ? 0 : -1;
    }
    if (!sa) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr GetCurSa errror! sa is empty, policy key:%llu",
                    static_cast<unsigned long long>(sp->key));
        CountSend(inLen, false);
        return V4_E_WOULD_BOLCK;
    }
    int ret = 0;
    uint32_t seq = 0;
    const int header = HeaderLen(sa->enc_alg);
    const int block = PadBlock(sa->enc_alg);
    const int icv = IcvLen(sa->int_alg);
    // Fills data, padding and the two trailer bytes up to a whole block. For inLen 60 and block
    // 16, 62 % 16 is 14, so pad is 2 and plain 64. The outer modulo turns a full block of padding
    // into none, as with inLen 62. With SM3 the 60 bytes become 24 + 64 + 12 = 100, but the
    // capacity must be 24 + 64 + 32 = 120.
    const int pad = (block - (inLen + 2) % block) % block;
    const int plain = inLen + pad + 2;
    if (!IsKnownCipher(sa->enc_alg)) {
        TvnWriteLog(V4LOG_ERROR, "PackEsp sa enc_alg error, enc_alg:%d", sa->enc_alg);
        ret = -3;
    } else if (header + plain + kMaxDigest > capacity) {
        // The whole digest is written behind the ciphertext.
        TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec esp encap: send pkt handle fail, inLen > outLen!!!");
        ret = -1;
    }
    // One lane of the SA's contexts for the whole packet.
    CEspSaCrypto::CUse lane(sa->crypto);
    // The number is drawn after the cipher and size checks, so a packet refused there uses none
    // up. A later failure leaves a gap, which the receiver's window tolerates.
    if (ret == 0 && (ret = NextSendSeq(sa, seq)) == 0) {
        // Padding bytes count 1, 2, 3 and so on, followed by their number and the next-header
        // byte; UnpackEspBySa reads that number back to find the end of the data.
        for (int i = 0; i < pad; ++i) in[inLen + i] = static_cast<unsigned char>(i + 1);
        in[inLen + pad] = static_cast<unsigned char>(pad);
        in[inLen + pad + 1] = 4;  // next header: IPv4
        WriteBe32(out, sa->spi);
        WriteBe32(out + 4, seq);
        int encLen = 0;
        if (iv != nullptr) memcpy(out + 8, iv, static_cast<size_t>(header - 8));
        // The order matters: the IV has to stand in the packet before the cipher reads it from
        // there. The output must be exactly as long as the input, because the digest is placed at
        // header + plain.
        if ((iv == nullptr && RAND_bytes(out + 8, header - 8) != 1) ||
            EspCipherRun(sa.get(), *lane, out + 8, in, plain, out + header, encLen, 1) != 0 || encLen != plain) {
            TvnWriteLog(V4LOG_ERROR,
                        "IkeMgr IPSec Warnning: IPSec send pkt handle fail, enc_data_len:%d, outLen:%d", encLen,
                        plain);
            ret = -3;
        }
    }
    if (ret == 0 && icv > 0) {
        unsigned digestLen = 0;
        // Runs after encryption and covers SPI, sequence number, IV and ciphertext. Success is
        // judged by digestLen below, and outLen later takes in just the first icv bytes of what
        // was written.
        EspDigest(sa.get(), *lane, out, header + plain, out + header + plain, digestLen);
        if (static_cast<unsigned>(icv) > digestLen) {
            TvnWriteLog(V4LOG_INFO, "IkeMgr IPSec esp encap: SendPktHandle() failed, digest_len < hash_key_len:%d!!",
                        icv);
            ret = -4;
        }
    }
    CountSend(inLen, ret == 0);
    if (ret == 0) {
        outLen = header + plain + icv;
        sa->lastUse.store(static_cast<uint32_t>(time(nullptr)), std::memory_order_relaxed);
    }
    return ret;
}

// Finds the SA by the first four bytes of the packet. Packets shorter than SPI plus sequence
// number get the same answer as an unknown SPI, and neither is added to the receive counters.
int IkeMgr::UnpackEsp(const unsigned char* in, int inLen, unsigned char* out, int& outLen)
{
    if (in == nullptr || out == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::UnpackEsp invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    if (inLen < 8) return ESP_E_NO_SA;
    IPSecEspSaPtr sa = GetSaBySpi(ReadBe32(in));
    if (!sa) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec get sa by spi:%lx fail, sa map cur count:%d",
                    static_cast<unsigned long>(ReadBe32(in)), static_cast<int>(SaCount()));
        return ESP_E_NO_SA;
    }
    return UnpackEspBySa(in, inLen, out, outLen, sa);
}

// On entry outLen is the capacity and must be at least inLen, although the plaintext comes out
// shorter. On success it is the length of the inner packet, and on a failure past the size check
// it is 0.
int IkeMgr::UnpackEspBySa(const unsigned char* in, int inLen, unsigned char* out, int& outLen, IPSecEspSaPtr& sa)
{
    if (in == nullptr || out == nullptr || !sa || inLen < 8) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr::UnpackEsp invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    if (outLen < inLen) {
        TvnWriteLog(V4LOG_DEBUG, "IkeMgr IPSec Warnning: rcv pkt handle failed, inLen[%d] > outLen[%d]!!!", inLen,
                    outLen);
        return -1;
    }
    outLen = 0;
    int ret = 0;
    const uint32_t spi = ReadBe32(in);
    const uint32_t seq = ReadBe32(in + 4);
    const int header = HeaderLen(sa->enc_alg);
    const int icv = IcvLen(sa->int_alg);
    const int data = inLen - icv;
    unsigned char digest[64];
    unsigned digestLen = 0;
    CEspSaCrypto::CUse lane(sa->crypto);
    // The checks run in a fixed order. The length test comes before the digest is read at in +
    // data, and the digest before the replay window, so a forged packet cannot move the window or
    // use up a number. The direction test matters because the table also holds outbound SAs, whose
    // seqNum is a send counter rather than the top of a window.
    if (spi != sa->spi || sa->direction != IKE_DIRECTION_IN) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec Warnning: esp_header->spi error, spi:%lu, sa.spi:%lu",
                    static_cast<unsigned long>(spi), static_cast<unsigned long>(sa->spi));
        ret = -2;
    } else if (data < header + 2) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP decrypt error!!!");
        ret = -6;
    } else if (icv > 0 && EspDigest(sa.get(), *lane, in, data, digest, digestLen) != 0) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP get digest fail, int_alg:%d", sa->int_alg);
        ret = -4;
    } else if (icv > 0 && (digestLen < static_cast<unsigned>(icv) || CRYPTO_memcmp(digest, in + data, icv) != 0)) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP check digest fail, digest_len:%d", static_cast<int>(digestLen));
        ret = -5;
    } else if (!AcceptSequence(sa.get(), seq)) {
        TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP replayed packet dropped, spi:%lx, seq:%lu",
                    static_cast<unsigned long>(spi), static_cast<unsigned long>(seq));
        ret = ESP_E_REPLAY;
    } else if (!IsKnownCipher(sa->enc_alg)) {
        TvnWriteLog(V4LOG_ERROR, "UnpackEspBySa sa enc_alg error, enc_alg:%d", sa->enc_alg);
        ret = -6;
    } else {
        unsigned char iv[16];
        // At most 16 bytes, as header is 16 or 24.
        memcpy(iv, in + 8, header - 8);
        int plain = 0;
        if (EspCipherRun(sa.get(), *lane, iv, in + header, data - header, out, plain, 0) != 0 ||
            plain != data - header) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP decrypt error!!!");
            ret = -6;
        } else if (plain - out[plain - 2] - 2 < 0) {
            TvnWriteLog(V4LOG_ERROR, "IkeMgr IPSec ESP check padding fail!!!");
            ret = -6;
        } else {
            // The second-last byte is the padding length. With plain 64 and 2 there, 60 bytes
            // remain; with plain 16 and 15 there the result would be -1, which the branch above
            // refuses. The length test further up guarantees at least two bytes of plaintext here.
            outLen = plain - out[plain - 2] - 2;
            // Read by PolicyLastUse to tell when a policy last carried traffic.
            sa->lastUse.store(static_cast<uint32_t>(time(nullptr)), std::memory_order_relaxed);
        }
    }
    CountRecv(inLen, ret == 0);
    return ret;
}
