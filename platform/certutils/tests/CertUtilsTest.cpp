// Conversions checked against what the openssl tool makes of the same
// certificates; subject names in UTF8String and BMPString form.
#include <CertUtils.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, so its absence shows up later as a failed
// conversion or comparison.
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Wrapped in a void function because ASSERT_EQ returns without a value. A failure ends only this
// function, so the caller still runs its next command, with the failed one recorded.
void Shell(const std::string& cmd)
{
    ASSERT_EQ(0, system((cmd + " 2>/dev/null").c_str())) << cmd;
}

// A test CA and two leaf certificates made by the openssl tool once.
class CertFiles : public ::testing::Test {
protected:
    // Shared by the tests of the suite: set once before the first of them, then only read.
    static std::string s_dir;

    static void SetUpTestSuite()
    {
        // A writable array, since mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/certutils.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        s_dir = tmpl;
        const std::string d = s_dir + "/";
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + d + "ca.key");
        // With -utf8 the tool reads the subject as UTF-8; without it the Chinese characters would
        // be taken byte by byte as Latin-1.
        Shell("openssl req -new -x509 -utf8 -key " + d + "ca.key -sm3 -days 30 -subj '/C=CN/O=Test CA/CN=Root 根' -out " +
            d + "ca.pem");
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + d + "user.key");
        Shell("openssl req -new -utf8 -key " + d + "user.key -sm3 -subj "
            "'/C=CN/ST=北京/L=海淀/O=测试单位/OU=研发/CN=张三/UID=u-42/emailAddress=zs@example.cn' -out " + d + "user.csr");
        // The serial number and the ten days are fixed here because the field test expects exactly
        // 1234AB and 10 * 86400 seconds.
        Shell("openssl x509 -req -in " + d + "user.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -sm3 -set_serial 0x1234AB "
            "-days 10 -out " + d + "user.pem");
        Shell("openssl x509 -in " + d + "user.pem -outform DER -out " + d + "user.der");
        // Leaf first, then CA: the chain test compares its PEM output with this file byte for
        // byte, so the order counts.
        Shell("cat " + d + "user.pem " + d + "ca.pem > " + d + "chain.pem");
        Shell("openssl crl2pkcs7 -nocrl -certfile " + d + "chain.pem -outform DER -out " + d + "chain.p7b");
        Shell("openssl crl2pkcs7 -nocrl -certfile " + d + "chain.pem -out " + d + "chain.p7.pem");
        Shell("openssl x509 -in " + d + "user.pem -pubkey -noout > " + d + "user.pub");
        // The same name as BMPString (the tool's "pkix" string mask).
        std::ofstream(d + "bmp.cnf") << "[req]\nstring_mask=pkix\ndistinguished_name=dn\n[dn]\n";
        Shell("openssl req -new -x509 -config " + d + "bmp.cnf -utf8 -key " + d + "user.key -sm3 -days 5 "
            "-subj '/CN=张三/O=测试单位' -out " + d + "bmp.pem");
    }

    // If no directory was made, s_dir is empty and rm -rf gets no operand, so it removes nothing.
    static void TearDownTestSuite() { system(("rm -rf " + s_dir).c_str()); }

    static std::string File(const char* name) { return ReadAll(s_dir + "/" + name); }
};
std::string CertFiles::s_dir;

// Gives an empty string on failure, which cannot equal a real certificate in the comparisons. The
// bytes are copied before the library's buffer is released; the second argument of FreeCFData is 0
// for DER here and 1 where PEM text is released.
std::string Der(X509* x)
{
    unsigned char* der = nullptr;
    int len = 0;
    if (X509ToDer(x, &der, &len) != 0) return std::string();
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    FreeCFData(der, 0, len);
    return s;
}

