// SM2 and RSA key operations on the simulated key, checked with OpenSSL.
#include <string.h>

#include "OsslRef.h"
#include "SimCrypto.h"
#include "TvnAsym.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// A fixed 32-byte digest that the SM2 tests sign and verify as it stands; no hashing takes place
// in these tests.
const Bytes kDigest = FromHex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");

// The helpers build the state that key operations depend on: master-file authentication, a
// container directory with its own authentication, the container's files, and finally the user
// PIN. Tests that need a state without the PIN call MakeContainer themselves.
class AsymTest : public CKeyTest {
protected:
    // A container directory DF0n with its key files, the user PIN verified.
    usb_key_handle* OpenContainer(int n = 1)
    {
        usb_key_handle* h = Open();
        // The short-circuit keeps the order: the PIN is verified only once the container exists.
        // Any failure becomes a null handle, which is why callers assert on it before going on.
        if (h == nullptr || !MakeContainer(h, n) || TVN_VerifyPin(h, "12345678", 8) != 0) return nullptr;
        return h;
    }
    // Creates DF0n and its files but leaves the user PIN unverified. The steps depend on each
    // other: the master file is selected and authenticated before the directory is created, and
    // the directory is authenticated before its files are made. The id is DF followed by n, so n =
    // 1 gives DF01.
    bool MakeContainer(usb_key_handle* h, int n)
    {
        unsigned char sw[2];
        if (TVN_Select_File(h, 0, 0, 0, nullptr, sw) < 0 || TVN_ExternalMF(h) != 0) return false;
        const unsigned char dir[13] = {0xDF, static_cast<unsigned char>(n), 0x10, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x0F};
        // The return value and the status word are tested separately, since a command refused by
        // the key can still return a non-negative result, as the status-word test in ApduTest.cpp
        // shows for TVN_Application_Manager.
        return TVN_Create_File(h, 0x01, 13, dir, sw) >= 0 && Status(sw) == 0x9000 && TVN_AuthDir(h) == 0 &&
               TVN_Create_ContainerDir(h) == 0;
    }
    bool Select(usb_key_handle* h, uint16_t id) { return ukey::SelectEf(h, id) == 0; }
    // Reads file 001F of container DF01 straight from the simulated key, so no APDU is sent or
    // logged. Index 0 belongs to the exchange pair and 1 to the signature pair; the tests see 0
    // for no RSA key, 1 for 1024 bits and 2 for 2048. The bytes start at offset 2 of the file, and
    // -1 means the file was not found.
    int SizeRecordByte(int index)
    {
        int node = m_key->FindPath({0xDF01, 0x001F});
        return node < 0 ? -1 : m_key->Node(node).data[2 + index];
    }
    // Builds the numbered parts the OpenSSL helpers take, with 1 for the public exponent and 2 for
    // the modulus. k is the modulus length in bytes, 128 or 256 here, counted from the start of
    // the array.
    static RsaParts PublicParts(const CSP_RSA_PUBLIC_KEY& pub, int k)
    {
        return {{1, Bytes(pub.publicExponent, pub.publicExponent + 4)}, {2, Bytes(pub.modulus, pub.modulus + k)}};
    }
};

