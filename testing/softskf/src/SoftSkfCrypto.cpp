// Keys, certificates, signatures, symmetric ciphers and digests of the
// software device, over OpenSSL's SM2, SM3 and SM4.
#include "SoftSkfKeys.h"
#include "SoftSkfState.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

using namespace softskf;

namespace {

// SM1 has no public definition. STAND-IN, NOT SM1: the device runs SM4 in
// the same mode under the key with every byte XORed with kSm1StandInMask,
// so that tests can check the calls and framing of SM1 and tell its output
// from SM4's under the same key.
const unsigned char kSm1StandInMask = 0x5A;

// Selects the ids whose key gets masked in CipherInit. It must name the same SM1 ids that Sm4
// maps, or one of them would run as plain SM4.
bool IsSm1(ULONG alg)
{
    return alg == SGD_SM1_ECB || alg == SGD_SM1_CBC;
}

// Chooses the mode only; the SM1 ids share SM4's ciphers, and the difference lies in the key. Null
// means unsupported, which SKF_SetSymmKey tests before it makes a handle.
const EVP_CIPHER* Sm4(ULONG alg)
{
    switch (alg) {
    case SGD_SMS4_ECB:
    case SGD_SM1_ECB: return EVP_sm4_ecb();
    case SGD_SMS4_CBC:
    case SGD_SM1_CBC: return EVP_sm4_cbc();
    default: return nullptr;
    }
}

// Starts a run on a symmetric key handle, with enc 1 to encrypt and 0 to decrypt. The handle keeps
// the context between calls, and a further init discards it, so one handle can serve several runs
// in either direction.
ULONG CipherInit(HANDLE hKey, const BLOCKCIPHERPARAM& param, int enc, const char* entry)
{
    SOFTSKF_ENTER(st, entry);
    CHandle* k = static_cast<CHandle*>(hKey);
    // The pointer is looked up in the handle table before m_kind is read, so a closed or made-up
    // handle is rejected without being dereferenced.
    if (!k || st.m_handles.count(k) == 0 || k->m_kind != kSymKey) return SAR_INVALIDHANDLEERR;
    // Only the upper limit of IVLen matters here. For CBC, OpenSSL reads a full 16-byte block from
    // param.IV, and for ECB it ignores the IV.
    if (param.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    EVP_CIPHER_CTX_free(k->m_cipher);
    k->m_cipher = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = Sm4(k->m_alg);
    if (!k->m_cipher || !c) return SAR_NOTSUPPORTYETERR;
    // Masks a copy. Changing the stored key would make the next init XOR it a second time, and
    // 0x5A ^ 0x5A = 0 would bring back the plain key.
    Bytes key = k->m_key;
    if (IsSm1(k->m_alg))
        for (auto& b : key) b ^= kSm1StandInMask;
    if (EVP_CipherInit_ex(k->m_cipher, c, nullptr, key.data(), param.IV, enc) != 1) return SAR_FAIL;
    // Type 1 turns on OpenSSL's block padding. With any other value the total input must be a
    // multiple of 16 bytes, or the final step fails.
    EVP_CIPHER_CTX_set_padding(k->m_cipher, param.PaddingType == 1 ? 1 : 0);
    return SAR_OK;
}

// Serves the one-shot, update and final entries in both directions: they differ in whether there
// is input and whether final is set. The entry name selects the injection, call count and output
// cut that apply.
ULONG CipherUpdate(HANDLE hKey, BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen, bool final, const char* entry)
{
    SOFTSKF_ENTER(st, entry);
    CHandle* k = static_cast<CHandle*>(hKey);
    if (!k || st.m_handles.count(k) == 0 || k->m_kind != kSymKey) return SAR_INVALIDHANDLEERR;
    // A missing context means no init came first. The limit of 16 MiB keeps the length within int
    // for OpenSSL and keeps the sum below from overflowing.
    if (!k->m_cipher || !outLen || (inLen && !in) || inLen > (1u << 24)) return SAR_INVALIDPARAMERR;
    // Upper bound for what update and final can write together. Padding 20 bytes, for example,
    // writes 16 and then 16, which is 32 and fits in 36.
    ULONG need = inLen + 16;
    // A size query feeds nothing to the cipher, so the caller can repeat the call with a buffer.
    // It reports the bound, not the exact length.
    if (!out) {
        *outLen = need;
        return SAR_OK;
    }
    // Checked before the cipher runs, so a retry with more room continues from the same state. The
    // room must cover the bound even if the real output is shorter; a final call needs 16 bytes.
    if (*outLen < need) {
        *outLen = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    int n = 0, m = 0;
    // Without input n stays 0, and the final block then lands at the start of out.
    if (inLen && EVP_CipherUpdate(k->m_cipher, out, &n, in, static_cast<int>(inLen)) != 1) return SAR_FAIL;
    // Fails on bad padding when decrypting, and also on a leftover partial block with padding off:
    // 20 bytes leave 4 that cannot form a block.
    if (final && EVP_CipherFinal_ex(k->m_cipher, out + n, &m) != 1) return SAR_DECRYPTPADERR;
    *outLen = static_cast<ULONG>(n + m);
    // Shrinks only the reported length; the bytes stay written in out. With 32 bytes written and a
    // cut of 5 the caller sees 27, and the cut never goes below zero. Size queries and failed
    // calls return earlier and leave the cut pending.
    auto cut = st.m_shortened.find(entry);
    if (cut != st.m_shortened.end()) {
        *outLen -= std::min(cut->second, *outLen);
        st.m_shortened.erase(cut);
    }
    return SAR_OK;
}

// Hashes the last data and writes the value; a null output asks its size.
ULONG FinishHash(CState& st, HANDLE hHash, const BYTE* data, ULONG len, BYTE* out, ULONG* outLen)
{
    CHandle* h = static_cast<CHandle*>(hHash);
    if (!h || st.m_handles.count(h) == 0 || h->m_kind != kHash) return SAR_INVALIDHANDLEERR;
    if (!outLen || (len && !data)) return SAR_INVALIDPARAMERR;
    // Leaves the digest open and the data unhashed, so the caller repeats the call with the same
    // data and a buffer.
    if (!out) {
        *outLen = 32;
        return SAR_OK;
    }
    if (*outLen < 32) return SAR_BUFFER_TOO_SMALL;
    unsigned n = 0;
    // Data goes in only after the buffer has been checked, so a call that was too short can be
    // repeated without hashing anything twice. After the final step the handle still has to be
    // closed with SKF_CloseHandle.
    if ((len && EVP_DigestUpdate(h->m_md, data, len) != 1) || EVP_DigestFinal_ex(h->m_md, out, &n) != 1)
        return SAR_FAIL;
    *outLen = n;
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)
{
    SOFTSKF_ENTER(st, "SKF_ImportCertificate");
    ULONG rc;
    // When no container comes back, rc holds the reason to return.
    CContainer* c = LoggedContainer(st, hContainer, &rc);
    if (!c) return rc;
    if (!pbCert || ulCertLen == 0 || ulCertLen > 65536) return SAR_INVALIDPARAMERR;
    // The bytes are stored as given, without parsing, and replace any earlier certificate in that
    // slot.
    c->m_certs[bSignFlag ? 1 : 0].assign(pbCert, pbCert + ulCertLen);
    return SAR_OK;
}

#ifndef SOFTSKF_LACK_REQUIRED
// Needs no login. The build with SOFTSKF_LACK_REQUIRED omits this entry and SKF_DigestFinal,
// giving a library that lacks them.
ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)
{
    SOFTSKF_ENTER(st, "SKF_ExportCertificate");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    const Bytes& cert = st.Cont(h->m_dev, h->m_app, h->m_cont)->m_certs[bSignFlag ? 1 : 0];
    if (cert.empty()) return SAR_CERTNOTFOUNTERR;
    // The caller's room is saved first because the needed size overwrites it, also when the buffer
    // turns out too small.
    ULONG room = *pulCertLen;
    *pulCertLen = static_cast<ULONG>(cert.size());
    if (!pbCert) return SAR_OK;
    if (room < cert.size()) return SAR_BUFFER_TOO_SMALL;
    memcpy(pbCert, cert.data(), cert.size());
    return SAR_OK;
}
#endif

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)
{
    SOFTSKF_ENTER(st, "SKF_GenECCKeyPair");
    ULONG rc;
    CContainer* c = LoggedContainer(st, hContainer, &rc);
    if (!c) return rc;
    if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2 && ulAlgId != SGD_SM2_3) return SAR_NOTSUPPORTYETERR;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!k) return SAR_FAIL;
    // Replaces the signing key only; the encryption slot stays as it was. The slot keeps k alive
    // for the export below.
    c->m_keys[1].Reset(k);
    return PublicBlob(k, pBlob) ? SAR_OK : SAR_FAIL;
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)
{
    SOFTSKF_ENTER(st, "SKF_ExportPublicKey");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    EVP_PKEY* k = st.Cont(h->m_dev, h->m_app, h->m_cont)->m_keys[bSignFlag ? 1 : 0].m_p;
    if (!k) return SAR_KEYNOTFOUNTERR;
    ULONG room = *pulBlobLen;
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    if (!pbBlob) return SAR_OK;
    if (room < sizeof(ECCPUBLICKEYBLOB)) return SAR_BUFFER_TOO_SMALL;
    // Filled locally and then copied, so pbBlob needs no struct alignment and stays untouched when
    // the conversion fails.
    ECCPUBLICKEYBLOB blob;
    if (!PublicBlob(k, &blob)) return SAR_FAIL;
    memcpy(pbBlob, &blob, sizeof(blob));
    return SAR_OK;
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)
{
    SOFTSKF_ENTER(st, "SKF_ECCSignData");
    ULONG rc;
    CContainer* c = LoggedContainer(st, hContainer, &rc);
    if (!c) return rc;
    // Takes a finished 32-byte digest, not the message. SKF_DigestInit with the signer's public
    // key prepares the kind of digest SM2 signs.
    if (!pbData || ulDataLen != 32 || !pSignature) return SAR_INVALIDPARAMERR;
    if (!c->m_keys[1].m_p) return SAR_KEYNOTFOUNTERR;
    return SignDigest(c->m_keys[1].m_p, pbData, pSignature) ? SAR_OK : SAR_FAIL;
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature)
{
    SOFTSKF_ENTER(st, "SKF_ECCVerify");
    if (!st.Find(hDev, kDev)) return SAR_INVALIDHANDLEERR;
    if (!pECCPubKeyBlob || !pbData || ulDataLen != 32 || !pSignature) return SAR_INVALIDPARAMERR;
    return VerifyDigest(pECCPubKeyBlob, pbData, pSignature) ? SAR_OK : SAR_FAIL;
}

