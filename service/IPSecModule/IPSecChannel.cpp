#include "IPSecChannel.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "IkeMgr.h"
#include "v4_error.h"

namespace {

// Room the ESP header, padding, trailer and digest add to a packet.
const int kEspGrowth = 128;
const int kRecordPrefix = 2;
// PackEsp's answer for a packet it could not seal.
const int kNoIv = -3;

// The sealed datagrams of one write, kept by each writing thread (two
// tunnel threads may write at once).
struct CEspBatch {
    std::vector<unsigned char> plain;
    std::vector<unsigned char> sealed;
    iovec datagrams[IkeMgr::kTunnelBatchMax];
    int count = 0;
    // The IVs of the next packets, drawn together: one call to the
    // generator costs about what sealing a small packet does (it asks the
    // kernel for the process id each time). Each is used once.
    unsigned char ivs[IkeMgr::kTunnelBatchMax * IkeMgr::kEspIvRoom];
    int ivNext = 0;
    int ivHave = 0;
};

// The answer a write gives for two of its steps: a failure before a
// packet dropped for want of an SA or of room, that before success.
int Worse(int a, int b)
{
    if (a != 0 && a != V4_E_WOULD_BOLCK) return a;
    if (b != 0 && b != V4_E_WOULD_BOLCK) return b;
    return a != 0 ? a : b;
}

// Sends the batch's sealed datagrams and empties it.
int Flush(CEspBatch& b, sockaddr_in& to, int result)
{
    if (b.count == 0) return result;
    int sent = IkeMgr::Inst()->SendTunnelBatch(reinterpret_cast<sockaddr*>(&to), b.datagrams, b.count);
    b.count = 0;
    return Worse(result, sent);
}

// Whether data[0..len) is whole tunnel records end to end; their count and
// the largest packet's length.
bool WholeRecords(const char* data, int len, int& records, int& largest)
{
    records = largest = 0;
    for (int at = 0; at < len; ++records) {
        uint16_t n = 0;
        if (len - at < kRecordPrefix) return false;
        memcpy(&n, data + at, kRecordPrefix);
        if (n == 0 || n > len - at - kRecordPrefix) return false;
        largest = std::max(largest, static_cast<int>(n));
        at += kRecordPrefix + n;
    }
    return true;
}

}  // namespace

void IPSecChannel::SetSp(IPSecEspSpPtr& sp)
{
    m_IPSecSp = sp;
    memset(&mRemoteAddr, 0, sizeof(mRemoteAddr));
    mRemoteAddr.sin_family = AF_INET;
    mRemoteAddr.sin_port = htons(4500);
    mRemoteAddr.sin_addr.s_addr = sp ? inet_addr(sp->dst) : INADDR_NONE;
}

int IPSecChannel::WriteData(const char* data, int len)
{
    if (data == nullptr || len <= kRecordPrefix) return V4_E_PARAMETER_INVALID;
    int records = 0, largest = 0;
    // Length fields that do not describe the write end to end: it is one
    // packet behind the first prefix, whatever that prefix says.
    const bool gathered = WholeRecords(data, len, records, largest);
    if (!gathered) {
        records = 1;
        largest = len - kRecordPrefix;
    }
    thread_local CEspBatch batch;
    const size_t slot = static_cast<size_t>(largest + kEspGrowth);
    const int perBatch = std::min(records, static_cast<int>(IkeMgr::kTunnelBatchMax));
    if (batch.plain.size() < slot) batch.plain.resize(slot);
    if (batch.sealed.size() < slot * perBatch) batch.sealed.resize(slot * perBatch);
    batch.count = 0;
    // The policy's SA is looked up once for the write: a rekey meanwhile
    // takes effect with the next write.
    IkeMgr* ike = IkeMgr::Inst();
    int state = -1;
    IPSecEspSpPtr sp = m_IPSecSp;
    IPSecEspSaPtr sa = sp ? ike->GetCurSa(sp, state) : IPSecEspSaPtr();
    int result = 0;
    batch.ivNext = batch.ivHave = 0;
    // Packets dropped because their IVs could not be drawn.
    int undrawn = 0;
    for (int at = 0, left = records; at < len; --left) {
        uint16_t n16 = 0;
        memcpy(&n16, data + at, kRecordPrefix);
        const int n = gathered ? n16 : len - kRecordPrefix;
        const char* packet = data + at + kRecordPrefix;
        at += kRecordPrefix + n;
        if (sa && undrawn == 0 && batch.ivNext == batch.ivHave) {
            const int want = std::min(left, static_cast<int>(IkeMgr::kTunnelBatchMax));
            batch.ivNext = 0;
            batch.ivHave = RAND_bytes(batch.ivs, want * IkeMgr::kEspIvRoom) == 1 ? want : 0;
            if (batch.ivHave == 0) {
                TvnWriteLog(V4LOG_ERROR, "IPSecChannel: no IVs for %d packets, dropped", want);
                undrawn = want;
            }
        }
        if (undrawn > 0) {
            --undrawn;
            ike->CountDroppedSend(n);
            result = Worse(result, kNoIv);
            continue;
        }
        // The seal writes the trailer behind the packet: a copy keeps the
        // next record intact.
        memcpy(batch.plain.data(), packet, static_cast<size_t>(n));
        unsigned char* out = batch.sealed.data() + slot * static_cast<size_t>(batch.count);
        int outLen = static_cast<int>(slot);
        const unsigned char* iv = sa ? batch.ivs + IkeMgr::kEspIvRoom * batch.ivNext++ : nullptr;
        int ret = ike->PackEspBySa(batch.plain.data(), n, out, outLen, sp, sa, state, iv);
        if (ret == 0) {
            batch.datagrams[batch.count++] = {out, static_cast<size_t>(outLen)};
        } else {
            // The packet is dropped; the others still leave.
            result = Worse(result, ret);
        }
        if (batch.count == perBatch) result = Flush(batch, mRemoteAddr, result);
    }
    result = Flush(batch, mRemoteAddr, result);
    return result == 0 ? len : result;
}