TEST_F(AsymTest, Sm2ContainerPairSignsAndDecrypts)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    unsigned char pub[64];
    int len = 0;
    m_key->ClearApdus();
    ASSERT_EQ(TVN_GenerateEccKey(h, 1, pub, &len), 0);
    EXPECT_EQ(len, 64);
    // The 0D in the command is the low byte of the private-key file 000D, which is selected below
    // for signing.
    EXPECT_EQ(m_key->Apdus()[0], FromHex("8032 4c0d 00"));
    unsigned char exported[64];
    ASSERT_EQ(TVN_ExportPubEccKey(h, 1, exported, &len), 0);
    EXPECT_EQ(Bytes(pub, pub + 64), Bytes(exported, exported + 64));

    // Signature with the private-key file, verified by OpenSSL.
    ASSERT_TRUE(Select(h, 0x000D));
    unsigned char reply[TVN_REPLY_MAX], sw[2];
    // The call names no key, so it depends on the file selected just before; another selection in
    // between would change the key used.
    ASSERT_EQ(TVN_ECC_Sign(h, 0x40, 32, kDigest.data(), reply, sw), 64);
    EXPECT_TRUE(simkey::Sm2Verify(Bytes(pub, pub + 64), kDigest, Bytes(reply, reply + 64)));

    // OpenSSL encrypts to the public key; the key decrypts.
    Bytes plain = FromHex("00112233445566778899aabbccddeeff0102");
    Bytes cipher = simkey::Sm2Encrypt(Bytes(pub, pub + 64), plain);
    unsigned char out[256];
    int outLen = 0;
    ASSERT_EQ(TVN_PrivateEccDecrypt(h, 1, cipher.data(), static_cast<int>(cipher.size()), out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), plain);
    // SM2 adds 96 bytes to the 18 of plaintext, giving 114, so index 100 is inside the cipher. SM2
    // decryption checks a hash over the plaintext, so one flipped bit must give -1 and not altered
    // data.
    cipher[100] ^= 1;
    EXPECT_EQ(TVN_PrivateEccDecrypt(h, 1, cipher.data(), static_cast<int>(cipher.size()), out, &outLen), -1);
}

TEST_F(AsymTest, KeyOperationsNeedTheUserPin)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    // The container is complete at this point, so the PIN is the only thing missing when the two
    // generate calls are expected to fail.
    ASSERT_TRUE(MakeContainer(h, 1));
    unsigned char pub[64];
    int len = 0;
    EXPECT_EQ(TVN_GenerateEccKey(h, 1, pub, &len), -1);
    CSP_RSA_PUBLIC_KEY rsa;
    EXPECT_EQ(TVN_GenerateRsaKey(h, 1024, 1, &rsa), -1);
}

TEST_F(AsymTest, ImportedSm2PairDecryptsOpenSslCipher)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    Bytes pub, pri;
    ASSERT_TRUE(simkey::Sm2Generate(&pub, &pri));
    ASSERT_EQ(TVN_ImportEccKey(h, pub.data(), 64, pri.data(), 32), 0);
    Bytes plain(100, 0x5A);
    Bytes cipher = simkey::Sm2Encrypt(pub, plain);
    unsigned char out[256];
    int outLen = 0;
    // With a null output buffer the call reports just the plaintext length, so a caller can size
    // its buffer and then repeat the call. The pair number 0 shows that the import went into the
    // exchange pair.
    ASSERT_EQ(TVN_PrivateEccDecrypt(h, 0, cipher.data(), static_cast<int>(cipher.size()), nullptr, &outLen), 0);
    EXPECT_EQ(outLen, 100);
    ASSERT_EQ(TVN_PrivateEccDecrypt(h, 0, cipher.data(), static_cast<int>(cipher.size()), out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), plain);
}

