// Reads the password-protected SM2 key files of the TLCP test PKI (PKCS#8,
// PBES2 with PBKDF2-HMAC-SM3 and SM4-CBC), which OpenSSL 3.0's own PEM
// reader refuses for its unknown HMAC-SM3 identifier.
//
//   EVP_PKEY* key = qg_testing::ReadSm2KeyFile(dir + "/client_sign.key", "qgtest");
#ifndef QG_TESTING_SM2_KEY_FILE_H
#define QG_TESTING_SM2_KEY_FILE_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace qg_testing {

namespace sm2keyfile_detail {

// The DER of the file's first PEM block named name.
inline std::string PemBlock(const std::string& path, const char* name)
{
    // Stays empty when the file cannot be opened or holds no block of that name; ReadSm2KeyFile
    // turns both into null.
    std::string der;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return der;
    char* blockName = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates three new buffers for each block it returns, so they are freed every
    // round, match or not. Blocks of other names are skipped, and a non-empty der ends the loop at
    // the first match.
    while (der.empty() && PEM_read_bio(bio, &blockName, &header, &data, &len) == 1) {
        if (strcmp(blockName, name) == 0) der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        OPENSSL_free(blockName);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    return der;
}

// The sequence parameter of an algorithm, unpacked as item; null otherwise.
inline void* UnpackParameter(const X509_ALGOR* alg, const ASN1_ITEM* item)
{
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    // The value is an ASN1_STRING with the sequence's DER only for this type, so the check must
    // come before the cast. The unpacked item belongs to the caller, while oid and value stay part
    // of alg.
    if (type != V_ASN1_SEQUENCE || value == nullptr) return nullptr;
    return ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item);
}

// Undoes PBES2 by hand: the outer parameter gives the key derivation and the cipher, PBKDF2 makes
// the SM4 key, and the opened bytes are parsed as PKCS#8. HMAC-SM3 and SM4-CBC are fixed here, not
// picked from the file's identifiers. The caller frees the key; sig remains the caller's.
inline EVP_PKEY* Decrypt(const X509_SIG* sig, const char* pass)
{
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* sealed = nullptr;
    X509_SIG_get0(sig, &alg, &sealed);
    EVP_PKEY* key = nullptr;
    auto* pbe2 = static_cast<PBE2PARAM*>(UnpackParameter(alg, ASN1_ITEM_rptr(PBE2PARAM)));
    if (pbe2 == nullptr) return nullptr;
    auto* kdf = static_cast<PBKDF2PARAM*>(UnpackParameter(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM)));
    const ASN1_OBJECT* encOid = nullptr;
    int ivType = 0;
    const void* ivValue = nullptr;
    X509_ALGOR_get0(&encOid, &ivType, &ivValue, pbe2->encryption);
    if (kdf != nullptr && kdf->salt->type == V_ASN1_OCTET_STRING && ivType == V_ASN1_OCTET_STRING) {
        const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
        const auto* iv = static_cast<const ASN1_OCTET_STRING*>(ivValue);
        unsigned char secret[16];
        // EVP_DecryptUpdate may need one block beyond its input, hence the 16 spare bytes.
        std::vector<unsigned char> plain(static_cast<size_t>(ASN1_STRING_length(sealed)) + 16);
        int n = 0, last = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The IV's length is checked before the init call, which reads 16 bytes whatever the
        // string holds. A wrong password normally shows up as bad padding in the final call, and
        // key stays null.
        if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(strlen(pass)), ASN1_STRING_get0_data(salt),
                              ASN1_STRING_length(salt), static_cast<int>(ASN1_INTEGER_get(kdf->iter)), EVP_sm3(),
                              sizeof(secret), secret) == 1 &&
            ASN1_STRING_length(iv) == 16 &&
            EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, secret, ASN1_STRING_get0_data(iv)) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, ASN1_STRING_get0_data(sealed), ASN1_STRING_length(sealed)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) == 1) {
            const unsigned char* p = plain.data();
            // With 144 sealed bytes and 6 of padding, the update yields n = 128, the final call
            // last = 10, and the DER is 138 bytes long.
            PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n + last);
            if (info != nullptr) key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
        }
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(secret, sizeof(secret));
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    // Both free functions accept null, which kdf is when its parameters did not unpack.
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    return key;
}

}  // namespace sm2keyfile_detail

// The private key of the file; null when it cannot be read or decrypted.
inline EVP_PKEY* ReadSm2KeyFile(const std::string& path, const char* pass)
{
    std::string der = sm2keyfile_detail::PemBlock(path, "ENCRYPTED PRIVATE KEY");
    // The parser advances p, so it gets a copy of the pointer; der must outlive the call.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_SIG* sig = der.empty() ? nullptr : d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* key = sig != nullptr ? sm2keyfile_detail::Decrypt(sig, pass) : nullptr;
    X509_SIG_free(sig);
    return key;
}

}  // namespace qg_testing

#endif
