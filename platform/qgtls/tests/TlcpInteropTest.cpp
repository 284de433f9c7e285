// Our TLCP client against the independent peer's tlcp_server: every suite,
// with and without client certificates, and the failures a real gateway can
// produce. Runs in its own network namespace (the peer binds every address).
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <cstdio>
#include <cstring>

#include <string>

#include "TlsTestSupport.h"
#include "qg_testing/TestPaths.h"

using namespace qgtls;
using namespace qgtls_test;

namespace {

// Describes one run of the peer. Only the certificate file varies: the key file and its password
// are the same for every spec, so a new certificate file must be made for the keys in
// server_keys.pem.
struct SServerSpec {
    const char* suite;       /* the peer's suite name */
    const char* certs;       /* server certificate file */
    bool requestClientCert;
};

// A test first starts the peer with StartServer, which picks the port, then builds a context with
// Client and connects to m_port. Client hands its context to the test, which has to release it.
// Tests that loop over cases also stop the peer at the end of each round, because m_server is
// reused for the next one.
class TlcpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once, so a machine without the peer reports a skipped test and
        // never a PKI failure.
        if (!HaveGmssl())
            GTEST_SKIP() << "GmSSL peer not built (" << QG_GMSSL_BIN << "): TLCP interop skipped";
        ASSERT_FALSE(PkiDir().empty()) << "test PKI could not be made";
    }

    bool StartServer(const SServerSpec& spec) {
        m_port = FreePort();
        std::vector<std::string> argv = {QG_GMSSL_BIN, "tlcp_server", "-port", std::to_string(m_port),
                                         "-cipher_suite", spec.suite, "-cert", Pki(spec.certs),
                                         "-key", Pki("server_keys.pem"), "-pass", "P@ssw0rd"};
        // The CA file goes along with the request because the peer checks the client's chain
        // against it. Without the request the peer runs one-sided authentication, which is enough
        // for the ECC suites.
        if (spec.requestClientCert) {
            argv.insert(argv.end(), {"-cert_request", "-cacert", Pki("ca.pem")});
        }
        return m_server.Start(argv, m_port);
    }

    /* A client context trusting ca, with the client's double certificate when
     * asked (files pair_sign.pem, pair_enc.pem and their keys); legacyKeys
     * hands the keys over in EC_KEY form (EC type). */
    CTlsContext* Client(const char* ciphers, bool withCert, const char* ca = "ca.pem", bool legacyKeys = false,
                        const std::string& pair = "cli") {
        CTlsContext* ctx = CTlsContext::New(GM_SSL_client_method());
        EXPECT_EQ(ctx->SetCipherList(ciphers), 1);
        EXPECT_TRUE(AddCa(ctx, Pki(ca)));
        // Without this branch the context holds only the trusted root, so legacyKeys and pair have
        // no effect unless withCert is set.
        if (withCert) {
            X509* sign = LoadCert(Pki(pair + "_sign.pem"));
            X509* enc = LoadCert(Pki(pair + "_enc.pem"));
            EVP_PKEY* signKey = LoadKey(Pki(pair + "_sign.key"));
            EVP_PKEY* encKey = LoadKey(Pki(pair + "_enc.key"));
            if (legacyKeys) {
                // AsEcType frees the key it is given and returns a new one. Assigning the result
                // to the same variable therefore leaves exactly one key for the EVP_PKEY_free
                // calls below.
                signKey = AsEcType(signKey);
                encKey = AsEcType(encKey);
            }
            // TLCP uses two pairs, one for signing and one for encryption, each with its own slot
            // in the context. Swapping them would put a certificate with the wrong key usage in
            // each slot.
            EXPECT_GT(SSL_CTX_use_certificate_sig(ctx, sign), 0);
            EXPECT_GT(SSL_CTX_use_certificate_enc(ctx, enc), 0);
            EXPECT_GT(SSL_CTX_use_PrivateKey_sig(ctx, signKey), 0);
            EXPECT_GT(SSL_CTX_use_PrivateKey_enc(ctx, encKey), 0);
            EXPECT_EQ(ctx->CheckPrivateKey(), 1);
            // The local references are dropped before any handshake runs, so the context has to
            // keep its own hold on the certificates and keys.
            X509_free(sign);
            X509_free(enc);
            EVP_PKEY_free(signKey);
            EVP_PKEY_free(encKey);
        }
        return ctx;
    }

    // Rebuilds an SM2 key as an EVP_PKEY that wraps an EC_KEY, by exporting the private scalar and
    // public point and setting them on a fresh curve object. It consumes key and the caller owns
    // the result.
    static EVP_PKEY* AsEcType(EVP_PKEY* key) {
        EC_KEY* ec = EC_KEY_new_by_curve_name(NID_sm2);
        BIGNUM* d = nullptr;
        // Room for one uncompressed point on a 256-bit curve: 1 format byte, then 32 bytes each
        // for x and y, 65 in all.
        uint8_t point[65];
        size_t length = 0;
        EC_POINT* pub = EC_POINT_new(EC_KEY_get0_group(ec));
        // The calls depend on each other from left to right, and && stops at the first failure. As
        // d starts out null, the first call allocates the number. The EC_KEY setters copy what
        // they get, which is why d and pub are freed afterwards.
        EXPECT_TRUE(EVP_PKEY_get_bn_param(key, "priv", &d) &&
                    EVP_PKEY_get_octet_string_param(key, "pub", point, sizeof(point), &length) &&
                    EC_POINT_oct2point(EC_KEY_get0_group(ec), pub, point, length, nullptr) &&
                    EC_KEY_set_private_key(ec, d) && EC_KEY_set_public_key(ec, pub));
        // The number is the private key, so its memory is wiped as well as freed.
        BN_clear_free(d);
        EC_POINT_free(pub);
        EVP_PKEY* legacy = EVP_PKEY_new();
        // On success the EC_KEY belongs to legacy and goes away with it, so ec must not be freed
        // here.
        EXPECT_TRUE(EVP_PKEY_assign_EC_KEY(legacy, ec));
        // Makes sure the key is of the plain EC type and not the SM2 type; otherwise the EC_KEY
        // cases would repeat the ordinary ones.
        EXPECT_EQ(EVP_PKEY_get_base_id(legacy), EVP_PKEY_EC);
        EVP_PKEY_free(key);
        return legacy;
    }

    CPeer m_server;
    int m_port = 0;
};