TEST_F(AsymTest, TemporarySm2KeysWithFallbacks)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    unsigned char pub[64], pri[32];
    int pubLen = 0, priLen = 0;
    ASSERT_EQ(TVN_GenerateTempEccKey(h, pub, &pubLen, pri, &priLen), 0);
    ASSERT_EQ(pubLen, 64);
    ASSERT_EQ(priLen, 32);
    Bytes pubV(pub, pub + 64), priV(pri, pri + 32);
    // The private half is used outside the key here, which proves that the two halves read out
    // belong together.
    Bytes sig = simkey::Sm2Sign(priV, kDigest);  // OpenSSL signs with the pair read out
    EXPECT_TRUE(simkey::Sm2Verify(pubV, kDigest, sig));

    // Both passes have the same expectations: callers must not be able to tell whether the
    // temporary slot or the container file did the work.
    for (bool slot : {true, false}) {
        SCOPED_TRACE(slot ? "temporary slot" : "container file fallback");
        m_key->SetTempVerify(slot);
        m_key->SetTempEncrypt(slot);
        EXPECT_EQ(TVN_TempPublicEccVerify(h, pub, 64, kDigest.data(), 32, sig.data(), 64), 0);
        Bytes bad = sig;
        bad[5] ^= 1;
        EXPECT_EQ(TVN_TempPublicEccVerify(h, pub, 64, kDigest.data(), 32, bad.data(), 64), -1);
        // 159 bytes is the longest plaintext accepted: with SM2's 96 extra bytes the cipher is 255
        // long. One byte more is refused below.
        Bytes plain(159, 0x33);
        unsigned char cipher[TVN_REPLY_MAX];
        int cipherLen = 0;
        ASSERT_EQ(TVN_TempPublicEccEncrypt(h, pub, 64, plain.data(), 159, cipher, &cipherLen), 0);
        EXPECT_EQ(cipherLen, 255);
        EXPECT_EQ(simkey::Sm2Decrypt(priV, Bytes(cipher, cipher + cipherLen)), plain);
        Bytes tooLong(160, 0x33);
        EXPECT_EQ(TVN_TempPublicEccEncrypt(h, pub, 64, tooLong.data(), 160, cipher, &cipherLen), -1);
    }
    // Looks inside the simulated key to confirm that the second pass really went through file
    // 000E, which now holds the caller's public key.
    int fallback = m_key->FindPath({0xDF01, 0x000E});
    ASSERT_GE(fallback, 0);
    EXPECT_EQ(m_key->Node(fallback).sm2Pub, pubV);
}

TEST_F(AsymTest, FallbackWithoutContainersGivesUpAfterNineDirectories)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    m_key->ClearApdus();
    const Bytes pub(64, 1);
    EXPECT_EQ(TVN_ImportTempPubEccKey(h, 0, pub.data(), 64), -1);
    int dirSelections = 0;
    // Counts only directory selections: a 5-byte header plus a 2-byte file id makes 7 bytes, with
    // instruction A4 and P1 equal to 01. The count shows that the search for a container is
    // bounded and ends in -1.
    for (const Bytes& a : m_key->Apdus())
        if (a.size() == 7 && a[1] == 0xA4 && a[2] == 0x01) ++dirSelections;
    EXPECT_EQ(dirSelections, 9);
}

TEST_F(AsymTest, HostSm2PrivateKeyInTheMasterFile)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    Bytes pub, pri;
    ASSERT_TRUE(simkey::Sm2Generate(&pub, &pri));
    unsigned char sig[64];
    int sigLen = 0;
    // Neither a container nor a PIN has been set up: the call takes the private key from the host
    // and works in the master file, where it leaves file 0006 behind.
    ASSERT_EQ(TVN_TempPrivateEccSign(h, pri.data(), 32, kDigest.data(), 32, sig, &sigLen), 0);
    EXPECT_TRUE(simkey::Sm2Verify(pub, kDigest, Bytes(sig, sig + 64)));
    EXPECT_GE(m_key->FindPath({0x0006}), 0);  // created after the master-file authentication
    Bytes plain = FromHex("cafebabe");
    Bytes cipher = simkey::Sm2Encrypt(pub, plain);
    unsigned char out[64];
    int outLen = 0;
    ASSERT_EQ(TVN_TempPrivateEccDecrypt(h, pri.data(), 32, cipher.data(), static_cast<int>(cipher.size()), out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), plain);
}

