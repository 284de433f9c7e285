// OpenSSL 3's SM2, SM3 and SM4, the independent reference of the tests and
// the benchmark. Byte strings are std::vector<unsigned char>.
#ifndef SMALGO_TESTS_OSSLREF_H
#define SMALGO_TESTS_OSSLREF_H

#include <smalgo.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace osslref {

typedef std::vector<unsigned char> Bytes;

Bytes Sm3(const Bytes& data);
Bytes HmacSm3(const Bytes& key, const Bytes& data);
// mode "ECB" or "CBC"; no padding; iv ignored for ECB.
Bytes Sm4(const char* mode, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data);

// An SM2 key of OpenSSL; owns the EVP_PKEY.
class CSm2Key {
public:
    CSm2Key();                                  // a fresh random key
    explicit CSm2Key(const SM13_ECC_PRIVATE_KEY& d);
    ~CSm2Key();
    CSm2Key(const CSm2Key&) = delete;
    CSm2Key& operator=(const CSm2Key&) = delete;

    EVP_PKEY* Get() const { return m_key; }
    SM13_ECC_PRIVATE_KEY Private() const;
    SM13_ECC_PUBLIC_KEY Public() const;

    // Signature over message with identity id (SM3 of Z || message), as r || s.
    SM13_ECC_SIGNATURE Sign(const Bytes& msg, const std::string& id) const;
    bool Verify(const Bytes& msg, const std::string& id, const SM13_ECC_SIGNATURE& sig) const;
    // GM/T 0009 DER SM2Cipher.
    Bytes Encrypt(const Bytes& msg) const;
    bool Decrypt(const Bytes& der, Bytes& msg) const;

private:
    EVP_PKEY* m_key;
};

// Between the DER SM2Cipher and the blob bytes C1 || C3 || L || C2.
Bytes BlobToDer(const Bytes& blob);
Bytes DerToBlob(const Bytes& der);

// An SM2 public key only (OpenSSL's SM2 key type).
EVP_PKEY* PublicSm2Key(const SM13_ECC_PUBLIC_KEY& pub);

}  // namespace osslref

#endif