// Each accepted input is turned back into DER and compared with the tool's DER file, so a
// certificate that parses but differs also fails. The strict converters must refuse the other's
// format, while CertToX509 takes DER, PEM and bare base64.
TEST_F(CertFiles, EveryInputFormGivesTheSameCertificate)
{
    const std::string der = File("user.der");
    const std::string pem = File("user.pem");
    // Drops the BEGIN line, and the next step drops everything from the END line on. What is left
    // is the base64 body with its line breaks still inside.
    std::string b64 = pem.substr(pem.find('\n') + 1);
    b64 = b64.substr(0, b64.find("-----END"));
    struct Case {
        const char* name;
        // A function pointer lets one loop run both converters over the same kinds of input.
        X509* (*conv)(const void*, int);
        std::string input;
        bool ok;
    } cases[] = {
        {"der via CertToX509", CertToX509, der, true},
        {"pem via CertToX509", CertToX509, pem, true},
        {"bare base64 via CertToX509", CertToX509, b64, true},
        {"der via DerToX509", DerToX509, der, true},
        {"pem via DerToX509", DerToX509, pem, false},
        {"truncated der", CertToX509, der.substr(0, der.size() / 2), false},
        {"garbage", CertToX509, std::string("not a certificate at all"), false},
    };
    for (const auto& c : cases) {
        X509* x = c.conv(c.input.data(), static_cast<int>(c.input.size()));
        EXPECT_EQ(c.ok, x != nullptr) << c.name;
        if (x) {
            EXPECT_EQ(der, Der(x)) << c.name;
        }
        // X509_free ignores null, so the refused inputs need no branch of their own.
        X509_free(x);
    }
    X509* x = PemToX509(pem.data(), static_cast<int>(pem.size()));
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(der, Der(x));
    X509_free(x);
    EXPECT_EQ(nullptr, PemToX509(der.data(), static_cast<int>(der.size())));
    // A null pointer with a positive length and a good pointer with length zero must both be
    // refused.
    EXPECT_EQ(nullptr, CertToX509(nullptr, 10));
    EXPECT_EQ(nullptr, CertToX509(der.data(), 0));
}

TEST_F(CertFiles, PemTextMatchesTheTool)
{
    const std::string der = File("user.der");
    char* pem = nullptr;
    int len = 0;
    // The length returned leaves out the terminator: the text is compared over len bytes, and the
    // zero byte is then expected at pem[len].
    ASSERT_EQ(0, CertToPEM(der.data(), static_cast<int>(der.size()), &pem, &len));
    EXPECT_EQ(File("user.pem"), std::string(pem, static_cast<size_t>(len)));
    EXPECT_EQ('\0', pem[len]);
    FreeCFData(pem, 1, len);
    // A failed conversion must set the output pointer to null, so that a caller cannot mistake an
    // earlier value for a result.
    EXPECT_NE(0, CertToPEM("junk", 4, &pem, &len));
    EXPECT_EQ(nullptr, pem);
    EXPECT_NE(0, X509ToPEM(nullptr, &pem, &len));
}

// The same two certificates are read from a PEM bundle and from PKCS#7 in DER and PEM, and must
// come out in the same order. A private key in PEM form holds no certificate and counts as 0.
TEST_F(CertFiles, ChainsFromBundlesAndPkcs7)
{
    const std::string chain = File("chain.pem");
    struct Case {
        const char* file;
        int count;
    } cases[] = {{"chain.pem", 2}, {"chain.p7b", 2}, {"chain.p7.pem", 2}, {"user.der", 1}, {"user.key", 0}};
    for (const auto& c : cases) {
        const std::string in = File(c.file);
        STACK_OF(X509)* certs = CertToChain(in.data(), static_cast<int>(in.size()));
        // A null stack and an empty one both count as zero here.
        EXPECT_EQ(c.count, certs ? sk_X509_num(certs) : 0) << c.file;
        // Only the two-certificate inputs have chain.pem as their reference text.
        if (certs && c.count == 2) {
            char* pem = nullptr;
            int len = 0;
            ASSERT_EQ(0, XChainToPEM(certs, &pem, &len));
            EXPECT_EQ(chain, std::string(pem, static_cast<size_t>(len))) << c.file;
            FreeCFData(pem, 1, len);
        }
        // Frees the certificates along with the stack, and accepts null.
        sk_X509_pop_free(certs, X509_free);
    }
}

