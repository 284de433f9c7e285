// The initiator's CPU time per main mode (GMv2, SM4, SM3), both sides run in
// this process, and per whole tunnel (main mode and quick mode between two
// connections over UDP on the loopback of a private network namespace),
// against the floor of its own public-key work measured with bare OpenSSL
// calls in the same run: one SM2 encryption, one decryption, one signature,
// one verification and two chain checks (quick mode adds none). Printed:
// microseconds of each and the ratio ours/floor (aim: at most 1.3). After
// the first round the peer's certificates come parsed from the library's
// cache, as they do on every rekey and reconnection to the same peer.
#include "app_ike/crypto/crypto.h"
#include "app_ike/phase1/ike_mm.h"
#include "trace/ike_debug.h"

#include "IkeMmCreds.h"
#include "IkeSm2CertDir.h"
#include "IkeTunnelRig.h"
#include "ProcessCpu.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using qgbench::ThreadCpuNow;

const char kId[] = "1234567812345678";

struct Exchange {
    ike_cfg_t cfg;
    std::unique_ptr<ike_ph1_t> i{new ike_ph1_t()};
    std::unique_ptr<ike_ph1_t> r{new ike_ph1_t()};
    ~Exchange()
    {
        ike_ph1_clear(i.get());
        ike_ph1_clear(r.get());
    }
};

// One main mode; the initiator's CPU seconds, or -1 when it fails.
double InitiatorCpu(const crt_cfg_t* alice, const crt_cfg_t* bob)
{
    Exchange x;
    x.cfg = ike_cfg_t();
    x.cfg.version = IKEGM;
    x.cfg.local_prod_ver = PRODUCT_IKEGM_V2;
    x.cfg.ike_prop_set_cnt = 1;
    x.cfg.ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
    ike_ph1_t* sides[2] = {x.i.get(), x.r.get()};
    const crt_cfg_t* creds[2] = {alice, bob};
    for (int s = 0; s < 2; s++) {
        sides[s]->p_ike_cfg = &x.cfg;
        sides[s]->p_creds = creds[s];
        host_t* h = host_new_from_string_and_port("127.0.0.1", 500);
        sides[s]->local = *h;
        sides[s]->remote = *h;
        host_delete(h);
    }
    memset(x.i->ck_i, 1, 8);
    memset(x.r->ck_r, 2, 8);
    typedef vkr_i32_t (*Step)(ike_ph1_t*, const vkr_u8_t*, vkr_u32_t);
    Step steps[] = {ph1_parse_msg1_install_msg2_gm, ph1_parse_msg2_install_msg3_gm, ph1_parse_msg3_install_msg4_gm,
                    ph1_parse_msg4_install_msg5_gm, ph1_parse_msg5_install_msg6_gm, ph1_parse_msg6_start_ph2_gm};
    double t0 = ThreadCpuNow();
    if (ike_mm_build_msg1(x.i.get()) != 0) return -1;
    double cpu = ThreadCpuNow() - t0;
    for (int n = 1; n <= 6; n++) {
        ike_ph1_t* from = n % 2 ? x.i.get() : x.r.get();
        ike_ph1_t* to = n % 2 ? x.r.get() : x.i.get();
        double start = ThreadCpuNow();
        if (steps[n - 1](to, from->tx_buf, from->tx_len) != 0) return -1;
        if (to == x.i.get()) cpu += ThreadCpuNow() - start;
    }
    return cpu;
}

bool Encrypt(EVP_PKEY* key, const unsigned char* in, size_t n, unsigned char* out, size_t* out_len)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = c != nullptr && EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, out, out_len, in, n) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

bool Decrypt(EVP_PKEY* key, const unsigned char* in, size_t n, unsigned char* out, size_t* out_len)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = c != nullptr && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, out, out_len, in, n) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// An identity-bound SM3 signature (sign) or its check (verify).
bool SignOrVerify(EVP_PKEY* key, bool verify, const unsigned char* data, size_t n, unsigned char* sig,
                  size_t* sig_len)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    bool ok = verify ? EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                           EVP_DigestVerify(md, sig, *sig_len, data, n) == 1
                     : EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                           EVP_DigestSign(md, sig, sig_len, data, n) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The initiator's public-key work with bare OpenSSL calls: the peer's