/* ACKs the namespace's TCP sent from the delayed-ACK timer. */
long DelayedAcks() {
    // This file shows the counters of the caller's own network namespace. The function gives a
    // running total, so callers compare two readings; -1 means that the file could not be opened
    // or the counter was not found.
    FILE* f = fopen("/proc/net/netstat", "r");
    if (!f)
        return -1;
    char names[4096], values[4096];
    long found = -1;
    // The file comes in pairs of lines, a heading with the names and then the numbers in the same
    // order, so two lines are read per round.
    while (found < 0 && fgets(names, sizeof(names), f) && fgets(values, sizeof(values), f)) {
        if (strncmp(names, "TcpExt:", 7) != 0)
            continue;
        char *ns = nullptr, *vs = nullptr;
        char* name = strtok_r(names, " \n", &ns);
        char* value = strtok_r(values, " \n", &vs);
        // Walks both lines in step, each with its own strtok_r state because the calls alternate.
        // With "TcpExt: A DelayedACKs" over "TcpExt: 5 7", the prefixes pair up first, then A with
        // 5, then DelayedACKs with 7, and 7 is returned.
        for (; name && value; name = strtok_r(nullptr, " \n", &ns), value = strtok_r(nullptr, " \n", &vs))
            if (strcmp(name, "DelayedACKs") == 0)
                found = atol(value);
    }
    fclose(f);
    return found;
}

