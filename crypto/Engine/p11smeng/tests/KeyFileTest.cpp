// The engine's SM2 key-pair file under the installation root, and the
// conversion of keys to raw coordinates.
#include <TVNVarnoltRefEay.h>

#include <qg_testing/Sandbox.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(P11KeyFile, PairRoundTripsInATrustedFile)
{
    // Comes before the shell commands because these create and delete files under the installation
    // root.
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/hsm/etc && rm -f /opt/velmar/hsm/etc/.e2.tvn*"));
    EXPECT_EQ("/opt/velmar/hsm/etc/.e2.tvn", Sm2KeyFilePath());
    unsigned char pri[32], pub[64], readPri[32], readPub[64];
    // Two different fill values make swapped or overlapping halves visible.
    memset(pri, 0x11, sizeof(pri));
    memset(pub, 0x22, sizeof(pub));
    EXPECT_EQ(-1, ReadPriKey(readPri));
    EXPECT_EQ(-1, WritePubKey(pub));  // nothing to append to
    ASSERT_EQ(1, WritePriKey(pri));
    EXPECT_EQ(1, ReadPriKey(readPri));
    // The file now holds the private half alone, which gives -2; the -1 above was for no file at
    // all.
    EXPECT_EQ(-2, ReadPubKey(readPub));
    ASSERT_EQ(1, WritePubKey(pub));
    ASSERT_EQ(1, ReadPubKey(readPub));
    EXPECT_EQ(0, memcmp(pub, readPub, sizeof(pub)));
    EXPECT_EQ(0, memcmp(pri, readPri, sizeof(pri)));
    struct stat st;
    ASSERT_EQ(0, stat(Sm2KeyFilePath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // 32 bytes of private key followed by 64 of public key, with nothing else in the file.
    EXPECT_EQ(96, st.st_size);
    EXPECT_EQ(-2, WriteKeyPair(nullptr, pub));
    EXPECT_EQ(-3, WriteKeyPair(pri, nullptr));
}

TEST(P11KeyFile, UntrustedFilesAreRefused)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    ASSERT_EQ(0, system("mkdir -p /opt/velmar/hsm/etc && rm -f /opt/velmar/hsm/etc/.e2.tvn*"));
    unsigned char pri[32], pub[64];
    memset(pri, 0x33, sizeof(pri));
    memset(pub, 0x44, sizeof(pub));
    ASSERT_EQ(1, WriteKeyPair(pri, pub));
    const std::string path = Sm2KeyFilePath();
    // Each row spoils one property of a file that was readable before. The contents stay valid, so
    // the -1 can come from that property alone.
    struct Case {
        const char* what;
        const char* shell;
    } cases[] = {
        {"writable by others", "chmod 0666 /opt/velmar/hsm/etc/.e2.tvn"},
        {"not owned by root", "chown 1:1 /opt/velmar/hsm/etc/.e2.tvn"},
        {"symlink", "mv /opt/velmar/hsm/etc/.e2.tvn /opt/velmar/hsm/etc/real && "
                    "ln -s /opt/velmar/hsm/etc/real /opt/velmar/hsm/etc/.e2.tvn"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(1, WriteKeyPair(pri, pub)) << c.what;
        ASSERT_EQ(0, system(c.shell)) << c.what;
        unsigned char out[64];
        EXPECT_EQ(-1, ReadPriKey(out)) << c.what;
        EXPECT_EQ(-1, ReadPubKey(out)) << c.what;
        // A rewrite replaces whatever stands there, a symlink included.
        ASSERT_EQ(1, WriteKeyPair(pri, pub)) << c.what;
        EXPECT_EQ(1, ReadPubKey(out)) << c.what;
        struct stat st;
        // lstat looks at the name itself. stat would follow a symlink and report the regular file
        // behind it.
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    }
    // The symlink row moved the key file to this name, and the rewrite does not remove it.
    system("rm -f /opt/velmar/hsm/etc/real");
}

TEST(P11KeyConversion, RawCoordinatesOfSm2KeysOnly)
{
    EVP_PKEY* sm2 = EVP_EC_gen("SM2");
    EVP_PKEY* p256 = EVP_EC_gen("P-256");
    ASSERT_NE(nullptr, sm2);
    unsigned char xy[64];
    unsigned int len = 0;
    ASSERT_EQ(1, PubKey_eay2ref(sm2, xy, &len));
    EXPECT_EQ(64u, len);
    unsigned char point[65];
    size_t plen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(sm2, "encoded-pub-key", point, sizeof(point), &plen));
    ASSERT_EQ(65u, plen);
    // The encoded point starts with one format byte, so the coordinates begin at offset 1: 65
    // bytes hold 1 + 32 + 32.
    EXPECT_EQ(0, memcmp(point + 1, xy, 64));
    // P-256 coordinates are 32 bytes each as well, so size cannot tell the keys apart; the curve
    // has to be checked.
    EXPECT_EQ(-13, DGST_PKey_eay2ref(p256, xy, &len));
    EXPECT_EQ(-1, DGST_PKey_eay2ref(nullptr, xy, &len));
    EVP_PKEY_free(sm2);
    EVP_PKEY_free(p256);
}

}  // namespace