TEST_F(AsymTest, KeyAgreementSponsorAndResponderAgree)
{
    // Two keys, each with its exchange pair and a temporary pair.
    struct SSide {
        std::shared_ptr<simkey::CSimKey> key;
        usb_key_handle* h;
        unsigned char pub[64], tempPub[64], tempPri[32];
        Bytes id;
    } side[2];
    for (int i = 0; i < 2; ++i) {
        side[i].key = PlugKey(false, 1, 10 + i);
        m_key = side[i].key;
        // The two keys differ in their last number, 10 and 11, so the name picks out exactly the
        // one just plugged in.
        side[i].h = Connect(NameOf(0x0101, 1, 10 + i));
        ASSERT_NE(side[i].h, nullptr);
        ASSERT_TRUE(MakeContainer(side[i].h, 1));
        ASSERT_EQ(TVN_VerifyPin(side[i].h, "12345678", 8), 0);
        int len = 0, priLen = 0;
        ASSERT_EQ(TVN_GenerateEccKey(side[i].h, 0, side[i].pub, &len), 0);
        ASSERT_EQ(TVN_GenerateTempEccKey(side[i].h, side[i].tempPub, &len, side[i].tempPri, &priLen), 0);
        ASSERT_TRUE(Select(side[i].h, 0x000A));
        // Sixteen times 'A' for one side and 'B' for the other. The ids go into the derived key,
        // so they must differ for a mix-up of own and peer id to show.
        side[i].id = Bytes(16, static_cast<uint8_t>('A' + i));
    }
    unsigned char keyA[16], keyB[16];
    int lenA = 0, lenB = 0;
    side[0].key->ClearApdus();
    // Side 0 is the sponsor and side 1, through the _Ex call, the responder. Each passes its own
    // id and temporary pair first and then the peer's id, public key and temporary public key, so
    // the two argument lists mirror each other.
    ASSERT_EQ(TVN_GenerateAgreeKey(side[0].h, 0, side[0].id.data(), 16, side[0].tempPub, side[0].tempPri,
                                   side[1].id.data(), 16, side[1].pub, side[1].tempPub, keyA, &lenA),
              0);
    ASSERT_EQ(TVN_GenerateAgreeKey_Ex(side[1].h, 0, side[1].id.data(), 16, side[1].tempPub, side[1].tempPri,
                                      side[0].id.data(), 16, side[0].pub, side[0].tempPub, keyB, &lenB),
              0);
    EXPECT_EQ(lenA, 16);
    EXPECT_EQ(Bytes(keyA, keyA + 16), Bytes(keyB, keyB + 16));
    const Bytes& cmd = side[0].key->Apdus().back();
    // Seven header bytes plus 0xE7, or 231, data bytes make 238. The length is in extended form,
    // 00 00 e7. The data opens with 7 bytes of fields, in which the two 0010 values match the
    // 16-byte ids, leaving 224 bytes for the ids and keys.
    ASSERT_EQ(cmd.size(), 238u);
    EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 7), FromHex("8042 0a0b 0000e7"));
    EXPECT_EQ(Bytes(cmd.begin() + 7, cmd.begin() + 14), FromHex("01 0010 0010 00 10"));
    // A wrong peer key gives another key.
    side[1].pub[10] ^= 1;
    unsigned char other[16];
    // Changing one coordinate bit almost certainly moves the point off the curve, so a refusal is
    // as acceptable as a different key. The only wrong outcome is the same key as before.
    if (TVN_GenerateAgreeKey(side[0].h, 0, side[0].id.data(), 16, side[0].tempPub, side[0].tempPri,
                             side[1].id.data(), 16, side[1].pub, side[1].tempPub, other, &lenA) == 0) {
        EXPECT_NE(Bytes(other, other + 16), Bytes(keyB, keyB + 16));
    }
}

