// Container key pairs, signatures, session keys, external keys and SM2
// agreement, with OpenSSL as the independent check where it helps.
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "SkfFixture.h"
#include "SkfOssl.h"

namespace ukeytest {
namespace {

// SM2 verification of a bare digest with OpenSSL.
bool OsslVerify(const ECCPUBLICKEYBLOB& pub, const BYTE* digest, const ECCSIGNATUREBLOB& sig)
{
    // r and s are right-aligned in 64-byte fields, so the 32 significant bytes start at offset 32.
    // They are re-encoded as a DER signature, the form EVP_PKEY_verify takes.
    EVP_PKEY* key = Sm2Public(pub);
    ECDSA_SIG* s = ECDSA_SIG_new();
    // set0 hands both BIGNUMs over to s, so freeing s frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int derLen = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
    // No digest step is involved: the 32 bytes are verified as given, with no hashing of a signer
    // ID or message here.
    bool ok = EVP_PKEY_verify_init(vctx) == 1 && EVP_PKEY_verify(vctx, der, derLen, digest, 32) == 1;
    EVP_PKEY_CTX_free(vctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    return ok;
}

// Adds one empty container, "keys", to the open application. No PIN has been verified yet, so a
// test that needs private keys calls Login() itself.
class CSkfKeysTest : public CSkfTest {
protected:
    void SetUp() override
    {
        CSkfTest::SetUp();
        m_c = NewContainer("keys");
    }
    // Also listed in m_containers, so the base TearDown closes it.
    HCONTAINER m_c = nullptr;
};

TEST_F(CSkfKeysTest, Random)
{
    // The lengths cover nothing, a part block, one full block and several blocks. The key is asked
    // once per started block of 8 bytes, so they cost 0, 1, 1 and 3 commands.
    for (ULONG n : {0u, 7u, 8u, 20u}) {
        BYTE buf[24];
        memset(buf, 0xEE, sizeof buf);
        m_key->ClearApdus();
        ASSERT_EQ(SKF_GenRandom(m_dev, buf, n), SAR_OK);
        EXPECT_EQ(m_key->Apdus().size(), static_cast<size_t>((n + 7) / 8)) << n;
        // The byte just after the request must keep its fill value. For n = 7 this catches a whole
        // 8-byte block being copied into a 7-byte request.
        EXPECT_EQ(buf[n], 0xEE);
    }
    EXPECT_EQ(SKF_GenRandom(m_dev, nullptr, 8), SAR_INVALIDHANDLEERR);
}

TEST_F(CSkfKeysTest, Sm2SignatureAndPublicKey)
{
    BYTE digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i * 3);
    ECCSIGNATUREBLOB sig;
    // With no signature pair the answer is "key not found" even before login, while generating a
    // pair asks for the login first.
    EXPECT_EQ(SKF_ECCSignData(m_c, digest, 32, &sig), SAR_KEYNOTFOUNTERR);
    ECCPUBLICKEYBLOB pub;
    EXPECT_EQ(SKF_GenECCKeyPair(m_c, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(m_c, SGD_SM2_1, &pub), SAR_OK);
    ASSERT_EQ(SKF_ECCSignData(m_c, digest, 32, &sig), SAR_OK);
    // The lower half of each 64-byte field must be zero, since OsslVerify and other readers take
    // only the last 32 bytes.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(sig.r[i] | sig.s[i], 0);
    // OpenSSL confirms the signature first, so an error shared by the library's own signing and
    // verifying would not go unnoticed.
    EXPECT_TRUE(OsslVerify(pub, digest, sig));
    EXPECT_EQ(SKF_ECCVerify(m_dev, &pub, digest, 32, &sig), SAR_OK);
    // Flips the lowest bit of s, the last byte of the right-aligned value, so the numbers stay
    // well formed and only the signature is wrong.
    sig.s[63] ^= 1;
    EXPECT_EQ(SKF_ExtECCVerify(m_dev, &pub, digest, 32, &sig), SAR_FAIL);

    ULONG len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(m_c, TRUE, nullptr, &len), SAR_OK);
    // 4 bytes of bit length plus two 64-byte coordinates, 4 + 64 + 64 = 132. A null buffer asks
    // for the size alone.
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB exported;
    len = 100;
    EXPECT_EQ(SKF_ExportPublicKey(m_c, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_BUFFER_TOO_SMALL);
    len = sizeof exported;
    ASSERT_EQ(SKF_ExportPublicKey(m_c, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
    EXPECT_EQ(memcmp(&exported, &pub, sizeof pub), 0);
    // TRUE selects the signature pair and FALSE the encryption pair, which this container does not
    // have yet.
    EXPECT_EQ(SKF_ExportPublicKey(m_c, FALSE, nullptr, &len), SAR_KEYNOTFOUNTERR);

    // SM2 decryption with the signature pair (selector 1) of what the key encrypted.
    std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 64);
    ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    BYTE msg[40] = "the sign pair decrypts this";
    ASSERT_EQ(SKF_ExtECCEncrypt(m_dev, &pub, msg, sizeof msg, cipher), SAR_OK);
    BYTE plain[64];
    len = sizeof plain;
    // Selectors are 0 for the encryption pair and 1 for the signature pair. 2 is out of range and
    // is refused as a bad handle, while 0 is valid but finds no key.
    EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(m_c, 2, cipher, plain, &len), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(m_c, 0, cipher, plain, &len), SAR_KEYNOTFOUNTERR);
    // 10 bytes cannot take the 40-byte message. len is set afresh afterwards, so the next call
    // does not depend on what the refusal left in it.
    len = 10;
    EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(m_c, 1, cipher, plain, &len), SAR_BUFFER_TOO_SMALL);
    len = sizeof plain;
    ASSERT_EQ(SKF_ECCPrvKeyDecryptEx(m_c, 1, cipher, plain, &len), SAR_OK);
    ASSERT_EQ(len, sizeof msg);
    EXPECT_EQ(memcmp(plain, msg, sizeof msg), 0);
    // 160 is one more than the longest message ExternalSm2 gets encrypted. The blob has far less
    // room than that, so the length has to be refused before the cipher text is read.
    cipher->CipherLen = 160;
    EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(m_c, 1, cipher, plain, &len), SAR_INVALIDPARAMERR);
}

TEST_F(CSkfKeysTest, RsaPairSignAndVerify)
{
    ASSERT_EQ(Login(), SAR_OK);
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenRSAKeyPair(m_c, 1024, &pub), SAR_OK);
    // A 1024-bit modulus fills the last 128 bytes of the 256-byte field. The first 128 must be
    // zero and byte 128, the top byte of the number, must not be.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(pub.Modulus[i], 0);
    EXPECT_NE(pub.Modulus[128], 0);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(m_c, &type), SAR_OK);
    // 1 stands for an RSA container; SkfObjectsTest sees 0 for an empty one and 2 for SM2.
    EXPECT_EQ(type, 1u);
    BYTE data[35] = {0x30, 0x21};
    BYTE sig[256];
    ULONG len = 10;
    // The refusal still writes the needed size, 128, into len, and the next call relies on that
    // instead of setting len again.
    EXPECT_EQ(SKF_RSASignData(m_c, data, sizeof data, sig, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(SKF_RSASignData(m_c, data, sizeof data, sig, &len), SAR_OK);
    EXPECT_EQ(SKF_RSAVerify(m_dev, &pub, data, sizeof data, sig, len), SAR_OK);
    // One changed input bit must make the verification fail, which shows the signed data is
    // compared and not just the padding.
    data[3] ^= 1;
    EXPECT_EQ(SKF_RSAVerify(m_dev, &pub, data, sizeof data, sig, len), SAR_RSAENCERR);
    // Dropping the login blocks signing but leaves the pair in place, so the error is about the
    // login and not a missing key.
    ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);
    EXPECT_EQ(SKF_RSASignData(m_c, data, sizeof data, sig, &len), SAR_USER_NOT_LOGGED_IN);
    // The wrapping algorithm is refused before the login is looked at, as the state was just
    // cleared. The one-byte arguments are only placeholders.
    EXPECT_EQ(SKF_ImportRSAKeyPair(m_c, SGD_SM1_CBC, data, 1, data, 1), SAR_KEYUSAGEERR);
}

