// SM2 key agreement with the container's encryption pair: the initiator
// in two steps, the responder in one; the key computes the agreed key.
#include <string.h>

#include "SkfContainerOp.h"
#include "TvnAsym.h"
#include "TvnPin.h"
#include "TvnSkf.h"

namespace {

using namespace ukey::skf;

// Length taken from the agreed key for the session key; a shorter result is treated as failure.
constexpr int kAgreedKeyLen = 16;

// A null ID is accepted only with length 0. The upper bound is checked here because the ID is
// later copied into the handle.
bool IdOk(const BYTE* id, ULONG len)
{
    return len <= static_cast<ULONG>(kMaxIdLen) && (id != nullptr || len == 0);
}

bool TempPair(usb_key_handle* k, unsigned char pub[64], unsigned char pri[32])
{
    unsigned char p[TVN_REPLY_MAX], s[TVN_REPLY_MAX];
    int pubLen = 0, priLen = 0;
    // The replies go into full-size buffers since their lengths are known only afterwards. Exactly
    // 64 public and 32 private bytes are required before the fixed-size copies.
    if (TVN_GenerateTempEccKey(k, p, &pubLen, s, &priLen) != 0 || pubLen != 64 || priLen != 32) return false;
    memcpy(pub, p, 64);
    memcpy(pri, s, 32);
    memset(s, 0, sizeof s);
    return true;
}

}  // namespace

extern "C" {

// First step of the initiator. It makes a temporary pair, returns the public half for the peer,
// and keeps the pair, the own ID and the algorithm in a new agreement handle, where
// SKF_GenerateKeyWithECC finds them.
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                       BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle)
{
    CEntry entry;
    if (pTempECCPubKeyBlob == nullptr || phAgreementHandle == nullptr || !IdOk(pbID, ulIDLen))
        return SAR_INVALIDPARAMERR;
    ULONG rv = entry.Open(hContainer, kContainer);
    if (rv != SAR_OK) return rv;
    unsigned char pub[64], pri[32];
    if (!TempPair(entry.K(), pub, pri)) return SAR_FAIL;
    FillPub(pTempECCPubKeyBlob, pub, 64);
    skf_handle* h = NewHandle(kAgreement, entry.H());
    if (h == nullptr) return SAR_FAIL;
    // The algorithm plays no part in this step; it is kept for the session key made in the second
    // one.
    h->algId = ulAlgId;
    h->ownIdLen = ulIDLen;
    if (ulIDLen > 0) memcpy(h->ownId, pbID, ulIDLen);
    memcpy(h->ownTempPub, pub, 64);
    memcpy(h->ownTempPri, pri, 32);
    memset(pri, 0, sizeof pri);
    *phAgreementHandle = h;
    return SAR_OK;
}

// Second step of the initiator, run once the peer's public key, temporary public key and ID have
// arrived. It needs the handle from SKF_GenerateAgreementDataWithECC, whose temporary pair must
// match the public half the peer was given.
ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle)
{
    CContainerOp op;
    if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || phKeyHandle == nullptr || !IdOk(pbID, ulIDLen))
        return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hAgreementHandle, true, kAgreement);
    if (rv != SAR_OK) return rv;
    const skf_handle* h = op.H();
    unsigned char peerPub[64], peerTemp[64], key[TVN_REPLY_MAX];
    PubXY(pECCPubKeyBlob, peerPub);
    PubXY(pTempECCPubKeyBlob, peerTemp);
    int keyLen = 0;
    // The own side comes first (ID, temporary pair), then the peer's ID, public key and temporary
    // key. Swapping the sides would give a key the peer does not share.
    if (TVN_GenerateAgreeKey(op.K(), 0, h->ownId, static_cast<int>(h->ownIdLen), h->ownTempPub, h->ownTempPri, pbID,
                             static_cast<int>(ulIDLen), peerPub, peerTemp, key, &keyLen) != 0 ||
        keyLen < kAgreedKeyLen)
        return SAR_FAIL;
    // The session key copies what it needs under the algorithm chosen in the first step, and the
    // local key bytes are cleared whether or not the handle was made.
    rv = NewSessionKey(h, h->algId, key, kAgreedKeyLen, phKeyHandle);
    memset(key, 0, sizeof key);
    return rv;
}

// The responder already has the initiator's data, so one call makes the temporary pair and the
// agreed key, and no agreement handle is needed. The initiator needs the returned temporary public
// key to reach the same key.
ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                             BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle)
{
    CContainerOp op;
    if (pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
        phKeyHandle == nullptr || !IdOk(pbID, ulIDLen) || !IdOk(pbSponsorID, ulSponsorIDLen))
        return SAR_INVALIDPARAMERR;
    ULONG rv = op.Start(hContainer, false);
    if (rv != SAR_OK) return rv;
    unsigned char pub[64], pri[32];
    if (!TempPair(op.K(), pub, pri)) return SAR_FAIL;
    if ((rv = op.Pin()) != SAR_OK) return rv;
    unsigned char sponsorPub[64], sponsorTemp[64], key[TVN_REPLY_MAX];
    PubXY(pSponsorECCPubKeyBlob, sponsorPub);
    PubXY(pSponsorTempECCPubKeyBlob, sponsorTemp);
    int keyLen = 0;
    // The responder uses the _Ex call where the initiator uses TVN_GenerateAgreeKey; here too the
    // own values precede those of the other side.
    int rc = TVN_GenerateAgreeKey_Ex(op.K(), 0, pbID, static_cast<int>(ulIDLen), pub, pri, pbSponsorID,
                                     static_cast<int>(ulSponsorIDLen), sponsorPub, sponsorTemp, key, &keyLen);
    // Cleared before the result is tested, so a failed agreement clears it as well.
    memset(pri, 0, sizeof pri);
    if (rc != 0 || keyLen < kAgreedKeyLen) return SAR_FAIL;
    // The temporary public key is handed out only after the agreement has succeeded.
    FillPub(pTempECCPubKeyBlob, pub, 64);
    rv = NewSessionKey(op.H(), ulAlgId, key, kAgreedKeyLen, phKeyHandle);
    memset(key, 0, sizeof key);
    return rv;
}

}  // extern "C"