TEST_F(CertFiles, PublicKeyMatchesTheToolsKey)
{
    const std::string der = File("user.der");
    EVP_PKEY* key = GetCertEvpPubKey(der.data(), static_cast<int>(der.size()));
    ASSERT_NE(nullptr, key);
    const std::string pub = File("user.pub");
    // The memory BIO reads straight from pub without copying, so pub must outlive it.
    BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
    EVP_PKEY* ref = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, ref);
    // Compared with 1 and not just tested for truth, because EVP_PKEY_eq can also return negative
    // values.
    EXPECT_EQ(1, EVP_PKEY_eq(key, ref));

    unsigned char raw[128];
    // Goes in as the room in raw and comes back as the bytes written: 128 in, 64 out.
    int len = sizeof(raw);
    ASSERT_EQ(0, PubKeyToBin(key, raw, &len));
    ASSERT_EQ(64, len);
    // An uncompressed point is one marker byte, then 32 bytes of X and 32 of Y, 65 in all.
    // PubKeyToBin gives only the 64 coordinate bytes, so the comparison starts at point + 1.
    unsigned char point[65];
    size_t n = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(ref, "encoded-pub-key", point, sizeof(point), &n));
    EXPECT_EQ(0, memcmp(point + 1, raw, 64));
    len = 63;
    EXPECT_NE(0, PubKeyToBin(key, raw, &len));  // no room
    EVP_PKEY_free(ref);
    EVP_PKEY_free(key);
    EXPECT_EQ(nullptr, GetCertEvpPubKey("junk", 4));
}

// GBK bytes of the names used above.
const char kZhangSanGbk[] = "\xD5\xC5\xC8\xFD";
// Two bytes for each of the four characters, 8 in all, where UTF-8 takes 12.
const char kUnitGbk[] = "\xB2\xE2\xCA\xD4\xB5\xA5\xCE\xBB";

TEST_F(CertFiles, FieldsComeInTheLocalCodePage)
{
    const std::string pem = File("user.pem");
    SCertInfoV3 info;
    // Pins the record's layout size; a field added or resized changes it and stops the test here.
    ASSERT_EQ(2280u, sizeof(info));
    ASSERT_EQ(0, GetCertInfo(pem.data(), static_cast<int>(pem.size()), &info, sizeof(info), CA_KIND_TVN_MSCK));
    EXPECT_STREQ(kZhangSanGbk, info.szUserName);
    EXPECT_STREQ(kZhangSanGbk, info.szDisName);
    EXPECT_STREQ(kUnitGbk, info.szOrg);
    EXPECT_STREQ("u-42", info.szUserID);
    EXPECT_STREQ("zs@example.cn", info.szEMail);
    // This field is expected to carry the subject's C value, not its ST value, which is 北京.
    EXPECT_STREQ("CN", info.szState);
    EXPECT_STREQ("1234AB", info.szCertSerial);
    EXPECT_EQ(1, info.nVersion);  // the tool signs a request without extensions as version 1
    EXPECT_EQ(256, info.nBits);
    EXPECT_EQ(10 * 86400, info.endTime - info.beginTime);
    // Converted back to UTF-8 so the result can be compared with the literals in this source.
    char utf8[256];
    ASSERT_EQ(0, StrToUTF8(info.szIssuerDisName, utf8, sizeof(utf8)));
    EXPECT_STREQ("Root 根", utf8);
    ASSERT_EQ(0, StrToUTF8(info.szDNStringAll, utf8, sizeof(utf8)));
    // Searches for a part of the string, as the other name parts stand around it.
    EXPECT_NE(nullptr, strstr(utf8, "O=测试单位, OU=研发, CN=张三")) << utf8;
    EXPECT_NE(0, GetCertInfo(pem.data(), static_cast<int>(pem.size()), &info, 100, 2));  // record too small

    // The same names in BMPString form read the same.
    const std::string bmp = File("bmp.pem");
    ASSERT_EQ(0, GetCertInfo(bmp.data(), static_cast<int>(bmp.size()), &info, sizeof(info), 2));
    EXPECT_STREQ(kZhangSanGbk, info.szUserName);
    EXPECT_STREQ(kUnitGbk, info.szOrg);
}