TEST_F(CSkfKeysTest, ExternalRsaRoundTrip)
{
    RSAPRIVATEKEYBLOB pri;
    ASSERT_EQ(SKF_GenExtRSAKey(m_dev, 1024, &pri), SAR_OK);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(pri.Modulus[i], 0);
    // The public blob is assembled from the private one. The modulus is right-aligned in both, so
    // the whole field is copied as it stands.
    RSAPUBLICKEYBLOB pub = {SGD_RSA, 1024, {0}, {0}};
    memcpy(pub.Modulus, pri.Modulus, sizeof pub.Modulus);
    memcpy(pub.PublicExponent, pri.PublicExponent, 4);
    BYTE in[20] = "external rsa";
    BYTE cipher[128], plain[128];
    ULONG len = sizeof cipher;
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(m_dev, &pub, in, sizeof in, cipher, &len), SAR_OK);
    ASSERT_EQ(len, 128u);
    ULONG plainLen = sizeof plain;
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(m_dev, &pri, cipher, len, plain, &plainLen), SAR_OK);
    // The private operation takes the padding off again: 20 bytes come back, not the 128 of the
    // modulus.
    ASSERT_EQ(plainLen, sizeof in);
    EXPECT_EQ(memcmp(plain, in, sizeof in), 0);
    // 127 bytes is not a whole RSA block for a 1024-bit key and must be refused, not padded out.
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(m_dev, &pri, cipher, len - 1, plain, &plainLen), SAR_RSADECERR);
}

