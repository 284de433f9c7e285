// OpenSSL thread locking: the set-up, the per-lock counters, and TLS used by
// two threads at once afterwards.
#include "ssl_thread_lock.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <thread>

namespace {

// A throw-away P-256 key and self-signed certificate for the server side.
struct TestIdentity {
    TestIdentity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lock test"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        // Signing comes last because the signature covers the serial, validity, key and names set
        // above. A field changed afterwards would invalidate it.
        X509_sign(cert, key, EVP_sha256());
    }
    // X509_set_pubkey took its own reference to the key, so the certificate and the key are each
    // released once here.
    ~TestIdentity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key;
    X509* cert;
};

// One client and one server handshaking over a memory BIO pair; true when both finish.
bool HandshakeInMemory(const TestIdentity& id)
{
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    // A client context does not verify the peer unless told to, so the self-signed certificate
    // needs no trust store.
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(sctx, id.cert);
    SSL_CTX_use_PrivateKey(sctx, id.key);
    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    BIO *cbio = nullptr, *sbio = nullptr;
    // The two BIOs are coupled, so what one side writes the other reads; a size of 0 selects the
    // default buffer size.
    BIO_new_bio_pair(&cbio, 0, &sbio, 0);
    // The same BIO serves for reading and writing, and the SSL object takes it over, so SSL_free
    // releases it.
    SSL_set_bio(client, cbio, cbio);
    SSL_set_bio(server, sbio, sbio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool clientDone = false, serverDone = false;
    // Each call goes as far as it can and stops when it needs bytes from the other side, so the
    // two take turns. The limit of 100 rounds turns a stuck handshake into a false result instead
    // of an endless loop.
    for (int round = 0; round < 100 && !(clientDone && serverDone); ++round) {
        if (!clientDone) clientDone = SSL_do_handshake(client) == 1;
        if (!serverDone) serverDone = SSL_do_handshake(server) == 1;
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    return clientDone && serverDone;
}

}  // namespace

TEST(SslThreadLock, SetupMakesOneCounterPerLockAndCountsOnlyLocking)
{
    CRYPTO_thread_setup();
    ASSERT_EQ(CRYPTO_num_locks(), ssl_thread_lock_count());
    ASSERT_NE(nullptr, lock_count);
    for (int i = 0; i < ssl_thread_lock_count(); ++i) {
        // The count is compared with its value just before, so locks taken earlier do not matter.
        // Locking adds one and unlocking leaves the number alone.
        long before = lock_count[i];
        pthreads_locking_callback(CRYPTO_LOCK, i, __FILE__, __LINE__);
        EXPECT_EQ(before + 1, lock_count[i]);
        pthreads_locking_callback(CRYPTO_UNLOCK, i, __FILE__, __LINE__);
        EXPECT_EQ(before + 1, lock_count[i]);
    }
    // Out-of-range lock numbers are ignored rather than overrunning the arrays.
    pthreads_locking_callback(CRYPTO_LOCK, ssl_thread_lock_count(), __FILE__, __LINE__);
    EXPECT_EQ(static_cast<unsigned long>(pthread_self()), pthreads_thread_id());
    // Cleanup has to bring the count back to 0 and clear the lock array, which leaves the next
    // test free to run the set-up again.
    thread_cleanup();
    EXPECT_EQ(nullptr, lock_cs);
    EXPECT_EQ(0, ssl_thread_lock_count());
}

TEST(SslThreadLock, TwoThreadsHandshakeAtOnceAfterSetup)
{
    CRYPTO_thread_setup();
    TestIdentity id;
    ASSERT_NE(nullptr, id.key);
    bool ok[2] = {false, false};
    // Each thread writes its own element of ok, and both are joined before id goes out of scope
    // and before the locks are torn down.
    std::thread a([&] { ok[0] = HandshakeInMemory(id); });
    std::thread b([&] { ok[1] = HandshakeInMemory(id); });
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    thread_cleanup();
}