TEST_F(CertFiles, DistinguishedNameParts)
{
    const std::string der = File("user.der");
    const int len = static_cast<int>(der.size());
    char out[256];
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"CN", kZhangSanGbk}, {"O", kUnitGbk}, {"emailAddress", "zs@example.cn"},
                 {"2.5.4.6", "CN"},    {"title", ""},      {"nonsense-key", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(strlen(c.value)), GetCertDNInfo(der.data(), len, c.key, out, sizeof(out))) << c.key;
        EXPECT_STREQ(c.value, out) << c.key;
    }
    int count = 0;
    // The first call, without an array, only reports how many entries are needed; the second fills
    // an array of that size.
    ASSERT_EQ(8, GetCertAllDNInfo(der.data(), len, nullptr, &count));
    ASSERT_EQ(8, count);
    std::vector<SDNInfo> parts(static_cast<size_t>(count));
    ASSERT_EQ(8, GetCertAllDNInfo(der.data(), len, parts.data(), &count));
    EXPECT_STREQ("C", parts[0].szDNkey);
    EXPECT_STREQ("CN", parts[0].szDNvalue);
    // Entries keep the order of the subject: C, ST, L, O, OU, CN, UID, emailAddress, which puts CN
    // at index 5.
    EXPECT_STREQ("CN", parts[5].szDNkey);
    EXPECT_STREQ(kZhangSanGbk, parts[5].szDNvalue);
    EXPECT_EQ(0, GetCertAllDNInfo("junk", 4, nullptr, &count));

    char issuer[256];
    ASSERT_EQ(0, GetCertIssueInfo(der.data(), len, issuer, sizeof(issuer)));
    ASSERT_EQ(0, StrToUTF8(issuer, out, sizeof(out)));
    EXPECT_STREQ("Root 根", out);
    // Room for 5 leaves four characters and the terminator, so "Root" remains. The call still
    // returns 0, unlike the charset conversions, which report a cut text as non-zero.
    ASSERT_EQ(0, GetCertIssueInfo(der.data(), len, issuer, 5));  // cut, still ended
    EXPECT_EQ(4u, strlen(issuer));
}

TEST(CertCharset, ConversionTable)
{
    struct Case {
        bool toUtf8;
        const char* in;
        // Bytes of output, terminator included. With 4, the first character takes three bytes in
        // UTF-8 and the terminator one; the second would need 7, so the text is cut between
        // characters, not inside one.
        int room;
        int rc;  // 0 whole text, non-zero otherwise
        const char* out;
    } cases[] = {
        {true, kZhangSanGbk, 64, 0, "张三"},
        {false, "张三", 64, 0, kZhangSanGbk},
        {true, "plain ascii", 64, 0, "plain ascii"},
        {false, "", 4, 0, ""},
        {true, kZhangSanGbk, 4, 1, "张"},            // room for one character only
        {false, "\xE5\xBC", 64, 1, ""},              // cut UTF-8 sequence
        {false, "\xF0\x9F\x98\x80", 64, 1, ""},      // no GBK form
    };
    for (const auto& c : cases) {
        char out[64];
        // The filler shows whether the call wrote a terminator: an empty result is only seen as
        // empty if a zero byte replaced the first x.
        memset(out, 'x', sizeof(out));
        int rc = c.toUtf8 ? StrToUTF8(c.in, out, c.room) : UTF8toStr(c.in, out, c.room);
        // Only zero against non-zero is compared; the 1 in the table stands for any failure code.
        EXPECT_EQ(c.rc == 0, rc == 0) << c.in;
        EXPECT_STREQ(c.out, out) << c.in;
    }
    char out[8];
    EXPECT_NE(0, StrToUTF8(nullptr, out, sizeof(out)));
    EXPECT_NE(0, UTF8toStr("x", nullptr, 8));
    EXPECT_NE(0, UTF8toStr("x", out, 0));
}

}  // namespace
