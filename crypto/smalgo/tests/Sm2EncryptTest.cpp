/*
 * Checks SM2 encryption, decryption and key derivation on the standard curve. Keys makes a fresh
 * pair and wraps the C calls; the blobs it handles hold the point C1 (64 bytes), the check value
 * C3 (32), a little-endian length (4) and then the encrypted message C2. Contents are recomputed
 * with OpenSSL's point multiplication and SM3, and ciphertexts are exchanged with OpenSSL in both
 * directions. Refusals are judged by the return value, the untouched output buffer and the exact
 * text printed to stdout.
 */
#include "Sm2Fixture.h"

#include <gtest/gtest.h>

using namespace sm2fixture;
using namespace testbytes;

namespace {

// The members are open so that tests can damage pub or replace the private key. The group is ready
// before the constructor body draws the pair, because members are constructed first.
struct Keys {
    StandardCurve c;
    SM13_ECC_PUBLIC_KEY pub;
    SM13_ECC_PRIVATE_KEY pri;
    Keys() { SM2_ECC_GenerateKeyPair(&c.group, &pub, &pri); }

    Bytes Encrypt(const Bytes& msg) const
    {
        // The buffer starts as zeros, so an encryption that writes nothing leaves a recognisable
        // all-zero blob.
        Bytes blob(100 + msg.size());
        SM2_ECES_Encryption(&c.group, msg.data(), (int)msg.size(), &pub, Blob(blob));
        return blob;
    }

    // The same through the key's precomputed table.
    Bytes EncryptWithTable(const Bytes& msg) const
    {
        Bytes blob(100 + msg.size());
        // The table belongs to this call and is freed once the blob is written. A key off the
        // curve gets no table, and the two calls below are then made without one.
        SM2_KEY_TABLE* table = SM2_KEY_TABLE_New(&pub);
        SM2_ECES_Encryption_Table(table, msg.data(), (int)msg.size(), Blob(blob));
        SM2_KEY_TABLE_Free(table);
        return blob;
    }

    // Result, message and what decryption printed.
    int Decrypt(const Bytes& blob, Bytes& msg, std::string& printed) const
    {
        // The caller must size msg for the plaintext beforehand, as decryption writes straight
        // into its storage.
        testing::internal::CaptureStdout();
        int r = SM2_ECES_Decryption(&c.group, Blob(blob), &pri, msg.data());
        // Text still in stdio's buffer has to reach the captured stream before the capture ends.
        fflush(stdout);
        printed = testing::internal::GetCapturedStdout();
        return r;
    }

    // Only a view: the vector keeps ownership, must outlive the pointer and must hold at least the
    // 100 header bytes. Encrypt passes its own non-const buffer, so writing through the cast is
    // allowed there.
    static SM13_ECC_CIPHER_BLOB* Blob(const Bytes& b)
    {
        return reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(const_cast<unsigned char*>(b.data()));
    }
};

Bytes Sm3Of(const Bytes& a, const Bytes& b = Bytes(), const Bytes& c = Bytes())
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    return osslref::Sm3(all);
}

}  // namespace

TEST(Sm2Encrypt, RoundTripsForAssortedLengths)
{
    Keys k;
    std::mt19937 rng(31);
    // 31, 32 and 33 straddle one 32-byte block of key stream; 1000 bytes need 32 blocks.
    for (size_t len : {1, 31, 32, 33, 1000}) {
        Bytes msg = Random(rng, len), out(len);
        Bytes blob = k.Encrypt(msg);
        std::string printed;
        EXPECT_EQ(k.Decrypt(blob, out, printed), 1) << len;
        EXPECT_EQ(out, msg);
        EXPECT_EQ(printed, "");
    }
}

// Layout and content checked with OpenSSL's point multiplication and SM3.
TEST(Sm2Encrypt, BlobLayoutAndCheckValue)
{
    Keys k;
    Bytes msg(16, 0x61);
    Bytes blob = k.Encrypt(msg);
    ASSERT_EQ(blob.size(), 116u);
    EXPECT_EQ(Bytes(blob.begin() + 96, blob.begin() + 100), Bytes({16, 0, 0, 0}));
    SM13_ECC_PUBLIC_KEY c1;
    memcpy(c1.Qx, blob.data(), 32);
    memcpy(c1.Qy, blob.data() + 32, 32);
    EXPECT_EQ(SM2_POINT_is_on_curve(&k.c.param, &c1), 1);
    // The receiver's side of the exchange: private key times C1 gives the shared point (x2, y2),
    // from which both the check value and the key stream follow.
    Bytes shared = OpenSslMul(NID_sm2, k.pri.Ka, c1.Qx, c1.Qy);
    Bytes x2(shared.begin(), shared.begin() + 32), y2(shared.begin() + 32, shared.end());
    EXPECT_EQ(Bytes(blob.begin() + 64, blob.begin() + 96), Sm3Of(x2, msg, y2));
    // Counter 1 alone is enough here, since its 32 bytes cover the 16 of the message.
    Bytes t = Sm3Of(shared, {0, 0, 0, 1});
    for (int i = 0; i < 16; ++i) EXPECT_EQ(blob[100 + i], msg[i] ^ t[i]);
}

