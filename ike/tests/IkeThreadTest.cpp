// Reference counts, trace destinations and crypto objects used from many threads at once.
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/sp/secpolicy.h"
#include "base/atomics.h"
#include "trace/ike_debug.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs four threads at a time against state that the whole process shares: reference counters,
// counted records, the trace output and the crypto layer. The workers make no assertions. They
// leave their results in a counter, in the trace file or in a vector slot of their own, and the
// main thread joins them before it checks totals. The counter and crypto tests call the matching
// init before the first thread starts and the final after the last join. Where exact totals are
// compared, a lost update, a torn line or a wrong result shows up as a wrong number.
TEST(IkeThreads, ReferenceCountsUnderTheOneMutex)
{
    ASSERT_EQ(0, atomics_init());
    vkr_u32_t count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The counter lives on this test's stack and is captured by reference, so the threads must
        // be joined before the function ends.
        threads.emplace_back([&count] {
            for (int i = 0; i < 2000; i++) {
                reference_get(&count);
                reference_get(&count);
                reference_put(&count);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Each pass takes two references and drops one, so 4 threads x 2000 passes x 1 = 8000. A
    // single lost update changes the sum.
    EXPECT_EQ(8000u, reference_cur(&count));
    atomics_final();
}

// Places below a limit taken by racing threads: exactly the limit is handed
// out, never more; limit 0 hands out every place asked for.
TEST(IkeThreads, PlacesBelowALimitAreTakenOnce)
{
    ASSERT_EQ(0, atomics_init());
    struct {
        vkr_u32_t limit;
        // Four threads ask 1000 times each, 4000 requests in all: limit 1500 grants 1500, limit 1
        // grants one, and limit 0 means no limit, so all 4000 succeed.
        int taken;
    } cases[] = {{1500, 1500}, {0, 4000}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        vkr_u32_t count = 0;
        std::vector<int> taken(4, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            // The loop variable t is copied because it changes while the thread runs. Each thread
            // writes only taken[t], so the tallies need no lock.
            threads.emplace_back([&count, &taken, t, &c] {
                for (int i = 0; i < 1000; i++) {
                    taken[t] += reference_get_below(&count, c.limit) ? 1 : 0;
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(c.taken, taken[0] + taken[1] + taken[2] + taken[3]);
        // The counter must agree with the number of grants, so a refused request may not leave it
        // raised.
        EXPECT_EQ(static_cast<vkr_u32_t>(c.taken), reference_cur(&count));
    }
    atomics_final();
}

// Records shared by workers: each worker takes a reference, lets it go
// through the record's own release, and the last one frees it. No release
// reads the record once its reference is gone (another worker may have
// freed it by then): ASan and TSan watch the traces of the releases.
TEST(IkeThreads, SharedRecordsReleasedByTheirLastHolder)
{
    // The table hides four record types behind void pointers so that one loop can run them all.
    // The three casts in a row must name the same type that its make function returns.
    struct Kind {
        const char* name;
        std::function<void*()> make;
        std::function<void(void*)> take;
        std::function<void(void*)> release;
    } kinds[] = {
        {"child configuration", [] { return static_cast<void*>(child_cfg_new()); },
         [](void* p) { child_cfg_get_ref(static_cast<child_cfg_t*>(p)); },
         [](void* p) { child_cfg_delete(static_cast<child_cfg_t*>(p)); }},
        {"phase-1 configuration", [] { return static_cast<void*>(ike_cfg_new()); },
         [](void* p) { ike_cfg_get_ref(static_cast<ike_cfg_t*>(p)); },
         [](void* p) { ike_cfg_delete(static_cast<ike_cfg_t*>(p)); }},
        {"peer configuration", [] { return static_cast<void*>(peer_cfg_new()); },
         [](void* p) { peer_cfg_get_ref(static_cast<peer_cfg_t*>(p)); },
         [](void* p) { peer_cfg_delete(static_cast<peer_cfg_t*>(p)); }},
        {"security policy", [] { return static_cast<void*>(sp_new()); },
         [](void* p) { sp_get_ref(static_cast<secpolicy_t*>(p)); },
         [](void* p) { sp_delete(static_cast<secpolicy_t*>(p)); }},
    };
    ASSERT_EQ(0, atomics_init());
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // One round may miss the race, so it is repeated 50 times with a fresh record each time.
        for (int round = 0; round < 50; round++) {
            void* record = k.make();
            ASSERT_NE(nullptr, record);
            std::vector<std::thread> workers;
            for (int t = 0; t < 4; t++) {
                // All four worker references are taken here, before any worker exists. If a worker
                // took its own, the release by the main thread could free the record first.
                k.take(record);
            }
            for (int t = 0; t < 4; t++) {
                workers.emplace_back([&k, record] { k.release(record); });
            }
            // This gives back the reference that came with creation, while the workers are already
            // releasing theirs. Any of the five releases may be the last one, so the record must
            // not be touched from here on.
            k.release(record);
            for (auto& w : workers) {
                w.join();
            }
        }
    }
    atomics_final();
}

TEST(IkeThreads, LinesOfDifferentThreadsDoNotMix)
{
    char tmpl[] = "/tmp/ike_thread_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/t.log";
    ASSERT_EQ(0, ike_debug_register(DEST_FILE, ike_debug_dest_param_new(DEST_FILE, path.c_str())));
    ike_debug_set_debug_align(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            // Each thread writes 200 copies of its own letter, 'a' to 'd', so a piece of another
            // thread's line stands out.
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; i++) {
                ike_debug(MODULE_CFG, LEVEL_ERROR, "f.c", 1, "fn", "%s", body.c_str());
            }
        });
    }
    // settings change while the others trace
    for (int i = 0; i < 100; i++) {
        ike_debug_set_debug_align(i % 2 == 0 ? 0 : 1);
    }
    for (auto& th : threads) {
        th.join();
    }
    ike_debug_unregister(DEST_FILE);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        size_t at = line.find("[CFG] ");
        ASSERT_NE(std::string::npos, at) << line;
        // The tag "[CFG] " is 6 characters long, so the body starts at at + 6. The order of the
        // threads is not known, so the first letter found tells which body to expect. Padding
        // after the body varies with the alignment and is not compared.
        char c = line[at + 6];
        EXPECT_EQ(std::string(200, c), line.substr(at + 6, 200)) << line;
    }
    // 4 threads x 200 lines: none lost and none split.
    EXPECT_EQ(800, lines);
    // The alignment is a process-wide setting and would otherwise carry over into later tests.
    ike_debug_set_debug_align(80);
    std::string cmd = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace

// Workers create, use and delete crypto objects at once over the one factory,
// which nobody modifies after start-up; each result matches a single-threaded one.
TEST(IkeThreads, CryptoObjectsFromManyWorkers)
{
    ike_debug_enable_debug(VKR_FALSE);
    ASSERT_EQ(0, crypto_init());
    ASSERT_TRUE(crypto_load_plugins());
    std::vector<unsigned char> key(16, 0x61), iv(16, 0x62), data(64, 0x63);
    std::vector<unsigned char> want_ct(64), want_mac(32);
    // The expected ciphertext and MAC are computed before any thread starts, then only read by the
    // workers.
    ASSERT_EQ(0, ike_cipher_encrypt_sync(ENCR_SM4, data.data(), want_ct.data(), 64, key.data(), 16, iv.data()));
    vkr_i32_t mac_len = 0;
    ASSERT_EQ(0, ike_hmac_get_mac(AUTH_HMAC_SM3, key.data(), 16, data.data(), 64, want_mac.data(), &mac_len));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                // New zeroed buffers in each pass keep a result of the previous pass from hiding a
                // call that wrote nothing.
                std::vector<unsigned char> ct(64), mac(32), rnd(8);
                vkr_i32_t n = 0;
                // The chain stops at the first failure, so a pass counts at most once. Random
                // bytes cannot be predicted, so only the returned length of 8 is checked.
                if (ike_cipher_encrypt_sync(ENCR_SM4, data.data(), ct.data(), 64, key.data(), 16, iv.data()) != 0 ||
                    ct != want_ct ||
                    ike_hmac_get_mac(AUTH_HMAC_SM3, key.data(), 16, data.data(), 64, mac.data(), &n) != 0 ||
                    mac != want_mac || ike_random_get_unique(rnd.data(), 8) != 8) {
                    mismatches[t]++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(std::vector<int>(4, 0), mismatches);
    EXPECT_EQ(0, crypto_final());
    ike_debug_enable_debug(VKR_TRUE);
}

namespace {

// The DER of a certificate with this serial number, signed by `key`.
std::string ThreadTestCertDer(EVP_PKEY* key, long serial)
{
    X509* x = X509_new();
    std::string der;
    // Each step runs only if the one before it succeeded, and any failure leaves the result empty,
    // which the caller asserts against. Version value 2 means X.509 v3. The certificate is valid
    // for 3600 seconds from now and names itself as issuer.
    if (x != nullptr && X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 3600) != nullptr && X509_set_pubkey(x, key) == 1 &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("cache"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 && X509_sign(x, key, EVP_sha256()) > 0) {
        // With a null pointer i2d_X509 allocates the output itself, so the buffer has to go back
        // through OPENSSL_free.
        unsigned char* p = nullptr;
        int n = i2d_X509(x, &p);
        if (n > 0) der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
    }
    X509_free(x);
    return der;
}

}  // namespace

// Workers parse the same few certificates at once, more of them than the
// library keeps parsed, so that kept ones are replaced while other workers
// still hold them: each worker always gets the certificate of its bytes.
TEST(IkeThreads, KeptCertificatesFromManyWorkers)
{
    ASSERT_EQ(0, crypto_init());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(nullptr, key);
    std::vector<std::string> ders;
    for (long serial = 1; serial <= 12; serial++) {
        // The names and the key are the same in all twelve, so the serial number tells them apart.
        // Serial s is stored at index s - 1.
        ders.push_back(ThreadTestCertDer(key, serial));
        ASSERT_FALSE(ders.back().empty());
    }
    EVP_PKEY_free(key);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                // Each thread walks the list with its own stride: thread 0 visits 0, 1, 2 and so
                // on, while thread 3 visits 0, 4, 8 and then 0 again. They meet on some
                // certificates and differ on others.
                size_t k = static_cast<size_t>(i * (t + 1)) % ders.size();
                X509* x = crypto_cert_new_from_blob(reinterpret_cast<const vkr_u8_t*>(ders[k].data()),
                                                    static_cast<vkr_i32_t>(ders[k].size()));
                // Index k holds serial k + 1, so another certificate returned for these bytes is
                // noticed.
                if (x == nullptr || ASN1_INTEGER_get(X509_get0_serialNumber(x)) != static_cast<long>(k) + 1) {
                    wrong[t]++;
                }
                crypto_cert_delete(x);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(std::vector<int>(4, 0), wrong);
    EXPECT_EQ(0, crypto_final());
}
