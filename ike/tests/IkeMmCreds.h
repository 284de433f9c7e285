// Main-mode credentials for tests and benchmarks: SM2 signing and
// encryption pairs issued under the root that make_sm2_certs.sh makes, and
// their loading into a credential record.
#ifndef IKE_TESTS_IKE_MM_CREDS_H
#define IKE_TESTS_IKE_MM_CREDS_H

#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/cert/credentials.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include "qg_testing/TestPaths.h"

namespace ike_mm_creds {

// Certificate pairs `name`_sign and `name`_enc with the subjects given,
// under the test root ("eve" under the other root, unknown to the peers).
inline bool IssuePairs(const std::string& dir)
{
    std::string script = "cd '" + dir + "' && for p in alice:alice:alice:root bob:bob:bob:root "
                         "mixed:carol:dave:root eve:eve:eve:other; do "
                         "n=${p%%:*}; r=${p#*:}; s=${r%%:*}; r=${r#*:}; e=${r%%:*}; ca=${r#*:}; "
                         "for k in sign:$s enc:$e; do u=${k%%:*}; cn=${k#*:}; "
                         "openssl genpkey -algorithm SM2 -out ${n}_$u.key 2>/dev/null && "
                         "openssl req -new -key ${n}_$u.key -sm3 -subj /CN=$cn -out ${n}_$u.csr && "
                         "openssl ca -batch -config ca.cnf -cert $ca.pem -keyfile $ca.key -in ${n}_$u.csr "
                         "-days 3650 -out ${n}_$u.pem -notext 2>/dev/null || exit 1; done; done";
    return system(script.c_str()) == 0;
}

#ifdef IKE_TESTS_DIR
// The independent decoder (mm_decoder.py) over the messages msg1.. in `dir`,
// with the encryption keys of alice and bob issued in `cert_dir`: what it
// printed; `status` receives its wait status.
inline std::string RunMmDecoder(const std::string& dir, int product, const std::string& cert_dir, int* status)
{
    std::string cmd = std::string(QG_PYTHON) + " " + IKE_TESTS_DIR + "/mm_decoder.py " + dir + " " +
                      std::to_string(product) + " " + cert_dir + "/alice_enc.key " + cert_dir + "/bob_enc.key";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    *status = pclose(p);
    return out;
}
#endif

inline EVP_PKEY* LoadKey(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

inline vchar_t Der(X509* cert)
{
    int n = i2d_X509(cert, nullptr);
    vchar_t v = vchar_new(n);
    unsigned char* p = static_cast<unsigned char*>(v.p_data);
    i2d_X509(cert, &p);
    return v;
}

struct Creds {
    crt_cfg_t cfg{};

    bool Load(const std::string& dir, const std::string& name)
    {
        cfg.p_ca_store = crypto_cert_store_new_from_file((dir + "/root.pem").c_str());
        cfg.p_sign_cert = crypto_cert_new_from_file((dir + "/" + name + "_sign.pem").c_str());
        cfg.p_encr_cert = crypto_cert_new_from_file((dir + "/" + name + "_enc.pem").c_str());
        cfg.p_sign_priv_key = LoadKey(dir + "/" + name + "_sign.key");
        cfg.p_encr_priv_key = LoadKey(dir + "/" + name + "_enc.key");
        if (!cfg.p_ca_store || !cfg.p_sign_cert || !cfg.p_encr_cert || !cfg.p_sign_priv_key || !cfg.p_encr_priv_key) {
            return false;
        }
        cfg.sign_cert = Der(cfg.p_sign_cert);
        cfg.encr_cert = Der(cfg.p_encr_cert);
        cfg.id_lc = crypto_cert_get_temp_identification(cfg.p_sign_cert);
        cfg.asym_alg = 2;
        return cfg.id_lc != nullptr;
    }

    ~Creds()
    {
        crypto_cert_store_delete(cfg.p_ca_store);
        crypto_cert_delete(cfg.p_sign_cert);
        crypto_cert_delete(cfg.p_encr_cert);
        EVP_PKEY_free(cfg.p_sign_priv_key);
        EVP_PKEY_free(cfg.p_encr_priv_key);
        vchar_delete(&cfg.sign_cert);
        vchar_delete(&cfg.encr_cert);
        identification_delete(cfg.id_lc);
    }
};

}  // namespace ike_mm_creds

#endif
