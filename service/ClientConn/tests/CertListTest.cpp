// Trusted-certificate list and handshake error table, without a gateway.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "CertFields.h"
#include "ChannelTestKit.h"
#include "TempTrustedSvrCertList.h"
#include "TrustedCertList.h"
#include "TvnTlsClient.h"

namespace {

// A self-signed certificate for subject CN=cn valid from notBefore (seconds
// from now) for a day, on a new P-256 key.
std::string MakeCert(const char* cn, long notBefore)
{
    // Each call makes a new key, so two certificates for the same cn still differ in their key.
    // The trust tests below depend on that.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Both dates are offsets from the current time. With notBefore 3600 the certificate starts in
    // an hour and ends 86400 seconds, one day, after that.
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notBefore + 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    // The issuer is copied from the subject, so the CN entry has to be added first.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    // The signature covers the fields set above, so signing comes last. A field changed afterwards
    // would no longer match it.
    X509_sign(x, key, EVP_sha256());
    std::string pem = X509PemText(x);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

// The fields read the same from every encoding of one certificate (PEM,
// DER, bare base64); what is no certificate gives none.
TEST(CertFieldsTest, SameFieldsFromEveryEncoding)
{
    const std::string pem = MakeCert("gw.example", 0);
    SCertFields want;
    ASSERT_TRUE(GetCertFields(pem.data(), (int)pem.size(), want));
    // The pem field has to equal the text that X509PemText wrote in MakeCert, byte for byte.
    EXPECT_EQ(pem, want.pem);
    EXPECT_EQ(40u, want.dnCode.size());
    EXPECT_EQ(64u, want.keyPin.size());
    EXPECT_EQ("/CN=gw.example", want.subject);
    EXPECT_EQ(want.subject, want.issuer);

    X509* x = CertToX509(pem.data(), (int)pem.size());
    ASSERT_NE(nullptr, x);
    // A null pointer makes i2d_X509 allocate the output buffer itself, which is why it is released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    int derLen = i2d_X509(x, &der);
    ASSERT_GT(derLen, 0);
    const std::string derText((const char*)der, derLen);
    OPENSSL_free(der);
    X509_free(x);
    // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a zero
    // byte. For 400 bytes that is 4 * 134 + 1 = 537. The resize to the returned 536 drops the zero
    // again.
    std::string b64(4 * ((derText.size() + 2) / 3) + 1, '\0');
    b64.resize(EVP_EncodeBlock((unsigned char*)&b64[0], (const unsigned char*)derText.data(), (int)derText.size()));

    struct Row {
        const char* name;
        std::string bytes;
        bool ok;
    } rows[] = {
        {"PEM", pem, true},
        {"PEM after blank lines", "\n\n" + pem, true},
        {"DER", derText, true},
        {"base64", b64, true},
        {"cut DER", derText.substr(0, derText.size() / 2), false},
        {"text", "not a certificate", false},
    };
    for (const Row& r : rows) {
        SCertFields got;
        EXPECT_EQ(r.ok, GetCertFields(r.bytes.data(), (int)r.bytes.size(), got)) << r.name;
        // For refused input only the return value is checked, not what is left in got.
        if (!r.ok) continue;
        EXPECT_EQ(want.subject, got.subject) << r.name;
        EXPECT_EQ(want.dnCode, got.dnCode) << r.name;
        EXPECT_EQ(want.keyPin, got.keyPin) << r.name;
        EXPECT_EQ(want.notAfter, got.notAfter) << r.name;
        // The pem field is normalized: DER, bare base64 and PEM after blank lines all give the
        // same PEM text.
        EXPECT_EQ(want.pem, got.pem) << r.name;
    }
    SCertFields none;
    EXPECT_FALSE(GetCertFields(nullptr, 10, none));
    EXPECT_EQ("", X509PemText(nullptr));
}

// The steps build on each other and on one shared list object: entries added here are saved to the
// file named in the first Reload, and the later Reload reads them back.
TEST(TrustedCertListTest, EntriesByDnCodeAndDates)
{
    MakeInstallFolders();
    CTrustedCertList* list = CTrustedCertList::Instance();
    ASSERT_NE(list, nullptr);
    // The load has to fail at this point, before anything is added. The same path loads with 0
    // further down, once the adds have written it.
    ASSERT_EQ(list->Reload("/opt/velmar/etc/list-test.data"), -1);
    std::string a = MakeCert("gw.example", 0), b = MakeCert("gw.example", 3600), other = MakeCert("x.example", 0);
    SCertFields fa, fb;
    ASSERT_TRUE(GetCertFields(a.data(), (int)a.size(), fa));
    ASSERT_TRUE(GetCertFields(b.data(), (int)b.size(), fb));
    // The DN code follows from the subject name, not from the key or the dates, so a and b share
    // one and can both be listed under it.
    ASSERT_EQ(fa.dnCode, fb.dnCode);
    ASSERT_EQ(list->AddTrustedCert(a.data(), (int)a.size(), CA_KIND_TVN_MSCK), 0);
    ASSERT_EQ(list->AddTrustedCert(b.data(), (int)b.size(), CA_KIND_TVN_MSCK), 0);
    EXPECT_EQ(list->GetSize(), 2);
    EXPECT_EQ(list->IsExist(fa.dnCode.c_str()), 1);
    EXPECT_EQ(list->IsExist(fa.dnCode.c_str(), (long)fb.notBefore, (long)fb.notAfter), 1);
    // Only the end date differs from the call before, and that is enough for no match.
    EXPECT_EQ(list->IsExist(fa.dnCode.c_str(), (long)fb.notBefore, (long)fb.notBefore), 0);
    // Same DN code, other key: not trusted.
    EXPECT_EQ(list->IsExistCert(other.data(), (int)other.size(), CA_KIND_TVN_MSCK), 0);
    // A third key under a listed name shows that a matching DN code alone does not make a
    // certificate trusted.
    std::string sameNameOtherKey = MakeCert("gw.example", 0);
    EXPECT_EQ(list->IsExistCert(sameNameOtherKey.data(), (int)sameNameOtherKey.size(), CA_KIND_TVN_MSCK), 0);
    EXPECT_EQ(list->IsExistCert(b.data(), (int)b.size(), CA_KIND_TVN_MSCK), 1);

    SCertItem* item = new SCertItem();
    // FindByDNCode returns 0 for a miss as well as for a hit. A caller can tell them apart only by
    // whether the item was filled, hence the marker text.
    strcpy(item->szDNCode, "untouched");
    EXPECT_EQ(list->FindByDNCode("absent", *item), 0);
    EXPECT_STREQ(item->szDNCode, "untouched");
    ASSERT_EQ(list->FindByDNCode(fa.dnCode.c_str(), *item), 0);
    EXPECT_EQ(std::string(item->szBeginTime), FormatLocalTime(fa.notBefore));  // the first entry
    // One call removes one entry, the first with this DN code. The next search therefore finds b,
    // with its later begin time.
    EXPECT_EQ(list->DeleteByDNCode(fa.dnCode.c_str()), 0);
    ASSERT_EQ(list->FindByDNCode(fa.dnCode.c_str(), *item), 0);
    EXPECT_EQ(std::string(item->szBeginTime), FormatLocalTime(fb.notBefore));
    EXPECT_EQ(list->DeleteByDNCode("absent"), -1);
    delete item;

    // The file keeps both entries; other roots load nothing.
    ASSERT_EQ(list->Reload("/opt/velmar/etc/list-test.data"), 0);
    EXPECT_EQ(list->GetSize(), 2);
    const char wrongRoot[] = "<?xml version=\"1.0\"?><Other><Cert>AA==</Cert></Other>";
    // The list is emptied first so that the size of 0 below proves that neither failed load added
    // an entry.
    list->Clear();
    EXPECT_EQ(list->InitList(wrongRoot, (int)strlen(wrongRoot)), -4);
    EXPECT_EQ(list->InitList("<unclosed", 9), -2);
    EXPECT_EQ(list->GetSize(), 0);

    // Temporarily trusted: the first text under a DN code stays, other keys do not count.
    CTempTrustedSvrCertList* temp = CTempTrustedSvrCertList::Instance();
    // The temporary list is a shared object too, so it is cleared before use and again at the end.
    temp->ClearCert();
    ASSERT_EQ(temp->AddCert(a.c_str(), (int)a.size()), 0);
    // Adding b reports success although a already holds this DN code and b is not kept.
    ASSERT_EQ(temp->AddCert(b.c_str(), (int)b.size()), 0);
    EXPECT_TRUE(temp->IsExistCert(a.c_str(), (int)a.size()));
    EXPECT_FALSE(temp->IsExistCert(b.c_str(), (int)b.size()));
    temp->ClearCert();
}

// Each row pairs an error number with the expected service code. Several numbers may share one
// code, as 9, 10, 13, 14 and 1045 all give -404, while the negative numbers listed come back
// unchanged.
TEST(HandshakeErrorTest, ErrorNumbersMapToServiceCodes)
{
    const int cases[][2] = {{2, -403},    {9, -404},    {10, -404},   {13, -404},   {14, -404},   {19, -406},
                            // The gateway's chain ends at no trusted root: its certificate fails,
                            // not the user's (the gateway's unknown-CA alert, 1048, is the user's).
                            {20, -406},   {24, -406},   {43, -405},   {229, -411},  {230, -410},  {753, -402},
                            {1042, -420}, {1044, -408}, {1045, -404}, {1046, -409}, {1048, -407}, {-412, -412},
                            {-413, -413}, {-415, -415}, {-421, -421}, {0, -414},    {1040, -414},
                            // Resets, storms and an early close keep their own codes.
                            {-418, -418}, {-422, -422}, {-423, -423}, {SSL_R_UNEXPECTED_EOF_WHILE_READING, -415},
                            {SSL_R_TOO_MANY_WARN_ALERTS, -423}, {SSL_R_RECORD_TOO_SMALL, -423},
                            // Other verification results, and a failed verification without one.
                            {7, -406},    {4, -406},    {134, -406}};
    for (const auto& c : cases) {
        EXPECT_EQ(CTvnTlsClient::MapHandshakeError(c[0]), c[1]) << c[0];
    }
}

}  // namespace