// Does the same check as SKF_ECCVerify, but under its own name, so injections and call counts are
// separate.
ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature)
{
    SOFTSKF_ENTER(st, "SKF_ExtECCVerify");
    if (!st.Find(hDev, kDev)) return SAR_INVALIDHANDLEERR;
    if (!pECCPubKeyBlob || !pbData || ulDataLen != 32 || !pSignature) return SAR_INVALIDPARAMERR;
    return VerifyDigest(pECCPubKeyBlob, pbData, pSignature) ? SAR_OK : SAR_FAIL;
}

// Reads 16 bytes from pbKey for every supported algorithm. The cipher context is not made until an
// init call.
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    SOFTSKF_ENTER(st, "SKF_SetSymmKey");
    CHandle* d = st.Find(hDev, kDev);
    if (!d) return SAR_INVALIDHANDLEERR;
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    st.m_lastSymmAlg = ulAlgID;
    if (!Sm4(ulAlgID)) return SAR_NOTSUPPORTYETERR;
    *phKey = AddSymKey(st, *d, ulAlgID, Bytes(pbKey, pbKey + 16));
    return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return CipherInit(hKey, EncryptParam, 1, "SKF_EncryptInit");
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)
{
    // Update and final in one call, so the handle needs a new init before the next message.
    return CipherUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true, "SKF_Encrypt");
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                        ULONG* pulEncryptedLen)
{
    return CipherUpdate(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, false, "SKF_EncryptUpdate");
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    return CipherUpdate(hKey, nullptr, 0, pbEncryptedData, pulEncryptedDataLen, true, "SKF_EncryptFinal");
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return CipherInit(hKey, DecryptParam, 0, "SKF_DecryptInit");
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)
{
    return CipherUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, true, "SKF_Decrypt");
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                        ULONG* pulDataLen)
{
    // With padding on, OpenSSL holds back the last full block until the final call: 32 bytes of
    // ciphertext give 16 here and the rest in SKF_DecryptFinal.
    return CipherUpdate(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false, "SKF_DecryptUpdate");
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    return CipherUpdate(hKey, nullptr, 0, pbDecryptedData, pulDecryptedDataLen, true, "SKF_DecryptFinal");
}

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                     HANDLE* phHash)
{
    SOFTSKF_ENTER(st, "SKF_DigestInit");
    CHandle* d = st.Find(hDev, kDev);
    if (!d) return SAR_INVALIDHANDLEERR;
    if (!phHash) return SAR_INVALIDPARAMERR;
    if (ulAlgID != SGD_SM3) return SAR_NOTSUPPORTYETERR;
    // Owned locally until st.Add takes it over, so the error returns below do not leave a handle
    // in the table.
    auto h = std::make_unique<CHandle>();
    h->m_kind = kHash;
    h->m_dev = d->m_dev;
    h->m_generation = d->m_generation;
    h->m_md = EVP_MD_CTX_new();
    if (!h->m_md || EVP_DigestInit_ex(h->m_md, EVP_sm3(), nullptr) != 1) return SAR_FAIL;
    // With a public key the signer's Z value is hashed before the message, giving SM3(Z || M) as
    // SM2 signatures need. Without one the result is a plain SM3 digest.
    if (pPubKey) {
        uint8_t z[32];
        if (!SignerZ(pPubKey, pucID, ulIDLen, z) || EVP_DigestUpdate(h->m_md, z, 32) != 1) return SAR_FAIL;
    }
    *phHash = st.Add(std::move(h));
    return SAR_OK;
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    SOFTSKF_ENTER(st, "SKF_DigestUpdate");
    CHandle* h = static_cast<CHandle*>(hHash);
    if (!h || st.m_handles.count(h) == 0 || h->m_kind != kHash) return SAR_INVALIDHANDLEERR;
    if (ulDataLen && !pbData) return SAR_INVALIDPARAMERR;
    return EVP_DigestUpdate(h->m_md, pbData, ulDataLen) == 1 ? SAR_OK : SAR_FAIL;
}

#ifndef SOFTSKF_LACK_REQUIRED
ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    SOFTSKF_ENTER(st, "SKF_DigestFinal");
    return FinishHash(st, hHash, nullptr, 0, pHashData, pulHashLen);
}
#endif

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    SOFTSKF_ENTER(st, "SKF_Digest");
    // Hashes a last piece of data and finishes; SKF_DigestFinal is the same with no data.
    return FinishHash(st, hHash, pbData, ulDataLen, pbHashData, pulHashLen);
}

}  // extern "C"
