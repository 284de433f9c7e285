// The GmSSL 3 side of the SM benchmark. Kept in its own translation unit:
// its headers and ours both name SM3_CTX.
#ifndef BENCH_SM_GMSSLSIDE_H
#define BENCH_SM_GMSSLSIDE_H

#include <cstddef>
#include <memory>

namespace smbench {

class CGmsslSide {
public:
    // The same private key as ours; msg is signed and encrypted by the SM2 calls.
    CGmsslSide(const unsigned char priv[32], const unsigned char* msg, size_t msgLen);
    ~CGmsslSide();
    CGmsslSide(const CGmsslSide&) = delete;
    CGmsslSide& operator=(const CGmsslSide&) = delete;

    // Each returns true on success (checked once before timing).
    // A key pair and its public key as bytes (the generated key holds it in
    // Jacobian form; ours returns it affine).
    bool KeyGen();
    bool SignDigest(const unsigned char e[32]);
    bool Verify(const unsigned char e[32]);  // of the signature of e made on the first SignDigest
    // The signing context: Z and the per-key values kept, k*G precomputed in batches.
    bool SignContext();
    bool Encrypt();
    // Its encryption context: (k, k*G) precomputed in batches, DER output.
    bool EncryptContext();
    bool Decrypt();                          // of the first Encrypt's ciphertext

    void Sm3(const unsigned char* data, size_t len, unsigned char out[32]);
    // mode: 0 ECB encrypt, 1 ECB decrypt, 2 CBC encrypt, 3 CBC decrypt, 4 CTR (32-bit counter)
    void Sm4(int mode, const unsigned char* in, size_t len, unsigned char* out);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace smbench

#endif