struct SSuiteCase {
    const char* peerSuite;
    const char* ourCiphers;
    uint16_t suite;
    bool clientCert;
    bool legacyKeys;
};

TEST_F(TlcpInteropTest, EverySuiteHandshakesAndEchoes) {
    // The peer is started with a single suite, so a general name such as ECC-SM4-SM3 is tried
    // against both the CBC and the GCM form. The ECDHE rows all carry a client certificate,
    // because that key exchange also needs the client's encryption key.
    const SSuiteCase cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-CBC-SM3", TLCP_ECC_SM4_CBC_SM3, false, false},
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-SM3", TLCP_ECC_SM4_CBC_SM3, true, false},
        {"TLS_ECC_SM4_GCM_SM3", "ECC-SM4-SM3", TLCP_ECC_SM4_GCM_SM3, false, false},
        {"TLS_ECC_SM4_GCM_SM3", "ECC-SM4-GCM-SM3", TLCP_ECC_SM4_GCM_SM3, true, false},
        {"TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-SM3", TLCP_ECDHE_SM4_CBC_SM3, true, false},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-SM3", TLCP_ECDHE_SM4_GCM_SM3, true, false},
        {"TLS_ECDHE_SM4_CBC_SM3", "ECDHE-SM4-SM3", TLCP_ECDHE_SM4_CBC_SM3, true, true},
    };
    for (const SSuiteCase& c : cases) {
        SCOPED_TRACE(std::string(c.peerSuite) + (c.clientCert ? " with client certificate" : "") +
                     (c.legacyKeys ? " in EC_KEY form" : ""));
        ASSERT_TRUE(StartServer({c.peerSuite, "server_certs.pem", c.clientCert}));
        CTlsContext* ctx = Client(c.ourCiphers, c.clientCert, "ca.pem", c.legacyKeys);
        SOutcome o = RunClient(ctx, m_port);
        EXPECT_EQ(o.result, 1) << "class " << o.errorClass << " reason " << o.reason << " verify " << o.verify << "\n" << o.errors;
        EXPECT_EQ(o.verify, X509_V_OK);
        EXPECT_EQ(o.echoed, "ping");
        ctx->Release();
        m_server.Stop();
    }
}