// envelope and signature are made beforehand, untimed.
double FloorCpu(const crt_cfg_t* alice, const crt_cfg_t* bob)
{
    unsigned char key[16] = {7}, ct[512], peer_ct[512], pt[512], sig[128], peer_sig[128], data[600];
    size_t ct_len = sizeof(ct), peer_ct_len = sizeof(peer_ct), pt_len = sizeof(pt);
    size_t sig_len = sizeof(sig), peer_sig_len = sizeof(peer_sig);
    memset(data, 0x5A, sizeof(data));
    if (!Encrypt(X509_get0_pubkey(alice->p_encr_cert), key, sizeof(key), peer_ct, &peer_ct_len) ||
        !SignOrVerify(bob->p_sign_priv_key, false, data, sizeof(data), peer_sig, &peer_sig_len)) {
        return -1;
    }
    double t0 = ThreadCpuNow();
    bool ok = true;
    for (X509* cert : {bob->p_sign_cert, bob->p_encr_cert}) {
        X509_STORE_CTX* sctx = X509_STORE_CTX_new();
        ok = ok && X509_STORE_CTX_init(sctx, alice->p_ca_store, cert, nullptr) == 1 && X509_verify_cert(sctx) == 1;
        X509_STORE_CTX_free(sctx);
    }
    ok = ok && Encrypt(X509_get0_pubkey(bob->p_encr_cert), key, sizeof(key), ct, &ct_len) &&
         Decrypt(alice->p_encr_priv_key, peer_ct, peer_ct_len, pt, &pt_len) &&
         SignOrVerify(alice->p_sign_priv_key, false, data, sizeof(data), sig, &sig_len) &&
         SignOrVerify(X509_get0_pubkey(bob->p_sign_cert), true, data, sizeof(data), peer_sig, &peer_sig_len);
    return ok ? ThreadCpuNow() - t0 : -1;
}

// Best of five batches, each the mean over its rounds, of ours and of the
// floor measured round by round beside it; false when a round fails.
bool BestOfBatches(const std::function<double()>& ours_round, const std::function<double()>& floor_round,
                   int rounds, double* ours, double* floor)
{
    *ours = *floor = 1e9;
    for (int batch = 0; batch < 5; batch++) {
        double a = 0, b = 0;
        for (int n = 0; n < rounds / 5; n++) {
            double x = ours_round();
            double y = floor_round();
            if (x < 0 || y < 0) {
                printf("main mode bench: a round failed (%s)\n", x < 0 ? "exchange" : "floor");
                return false;
            }
            a += x;
            b += y;
        }
        *ours = std::min(*ours, a / (rounds / 5));
        *floor = std::min(*floor, b / (rounds / 5));
    }
    return true;
}

}  // namespace

int main()
{
    // the tunnel's sockets (ports 500 and 4500) live in a namespace of our own
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        printf("main mode bench: no private network namespace (needs root)\n");
        return 1;
    }
    ike_debug_enable_debug(VKR_FALSE);
    if (crypto_init() != 0 || !crypto_load_plugins()) return 1;
    std::string dir = IkeMakeSm2CertDir("ike_mm_bench");
    ike_mm_creds::Creds alice, bob;
    if (dir.empty() || !ike_mm_creds::IssuePairs(dir) || !alice.Load(dir, "alice") || !bob.Load(dir, "bob")) {
        printf("main mode bench: no credentials\n");
        return 1;
    }
    auto floor_round = [&] { return FloorCpu(&alice.cfg, &bob.cfg); };
    double mm = 0, mm_floor = 0, tunnel = 0, tunnel_floor = 0;
    bool ok = BestOfBatches([&] { return InitiatorCpu(&alice.cfg, &bob.cfg); }, floor_round, 100, &mm, &mm_floor);
    {
        CIkeTunnelRig rig;
        ok = ok && rig.Open() == 0 &&
             BestOfBatches([&] { return rig.InitiatorCpu(PRODUCT_IKEGM_V2, alice.cfg, bob.cfg); }, floor_round, 50,
                           &tunnel, &tunnel_floor);
    }
    if (ok) {
        printf("%-34s %10s %10s %8s\n", "", "ours us", "floor us", "ratio");
        printf("%-34s %10.0f %10.0f %8.2f   (aim: at most 1.3)\n", "initiator CPU per main mode (GMv2)", mm * 1e6,
               mm_floor * 1e6, mm / mm_floor);
        printf("%-34s %10.0f %10.0f %8.2f   (aim: at most 1.3)\n", "initiator CPU per tunnel (GMv2)", tunnel * 1e6,
               tunnel_floor * 1e6, tunnel / tunnel_floor);
    }
    IkeRemoveCertDir(dir);
    crypto_final();
    return ok ? 0 : 1;
}