TEST_F(CSkfKeysTest, ExternalSm2)
{
    BYTE pubRaw[64], priRaw[32];
    ULONG pubLen = sizeof pubRaw, priLen = sizeof priRaw;
    ASSERT_EQ(SKF_GenExtEccKey(m_dev, pubRaw, &pubLen, priRaw, &priLen), SAR_OK);
    ASSERT_EQ(pubLen, 64u);
    ASSERT_EQ(priLen, 32u);
    ECCPUBLICKEYBLOB pub = {256, {0}, {0}};
    // The raw public key is X followed by Y, 32 bytes each. Both move to the right-hand half of
    // their 64-byte fields, as does the private key below.
    memcpy(pub.XCoordinate + 32, pubRaw, 32);
    memcpy(pub.YCoordinate + 32, pubRaw + 32, 32);
    ECCPRIVATEKEYBLOB pri = {256, {0}};
    memcpy(pri.PrivateKey + 32, priRaw, 32);
    std::vector<BYTE> blob(sizeof(ECCCIPHERBLOB) + 200);
    ECCCIPHERBLOB* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    std::vector<BYTE> msg(160, 0x5A);
    // 159 bytes is the longest message accepted, so 160 and 159 test the two sides of the limit.
    EXPECT_EQ(SKF_ExtECCEncrypt(m_dev, &pub, msg.data(), 160, cipher), SAR_INDATALENERR);
    ASSERT_EQ(SKF_ExtECCEncrypt(m_dev, &pub, msg.data(), 159, cipher), SAR_OK);
    // The unary plus gives the macro a copy of the value. Without it the macro would bind a
    // reference to the member, which compilers refuse for a packed struct.
    EXPECT_EQ(+cipher->CipherLen, 159u);
    BYTE plain[200];
    ULONG len = sizeof plain;
    ASSERT_EQ(SKF_ExtECCDecrypt(m_dev, &pri, cipher, plain, &len), SAR_OK);
    ASSERT_EQ(len, 159u);
    EXPECT_EQ(memcmp(plain, msg.data(), 159), 0);
    BYTE digest[32] = {9};
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ExtECCSign(m_dev, &pri, digest, 32, &sig), SAR_OK);
    // OpenSSL accepting the signature also proves that the raw private and public halves from the
    // key belong together.
    EXPECT_TRUE(OsslVerify(pub, digest, sig));
}

