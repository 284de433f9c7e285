/*
 * Signs a digest given as hexadecimal text with an RSA private key read from a PEM file and hands
 * the signature back as hexadecimal text. The key's path is kept in a file-wide variable, so
 * LicCertSignUseKey has to run before LicCertSign.
 */
#include "LicCertSign.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "LicSignVerify.h"

namespace {

QString g_keyPath;

}  // namespace

void LicCertSignUseKey(const QString& pemPath)
{
    g_keyPath = pemPath;
}

int LicCertSign(const char* digestHex, int digestLen, char* sigHexOut, int* sigLenOut)
{
    if (digestHex == nullptr || sigHexOut == nullptr || digestLen > 64) {
        return -1;
    }
    unsigned char digest[32] = {0};
    CompressFromAscii(digestHex, digestLen, digest);
    FILE* f = fopen(g_keyPath.toLocal8Bit().constData(), "r");
    if (f == nullptr) {
        return 1;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    int result = 1;
    EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    unsigned char sig[512];
    size_t sigLen = sizeof(sig);
    // A signature of 128 bytes, as a 1024-bit key makes, is the only length accepted; otherwise
    // result stays 1.
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
        && EVP_PKEY_sign(ctx, sig, &sigLen, digest, 16) == 1 && sigLen == 128) {
        ExpandToAscii(sig, 128, sigHexOut);
        *sigLenOut = 256;
        result = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}