TEST(Sm2Encrypt, KeyDerivationFollowsTheCounterConstruction)
{
    std::mt19937 rng(37);
    Bytes z = Random(rng, 64);
    // Three blocks with counters 1 to 3 make 96 bytes, the longest length tried; shorter outputs
    // must be prefixes, as with 70 = 32 + 32 + 6.
    Bytes expected = Sm3Of(z, {0, 0, 0, 1});
    Bytes second = Sm3Of(z, {0, 0, 0, 2}), third = Sm3Of(z, {0, 0, 0, 3});
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    for (int klen : {1, 32, 33, 64, 70, 96}) {
        // The extra byte is a guard: it must keep 0xcc, or the derivation wrote past klen.
        Bytes out(klen + 1, 0xcc);
        SM2_KDF_ALGRITRHM(z.data(), (int)z.size(), klen, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + klen), Bytes(expected.begin(), expected.begin() + klen)) << klen;
        EXPECT_EQ(out[klen], 0xcc) << klen;
    }
    Bytes untouched(4, 0xcc);
    SM2_KDF_ALGRITRHM(z.data(), (int)z.size(), 0, untouched.data());
    EXPECT_EQ(untouched, Bytes(4, 0xcc));
}

TEST(Sm2Encrypt, DamagedCiphertextsAreRefusedAndLeaveTheOutputAlone)
{
    Keys k;
    Bytes msg = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
    Bytes good = k.Encrypt(msg);
    auto flip = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x04;
        return b;
    };
    Bytes swapped = good;
    std::swap(swapped[64], swapped[65]);
    // Byte 40 lies in the y half of C1. This case must print nothing, which tells a refused point
    // from a failed comparison of check values.
    Bytes offCurve = flip(40);
    struct Case {
        const char* what;
        Bytes blob;
        std::string printed;
    } cases[] = {
        {"C2 changed", flip(103), "char_equal!=0\n"},
        {"C3 changed", flip(80), "char_equal!=0\n"},
        {"C3 bytes swapped", swapped, "char_equal!=0\n"},
        {"C1 off the curve", offCurve, ""},
    };
    for (const auto& c : cases) {
        // The fill pattern shows whether a refused decryption wrote any plaintext.
        Bytes out(msg.size(), 0x5a);
        std::string printed;
        EXPECT_EQ(k.Decrypt(c.blob, out, printed), 0) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
        EXPECT_EQ(out, Bytes(msg.size(), 0x5a)) << c.what;
    }
}

TEST(Sm2Encrypt, EmptyMessageGivesAHeaderOnlyBlobThatDoesNotDecrypt)
{
    Keys k;
    Bytes blob = k.Encrypt(Bytes());
    ASSERT_EQ(blob.size(), 100u);
    EXPECT_EQ(Bytes(blob.begin() + 96, blob.end()), Bytes(4, 0));
    // One byte long so that data() points at real storage, although no plaintext is expected.
    Bytes out(1);
    std::string printed;
    EXPECT_EQ(k.Decrypt(blob, out, printed), 0);
    // SM2 refuses a key stream that is all zeros, and an empty one counts as such here.
    EXPECT_EQ(printed, "sum_t==0\n");
}

TEST(Sm2Encrypt, PublicKeyOffTheCurveNeverLeaksTheMessage)
{
    Keys k;
    k.pub.Qx[3] ^= 0x20;
    Bytes msg(20, 0x77);
    // such a key has no table either: encrypting with none leaks nothing
    for (const Bytes& blob : {k.Encrypt(msg), k.EncryptWithTable(msg)}) {
        // Neither the message bytes, 0x77, nor a point C1 may appear in the blob.
        EXPECT_EQ(Bytes(blob.begin() + 100, blob.end()), Bytes(20, 0));
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 64), Bytes(64, 0));
    }
}

TEST(Sm2Encrypt, CiphertextsCrossWithOpenSslBothWays)
{
    Keys k;
    // Built from the same private key, so each side can open what the other encrypts. The
    // conversions are needed because OpenSSL's SM2 ciphertexts are DER structures, not flat blobs.
    osslref::CSm2Key theirs(k.pri);
    std::mt19937 rng(41);
    for (size_t len : {1, 16, 32, 45, 500}) {
        Bytes msg = Random(rng, len), back;
        EXPECT_TRUE(theirs.Decrypt(osslref::BlobToDer(k.Encrypt(msg)), back)) << len;
        EXPECT_EQ(back, msg);
        // Cleared so that the second decryption cannot pass on the first one's result.
        back.clear();
        EXPECT_TRUE(theirs.Decrypt(osslref::BlobToDer(k.EncryptWithTable(msg)), back)) << len << " with the table";
        EXPECT_EQ(back, msg);

        Bytes blob = osslref::DerToBlob(theirs.Encrypt(msg)), out(len);
        std::string printed;
        EXPECT_EQ(k.Decrypt(blob, out, printed), 1) << len;
        EXPECT_EQ(out, msg);
    }
}

// GM/T 0003.5 example on the recommended curve, laid out as C1 || C3 || L || C2.
TEST(Sm2Encrypt, StandardSampleCiphertextDecrypts)
{
    Keys k;
    // The public key drawn by the constructor no longer matches after this, which does no harm as
    // only decryption is used.
    memcpy(k.pri.Ka, Hex("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8").data(), 32);
    Bytes c2 = Hex("21886ca989ca9c7d58087307ca93092d651efa");
    Bytes blob = Hex("04ebfc718e8d1798620432268e77feb6415e2ede0e073c0f4f640ecd2e149a73"
                     "e858f9d81e5430a57b36daab8f950a3c64e6ee6a63094d99283aff767e124df0"
                     "59983c18f809e262923c53aec295d30383b54e39d609d160afcb1908d0bd8766");
    // The length field is little-endian; 19 fits its first byte, so the other three are zero.
    blob.insert(blob.end(), {(unsigned char)c2.size(), 0, 0, 0});
    blob.insert(blob.end(), c2.begin(), c2.end());
    Bytes out(c2.size());
    std::string printed;
    EXPECT_EQ(k.Decrypt(blob, out, printed), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), "encryption standard");
}