TEST_F(CSkfKeysTest, SessionKeysTravelBetweenContainers)
{
    ASSERT_EQ(Login(), SAR_OK);
    // The encryption pair comes in enveloped under the signature pair.
    ECCPUBLICKEYBLOB signPub;
    ASSERT_EQ(SKF_GenECCKeyPair(m_c, SGD_SM2_1, &signPub), SAR_OK);
    BYTE encPubRaw[64], encPri[32];
    ULONG a = 64, b = 32;
    ASSERT_EQ(SKF_GenExtEccKey(m_dev, encPubRaw, &a, encPri, &b), SAR_OK);
    // The blob ends in the cipher text of the wrapped key, so 16 more bytes are set aside for the
    // SM4 key.
    std::vector<BYTE> env(sizeof(ENVELOPEDKEYBLOB) + 16);
    ENVELOPEDKEYBLOB* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    e->Version = 1;
    e->ulSymmAlgID = SGD_SMS4_ECB;
    e->ulBits = 256;
    BYTE symKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE sk = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(m_dev, symKey, SGD_SMS4_ECB, &sk), SAR_OK);
    BLOCKCIPHERPARAM noPad = {};
    ASSERT_EQ(SKF_EncryptInit(sk, noPad), SAR_OK);
    ULONG outLen = 32;
    // ECB without padding keeps the length, so the 32-byte private key becomes 32 bytes. They go
    // in the right-hand half of the field, like the coordinates.
    ASSERT_EQ(SKF_Encrypt(sk, encPri, 32, e->cbEncryptedPriKey + 32, &outLen), SAR_OK);
    memcpy(e->PubKey.XCoordinate + 32, encPubRaw, 32);
    memcpy(e->PubKey.YCoordinate + 32, encPubRaw + 32, 32);
    e->PubKey.BitLen = 256;
    // Must come before the close: the key is wrapped through its handle, for the signature public
    // key of the container that will import it.
    ASSERT_EQ(SKFE_WrapKey(sk, &signPub, &e->ECCCipherBlob), SAR_OK);
    ASSERT_EQ(SKF_CloseHandle(sk), SAR_OK);
    // Only the algorithm ID changes, so the refusal can have no other cause. With the ID put back,
    // the same envelope imports, which shows the failed attempt did no harm to the container.
    e->ulSymmAlgID = SGD_SM1_CBC;
    EXPECT_EQ(SKF_ImportECCKeyPair(m_c, e), SAR_KEYUSAGEERR);
    e->ulSymmAlgID = SGD_SMS4_ECB;
    ASSERT_EQ(SKF_ImportECCKeyPair(m_c, e), SAR_OK);

    // A session key exported to the encryption pair comes back in by import.
    ECCPUBLICKEYBLOB encPub;
    ULONG len = sizeof encPub;
    ASSERT_EQ(SKF_ExportPublicKey(m_c, FALSE, reinterpret_cast<BYTE*>(&encPub), &len), SAR_OK);
    std::vector<BYTE> wrapped(sizeof(ECCCIPHERBLOB) + 16);
    HANDLE exported = nullptr, imported = nullptr;
    // One call makes the session key, writes it into wrapped encrypted for encPub, and returns a
    // handle to it. The import below must arrive at the same key from the wrapped bytes alone.
    ASSERT_EQ(SKF_ECCExportSessionKey(m_c, SGD_SMS4_CBC, &encPub, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()),
                                      &exported),
              SAR_OK);
    EXPECT_EQ(+reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data())->CipherLen, 16u);
    // The blob type counts the first cipher byte in its own size, so the vector is one byte longer
    // than the header plus the 16 cipher bytes; hence size() - 1.
    ASSERT_EQ(SKF_ImportSessionKey(m_c, SGD_SMS4_CBC, wrapped.data(), static_cast<ULONG>(wrapped.size() - 1), &imported),
              SAR_OK);
    // CBC with a 16-byte IV and padding on: 40 bytes of data grow to the next multiple of 16, 48.
    BLOCKCIPHERPARAM param = {{7}, 16, 1, 0};
    BYTE data[40] = "one key, two handles", c1[48], c2[48];
    ULONG l1 = sizeof c1, l2 = sizeof c2;
    ASSERT_EQ(SKF_EncryptInit(exported, param), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(exported, data, sizeof data, c1, &l1), SAR_OK);
    ASSERT_EQ(SKF_EncryptInit(imported, param), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(imported, data, sizeof data, c2, &l2), SAR_OK);
    ASSERT_EQ(l1, 48u);
    // The key value is never visible, so equal cipher text under the same IV and data is the
    // evidence that both handles hold one key.
    EXPECT_EQ(memcmp(c1, c2, 48), 0);
    SKF_CloseHandle(exported);
    SKF_CloseHandle(imported);
    // CipherLen is the last four bytes of the header. Changing its first byte turns 16 into 255
    // while only 16 cipher bytes are passed.
    wrapped[SKF_ECCCIPHERBLOB_HEAD - 4] = 0xFF;  // CipherLen beyond the bytes given
    EXPECT_EQ(SKF_ImportSessionKey(m_c, SGD_SMS4_CBC, wrapped.data(), static_cast<ULONG>(wrapped.size() - 1), &imported),
              SAR_INDATALENERR);
}