TEST_F(AsymTest, RsaContainerPairSignsAndUpdatesTheSizeRecord)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    CSP_RSA_PUBLIC_KEY pub;
    memset(&pub, 0, sizeof pub);
    m_key->ClearApdus();
    ASSERT_EQ(TVN_GenerateRsaKey(h, 1024, 1, &pub), 0);
    EXPECT_EQ(m_key->Apdus()[0], FromHex("80d01c1d00"));
    EXPECT_EQ(pub.bits, 1024u);
    // Generating the signature pair must record its size at index 1 and leave the exchange pair's
    // entry at 0.
    EXPECT_EQ(SizeRecordByte(1), 1);
    EXPECT_EQ(SizeRecordByte(0), 0);
    RsaParts parts = PublicParts(pub, 128);

    ASSERT_TRUE(Select(h, 0x001D));
    Bytes data = FromHex("3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");
    unsigned char sig[256];
    int sigLen = 0;
    ASSERT_EQ(TVN_PrivateRsaSign(h, 1, data.data(), static_cast<int>(data.size()), sig, &sigLen), 0);
    ASSERT_EQ(sigLen, 128);
    // Recovering the signed block with the public key returns the input byte for byte, so the sign
    // call adds PKCS#1 padding but neither hashes nor wraps the data.
    EXPECT_EQ(RsaPkcs1(parts, ERsaOp::VerifyRecover, Bytes(sig, sig + 128)), data);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 1024-bit key can sign at most 128 - 11 =
    // 117 bytes.
    Bytes tooLong(118, 1);
    EXPECT_EQ(TVN_PrivateRsaSign(h, 1, tooLong.data(), 118, sig, &sigLen), -1);

    // Encryption by OpenSSL to the exported key, decryption on the key.
    CSP_RSA_PUBLIC_KEY exported;
    ASSERT_EQ(TVN_ExportPubRsaKey(h, 1, 1, &exported), 0);
    EXPECT_EQ(memcmp(exported.modulus, pub.modulus, 128), 0);
    Bytes secret = FromHex("0fabf4db4fc9e28984e52b5d08b5f9df");
    Bytes cipher = RsaPkcs1(parts, ERsaOp::Encrypt, secret);
    unsigned char out[256];
    int outLen = 0;
    ASSERT_EQ(TVN_PrivateRsaDecrypt(h, 1, cipher.data(), 128, out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), secret);
}

TEST_F(AsymTest, RsaImportAndHostKeys)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    RsaParts parts;
    ASSERT_TRUE(simkey::RsaGenerate(1024, &parts));
    CSP_RSA_PRIVATE_KEY key;
    memset(&key, 0, sizeof key);
    key.bits = 1024;
    // Parts 3 to 7 are the two primes, the coefficient and the two CRT exponents, each half as
    // long as the modulus: 64 bytes for 1024 bits. Values are placed at the start of their arrays.
    memcpy(key.modulus, parts[2].data(), 128);
    memcpy(key.publicExponent, parts[1].data(), 4);
    memcpy(key.prime1, parts[3].data(), 64);
    memcpy(key.prime2, parts[4].data(), 64);
    memcpy(key.coefficient, parts[5].data(), 64);
    memcpy(key.prime1Exponent, parts[6].data(), 64);
    memcpy(key.prime2Exponent, parts[7].data(), 64);
    ASSERT_EQ(TVN_ImportRsaKey(h, key), 0);
    // The import fills the exchange pair, so the size appears at index 0 and the decryption below
    // uses pair 0.
    EXPECT_EQ(SizeRecordByte(0), 1);

    Bytes secret(40, 0x42);
    Bytes cipher = RsaPkcs1(parts, ERsaOp::Encrypt, secret);
    unsigned char out[256];
    int outLen = 0;
    ASSERT_EQ(TVN_PrivateRsaDecrypt(h, 0, cipher.data(), 128, out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), secret);

    // The same key given by the host, for one operation.
    CSP_RSA_PUBLIC_KEY pub;
    memset(&pub, 0, sizeof pub);
    pub.bits = 1024;
    memcpy(pub.modulus, key.modulus, 128);
    memcpy(pub.publicExponent, key.publicExponent, 4);
    Bytes data = FromHex("a1b2c3d4e5f6");
    Bytes sig = RsaPkcs1(parts, ERsaOp::Sign, data);
    EXPECT_EQ(TVN_TempPublicRsaVerify(h, pub, data.data(), 6, sig.data(), 128), 0);
    // The signature is genuine but the data is one byte short, so the comparison has to cover the
    // length as well as the content.
    EXPECT_EQ(TVN_TempPublicRsaVerify(h, pub, data.data(), 5, sig.data(), 128), -1);
    unsigned char enc[256];
    int encLen = 0;
    ASSERT_EQ(TVN_TempPublicRsaEncrypt(h, pub, data.data(), 6, enc, &encLen), 0);
    ASSERT_EQ(encLen, 128);
    EXPECT_EQ(RsaPkcs1(parts, ERsaOp::Decrypt, Bytes(enc, enc + 128)), data);
    unsigned char sw[2];
    // Goes back to the master file first, so that the host's private key lands in file 0002
    // directly beneath it, as the FindPath check confirms, and not in the container.
    ASSERT_GE(TVN_Select_File(h, 0, 0, 0, nullptr, sw), 0);
    ASSERT_EQ(TVN_TempPrivateRsaDecrypt(h, key, cipher.data(), 128, out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), secret);
    EXPECT_GE(m_key->FindPath({0x0002}), 0);

    // Lengths are checked before anything is sent.
    pub.bits = 2048;
    m_key->ClearApdus();
    EXPECT_EQ(TVN_TempPublicRsaVerify(h, pub, data.data(), 6, sig.data(), 128), -1);
    Bytes tooLong(246, 1);
    EXPECT_EQ(TVN_TempPublicRsaEncrypt(h, pub, tooLong.data(), 246, enc, &encLen), -1);
    EXPECT_TRUE(m_key->Apdus().empty());
}