TEST_F(TlcpInteropTest, ServerWithoutSessionIdGivesFullHandshakesAgain) {
    ASSERT_TRUE(StartServer({"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}));
    CTlsContext* ctx = Client("ECC-SM4-SM3", false);
    CTlsSession* session = nullptr;
    ASSERT_EQ(RunClient(ctx, m_port, nullptr, &session).result, 1);
    // The client gets a session object even though the server gave no ID to resume by. Offering it
    // in the next connection must do no harm: the handshake is simply a full one.
    ASSERT_NE(session, nullptr);
    SOutcome again = RunClient(ctx, m_port, session);
    EXPECT_EQ(again.result, 1);
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(again.echoed, "ping");
    session->Release();
    ctx->Release();
}

// The peer writes its ChangeCipherSpec and Finished apart with Nagle on: its
// Finished waits for our ACK of the first. A client that has just sent its
// flight is in the kernel's delayed-ACK mode, and the handshake would end
// only when the delayed-ACK timer fires (~40 ms). The namespace is the
// test's own, so its count of timer-sent ACKs is ours and the peer's alone.
// The peer is reached at 127.0.0.2 and its end sends to 127.0.0.1, whose
// route makes it acknowledge at once: on a loaded machine the peer computed
// past its own delayed-ACK timer, and those ACKs counted as ours.
TEST_F(TlcpInteropTest, ClientAcknowledgesTheServerFinishPromptly) {
    ASSERT_EQ(0, system("ip route replace local 127.0.0.1 dev lo table local proto kernel scope host "
                        "src 127.0.0.1 quickack 1"));
    for (const char* suite : {"TLS_ECC_SM4_CBC_SM3", "TLS_ECDHE_SM4_GCM_SM3"}) {
        SCOPED_TRACE(suite);
        // One flag sets the peer's certificate request, our cipher list and our client
        // certificate, as ECDHE needs all three together.
        bool ecdhe = std::string(suite).find("ECDHE") != std::string::npos;
        ASSERT_TRUE(StartServer({suite, "server_certs.pem", ecdhe}));
        CTlsContext* ctx = Client(ecdhe ? "ECDHE-SM4-SM3" : "ECC-SM4-SM3", ecdhe);
        for (int round = 0; round < 3; ++round) {
            // Read before the TCP connection is opened, so the difference covers the connection
            // set-up and the whole handshake. No application data is sent before the second
            // reading.
            long before = DelayedAcks();
            int fd = ConnectTcp(m_port, "127.0.0.2");
            CTlsConnection* c = CTlsConnection::New(ctx);
            c->SetFd(fd);
            ASSERT_EQ(c->Connect(), 1);
            EXPECT_EQ(DelayedAcks() - before, 0);
            // The connection goes first, so that it never refers to a closed descriptor.
            delete c;
            close(fd);
        }
        ctx->Release();
        m_server.Stop();
    }
}

TEST_F(TlcpInteropTest, VanishedGatewayRaisesNoSigpipe) {
    ASSERT_TRUE(StartServer({"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}));
    CTlsContext* ctx = Client("ECC-SM4-SM3", false);
    CheckVanishedPeerRaisesNoSigpipe(ctx, m_port, &m_server);
    ctx->Release();
}

struct SFailureCase {
    const char* name;
    SServerSpec server;
    const char* ourCiphers;
    bool clientCert;
    // The root our client trusts; the peer's own chain is chosen by server.certs.
    const char* ca;
    int errorClass;
    int reason;
    long verify; /* -1: not looked at */
};

TEST_F(TlcpInteropTest, GatewayFaultsEndInTheirErrorClassAndReason) {
    // Each row changes one thing from a working set-up. The first two reach the same verify result
    // from opposite sides: a good server under the wrong root, and a foreign chain under the right
    // root. The row with the suite not offered has a client certificate on purpose, since ECDHE
    // without one fails for a reason of its own, as the last row shows.
    const SFailureCase cases[] = {
        {"wrong CA", {"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}, "ECC-SM4-SM3", false, "otherca.pem",
         SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"issuer of another CA", {"TLS_ECC_SM4_CBC_SM3", "server_certs_other.pem", false}, "ECC-SM4-SM3", false,
         "ca.pem", SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", {"TLS_ECC_SM4_CBC_SM3", "server_certs_expired.pem", false}, "ECC-SM4-SM3", false, "ca.pem",
         SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", {"TLS_ECC_SM4_CBC_SM3", "server_certs_notyet.pem", false}, "ECC-SM4-SM3", false,
         "ca.pem", SSL_ERROR_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_NOT_YET_VALID},
        {"signing certificate without signature usage", {"TLS_ECC_SM4_CBC_SM3", "server_certs_badku.pem", false},
         "ECC-SM4-SM3", false, "ca.pem", SSL_ERROR_SSL, TLS_REASON_ALERT_BAD_CERTIFICATE, -1},
        {"suite not offered", {"TLS_ECC_SM4_CBC_SM3", "server_certs.pem", false}, "ECDHE-SM4-GCM-SM3", true,
         "ca.pem", SSL_ERROR_SSL, -1, -1},
        {"ECDHE without client certificate", {"TLS_ECDHE_SM4_CBC_SM3", "server_certs.pem", true},
         "ECDHE-SM4-SM3", false, "ca.pem", SSL_ERROR_SSL, TLS_REASON_HANDSHAKE_FAILURE, -1},
    };
    for (const SFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartServer(c.server));
        CTlsContext* ctx = Client(c.ourCiphers, c.clientCert, c.ca);
        ExpectFailure(RunClient(ctx, m_port), c.errorClass, c.reason, c.verify);
        ctx->Release();
        m_server.Stop();
    }
}

// Our pair is issued by an intermediate CA; the gateway trusts the root only
// and can build our chain only from the CA certificate we send with it.
TEST_F(TlcpInteropTest, ClientChainReachesAGatewayTrustingOnlyTheRoot) {
    // The rows without the chain are the counterproof: they show that the peer really lacks the
    // intermediate, so success in the first two rows comes from the certificate we send.
    struct SCase {
        const char* peerSuite;
        const char* ourCiphers;
        bool sendChain;
    } cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-SM3", true},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-SM3", true},
        {"TLS_ECC_SM4_CBC_SM3", "ECC-SM4-SM3", false},
        {"TLS_ECDHE_SM4_GCM_SM3", "ECDHE-SM4-SM3", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.peerSuite) + (c.sendChain ? " with the chain" : " without the chain"));
        ASSERT_TRUE(StartServer({c.peerSuite, "server_certs.pem", true}));
        CTlsContext* ctx = Client(c.ourCiphers, true, "ca.pem", false, "cli_sub");
        if (c.sendChain) {
            X509* subCa = LoadCert(Pki("subca.pem"));
            EXPECT_EQ(ctx->AddExtraChainCert(subCa), 1);
            // The call leaves our reference with us, unlike OpenSSL's
            // SSL_CTX_add_extra_chain_cert, which takes it over. Hence the free here, before the
            // handshake that sends the certificate.
            X509_free(subCa);
        }
        SOutcome o = RunClient(ctx, m_port);
        if (c.sendChain) {
            EXPECT_EQ(o.result, 1) << o.errors;
            EXPECT_EQ(o.echoed, "ping");
        } else {
            // Here the peer is the side that refuses, so the reason is that of the alert and our
            // own verify result is not compared.
            ExpectFailure(o, SSL_ERROR_SSL, TLS_REASON_ALERT_BAD_CERTIFICATE, -1);
        }
        ctx->Release();
        m_server.Stop();
    }
}

// Records of the real peer spoiled on the way by a relay.
TEST_F(TlcpInteropTest, SpoiledPeerRecordsEndInTheirReason) {
    // The spoiled record gives the same reason in CBC and GCM, although one checks a MAC and the
    // other an authentication tag. In the alert modes the last number is the TLS alert code: 42 is
    // bad_certificate and 44 is certificate_revoked.
    struct SCase {
        const char* peerSuite;
        const char* mode;
        int reason;
    } cases[] = {
        {"TLS_ECC_SM4_CBC_SM3", "flip_after_ccs", SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"TLS_ECC_SM4_GCM_SM3", "flip_after_ccs", SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        {"TLS_ECC_SM4_CBC_SM3", "truncate:2", SSL_R_UNEXPECTED_EOF_WHILE_READING},
        {"TLS_ECC_SM4_CBC_SM3", "alert:2:42", TLS_REASON_ALERT_BAD_CERTIFICATE},
        {"TLS_ECC_SM4_CBC_SM3", "alert:3:44", TLS_REASON_ALERT_CERT_REVOKED},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.peerSuite) + " " + c.mode);
        ASSERT_TRUE(StartServer({c.peerSuite, "server_certs.pem", false}));
        CPeer relay;
        int relayPort = FreePort();
        // The relay listens on its own port and passes traffic on to m_port, so the peer is
        // started before it. The client must connect to relayPort; on m_port it would meet the
        // unspoiled peer and the handshake would succeed.
        ASSERT_TRUE(relay.Start({QG_PYTHON, PeerScript("record_relay.py"), std::to_string(relayPort),
                                 std::to_string(m_port), c.mode},
                                relayPort));
        CTlsContext* ctx = Client("ECC-SM4-SM3", false);
        ExpectFailure(RunClient(ctx, relayPort), SSL_ERROR_SSL, c.reason, -1);
        ctx->Release();
        relay.Stop();
        m_server.Stop();
    }
}

} // namespace