TEST_F(CSkfKeysTest, AgreementGivesTheSameKeyOnBothSides)
{
    ASSERT_EQ(Login(), SAR_OK);
    HCONTAINER other = NewContainer("peer");
    // Both containers get an encryption pair through the enveloped import
    // shortcut: generate temporary pairs and import them directly.
    ECCPUBLICKEYBLOB encPub[2];
    // Index 0 is the initiator and 1 the responder; encPub follows the same order, and each side
    // below is given the other side's entry.
    HCONTAINER cs[2] = {m_c, other};
    for (int i = 0; i < 2; ++i) {
        ECCPUBLICKEYBLOB signPub;
        ASSERT_EQ(SKF_GenECCKeyPair(cs[i], SGD_SM2_1, &signPub), SAR_OK);
        // The seed gives each envelope a different wrapping key. The pairs themselves are freshly
        // generated in either case.
        ASSERT_EQ(ImportEncPair(cs[i], &signPub, &encPub[i], static_cast<BYTE>(i + 1)), SAR_OK);
    }
    BYTE idA[] = "1234567812345678", idB[] = "responder";
    std::string longId(33, 'i');
    ECCPUBLICKEYBLOB tempA, tempB;
    HANDLE agreement = nullptr, keyA = nullptr, keyB = nullptr;
    // A 33-byte ID is refused. agreement is used again by the next call, which sets it properly.
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(m_c, SGD_SMS4_ECB, &tempA, reinterpret_cast<BYTE*>(&longId[0]), 33,
                                               &agreement),
              SAR_INVALIDPARAMERR);
    // Step one, on the initiator: makes the temporary public key tempA and an agreement handle
    // that keeps the initiator's state until step three.
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(m_c, SGD_SMS4_ECB, &tempA, idA, 16, &agreement), SAR_OK);
    // Step two, on the responder: from the initiator's public key, tempA and both IDs it makes
    // tempB and its session key in one call. The responder's own ID comes first, then the
    // initiator's.
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(other, SGD_SMS4_ECB, &encPub[0], &tempA, &tempB, idB, 9, idA, 16,
                                                     &keyB),
              SAR_OK);
    // Step three: the initiator finishes with the responder's public key, tempB and ID. It can
    // only run now, because tempB comes from step two.
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &encPub[1], &tempB, idB, 9, &keyA), SAR_OK);
    BLOCKCIPHERPARAM p = {};
    BYTE data[16] = "agreed key", ca[16], cb[16], back[16];
    ULONG la = 16, lb = 16, lback = 16;
    ASSERT_EQ(SKF_EncryptInit(keyA, p), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(keyA, data, 16, ca, &la), SAR_OK);
    ASSERT_EQ(SKF_EncryptInit(keyB, p), SAR_OK);
    ASSERT_EQ(SKF_Encrypt(keyB, data, 16, cb, &lb), SAR_OK);
    EXPECT_EQ(memcmp(ca, cb, 16), 0);
    // The handle last used for encryption is set up again for decryption, so this also checks that
    // a key handle can change direction.
    ASSERT_EQ(SKF_DecryptInit(keyB, p), SAR_OK);
    ASSERT_EQ(SKF_Decrypt(keyB, ca, 16, back, &lback), SAR_OK);
    EXPECT_EQ(memcmp(back, data, 16), 0);
    // Making keyA does not use up the agreement handle: all three are separate objects and each
    // needs its own close. A second close of the same handle is refused.
    for (HANDLE h : {agreement, keyA, keyB}) EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_INVALIDHANDLEERR);
}