TEST_F(AsymTest, TemporaryRsaPairIsConsistent)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    CSP_RSA_PRIVATE_KEY key;
    memset(&key, 0, sizeof key);
    ASSERT_EQ(TVN_GenerateTempRSA(h, 1024, &key), 0);
    RsaParts parts = {{1, Bytes(key.publicExponent, key.publicExponent + 4)},
                      {2, Bytes(key.modulus, key.modulus + 128)},
                      {3, Bytes(key.prime1, key.prime1 + 64)},
                      {4, Bytes(key.prime2, key.prime2 + 64)},
                      {5, Bytes(key.coefficient, key.coefficient + 64)},
                      {6, Bytes(key.prime1Exponent, key.prime1Exponent + 64)},
                      {7, Bytes(key.prime2Exponent, key.prime2Exponent + 64)}};
    // A message through the public key and back through the CRT components.
    Bytes m = FromHex("0001ffffffff00112233");
    m.resize(128, 0x7E);
    Bytes c = simkey::RsaPublic(parts, m);
    EXPECT_EQ(simkey::RsaPrivate(parts, c, 128), m);
}

TEST_F(AsymTest, Rsa2048PairInTheExchangeFiles)
{
    usb_key_handle* h = OpenContainer();
    ASSERT_NE(h, nullptr);
    CSP_RSA_PUBLIC_KEY pub;
    m_key->ClearApdus();
    ASSERT_EQ(TVN_GenerateRsaKey(h, 2048, 0, &pub), 0);
    EXPECT_EQ(m_key->Apdus()[0], FromHex("80d0551600"));
    EXPECT_EQ(SizeRecordByte(0), 2);
    RsaParts parts = PublicParts(pub, 256);
    Bytes secret(32, 0x11);
    Bytes cipher = RsaPkcs1(parts, ERsaOp::Encrypt, secret);
    unsigned char out[256];
    int outLen = 0;
    ASSERT_EQ(TVN_PrivateRsaDecrypt(h, 0, cipher.data(), 256, out, &outLen), 0);
    EXPECT_EQ(Bytes(out, out + outLen), secret);
    // The decryption above was told its pair, but signing works on the selected file, here the
    // exchange pair's private key 0016.
    ASSERT_TRUE(Select(h, 0x0016));
    unsigned char sig[256];
    int sigLen = 0;
    // The 2 goes with the 2048-bit size, where the 1024-bit test passes 1; it is not a pair
    // number, since this key is in pair 0.
    ASSERT_EQ(TVN_PrivateRsaSign(h, 2, secret.data(), 32, sig, &sigLen), 0);
    EXPECT_EQ(RsaPkcs1(parts, ERsaOp::VerifyRecover, Bytes(sig, sig + 256)), secret);
}

}  // namespace