// A key that answers an agreement or an unwrapping with fewer bytes than
// the key needs, or a wrapped key shorter than a session key, gives no
// session key: nothing pads or reads past the bytes the key gave.
TEST_F(CSkfKeysTest, ShortKeysAreRefused)
{
    ASSERT_EQ(Login(), SAR_OK);
    HCONTAINER other = NewContainer("peer");
    ECCPUBLICKEYBLOB encPub[2];
    HCONTAINER cs[2] = {m_c, other};
    for (int i = 0; i < 2; ++i) {
        ECCPUBLICKEYBLOB signPub;
        ASSERT_EQ(SKF_GenECCKeyPair(cs[i], SGD_SM2_1, &signPub), SAR_OK);
        ASSERT_EQ(ImportEncPair(cs[i], &signPub, &encPub[i], static_cast<BYTE>(i + 1)), SAR_OK);
    }
    BYTE idA[] = "1234567812345678", idB[] = "responder";
    // Instruction bytes of the commands whose replies get cut, used to pick the right reply:
    // agreement and private-key decryption.
    const uint8_t kAgreeIns = 0x42, kDecryptIns = 0x3A;
    // The call under test in each case. The set-up branch in the loop stops just short of that
    // call.
    enum EStep { kInitiatorKey, kResponderKey, kImport, kDecrypt };
    struct Case {
        const char* what;
        EStep step;
        uint8_t cutIns;  // 0: the key answers whole
        // Bytes taken off the end of the reply: cutting 8 from a 16-byte key leaves 8, and cutting
        // 1 leaves 15.
        size_t cut;
        ULONG plainLen;  // length of the wrapped key (kImport, kDecrypt)
    } cases[] = {
        {"agreed key answered short, initiator", kInitiatorKey, kAgreeIns, 8, 0},
        {"agreed key answered one byte short, initiator", kInitiatorKey, kAgreeIns, 1, 0},
        {"agreed key answered short, responder", kResponderKey, kAgreeIns, 8, 0},
        {"unwrapped session key answered short", kImport, kDecryptIns, 8, 16},
        {"unwrapped session key answered one byte short", kImport, kDecryptIns, 1, 16},
        {"wrapped key of 8 bytes", kImport, 0, 0, 8},
        {"wrapped key of 15 bytes", kImport, 0, 0, 15},
        {"decryption answered short", kDecrypt, kDecryptIns, 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE key = nullptr, agreement = nullptr;
        ECCPUBLICKEYBLOB tempA, tempB;
        std::vector<BYTE> wrapped(sizeof(ECCCIPHERBLOB) + 16);
        if (c.step == kInitiatorKey) {
            ASSERT_EQ(SKF_GenerateAgreementDataWithECC(m_c, SGD_SMS4_ECB, &tempA, idA, 16, &agreement), SAR_OK);
            HANDLE peerKey = nullptr;
            // Runs in full, because the initiator needs a genuine tempB. The responder's key is of
            // no use here and is closed at once.
            ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(other, SGD_SMS4_ECB, &encPub[0], &tempA, &tempB, idB, 9,
                                                             idA, 16, &peerKey),
                      SAR_OK);
            SKF_CloseHandle(peerKey);
        } else if (c.step == kImport || c.step == kDecrypt) {
            BYTE plain[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8};
            // Encrypts just the first plainLen bytes of plain, so 8 and 15 give correct blobs
            // whose content is too short for a 16-byte session key.
            ASSERT_EQ(SKF_ExtECCEncrypt(m_dev, &encPub[0], plain, c.plainLen,
                                        reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data())),
                      SAR_OK);
            ASSERT_EQ(+reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data())->CipherLen, c.plainLen);
        } else {
            ASSERT_EQ(SKF_GenerateAgreementDataWithECC(m_c, SGD_SMS4_ECB, &tempA, idA, 16, &agreement), SAR_OK);
        }
        // Armed only after the set-up: both sides of an agreement use the same instruction, so an
        // earlier cut would hit the responder's set-up call instead of the one under test.
        if (c.cutIns != 0) m_key->CutNextReply(c.cutIns, c.cut);
        ULONG rc = SAR_OK;
        if (c.step == kInitiatorKey) {
            rc = SKF_GenerateKeyWithECC(agreement, &encPub[1], &tempB, idB, 9, &key);
        } else if (c.step == kResponderKey) {
            rc = SKF_GenerateAgreementDataAndKeyWithECC(other, SGD_SMS4_ECB, &encPub[0], &tempA, &tempB, idB, 9, idA,
                                                        16, &key);
        } else if (c.step == kDecrypt) {
            BYTE plain[32];
            ULONG plainLen = sizeof plain;
            // Selector 0 is the encryption pair, the one the blob was encrypted for. The caller's
            // buffer has room to spare, so only the short reply can cause the failure.
            rc = SKF_ECCPrvKeyDecryptEx(m_c, 0, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), plain, &plainLen);
        } else {
            // The length given matches the blob's own CipherLen. The 8- and 15-byte cases are thus
            // refused for the short key, not for a length that disagrees.
            ULONG wrappedLen = static_cast<ULONG>(SKF_ECCCIPHERBLOB_HEAD + c.plainLen);
            rc = SKF_ImportSessionKey(m_c, SGD_SMS4_CBC, wrapped.data(), wrappedLen, &key);
        }
        // Takes back a cut that was not used, so it cannot spoil the set-up of the next case.
        m_key->CutNextReply(0, 0);
        // Any error will do, as the cases fail at different points; what counts is that none
        // succeeds and that no handle is given out.
        EXPECT_NE(rc, static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(key, nullptr);
        // Only reached if the expectation above failed; it keeps a wrongly made key from staying
        // open for the later cases.
        if (key) SKF_CloseHandle(key);
        if (agreement) SKF_CloseHandle(agreement);
    }
}

}  // namespace
}  // namespace ukeytest
