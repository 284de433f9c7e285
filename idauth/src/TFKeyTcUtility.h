// The device layer under the crypto facade: its own login flag over the
// engine utility, cached certificates and signing key, device signatures,
// key forms and certificate requests.
#ifndef IDAUTH_TFKEYTCUTILITY_H
#define IDAUTH_TFKEYTCUTILITY_H

#include <engutil/EngineInfo.h>
#include <openssl/types.h>

#include <cstddef>

#include "RequestInfo.h"

// Device form of a public key (X then Y, 32 bytes each) to an EC key on the
// SM2 curve set into *key (an empty EVP_PKEY). 1, or a negative step code.
int PubKey_ref2eay(const void* pub, int len, EVP_PKEY** key);
// n big-endian, right-aligned and zero-filled into exactly len bytes.
int Tvn_ref_bn2bin(const BIGNUM* n, unsigned char* out, int len);
// An EC key to its device form; 1 with 64 in *outLen.
int Tvn_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* outLen);
// The same contract and codes (the form SK_GetPubKey uses).
int UAS_PubKey_eay2ref(EVP_PKEY* key, void* out, unsigned* outLen);
// The device form (64 bytes into out, 64 in *outLen) of the public key of
// the PEM certificate pem; 0, or -1 on any failure.
int SK_GetPubKey(char* out, int* outLen, char* pem, int pemLen);
// SM4-ECB decryption under the 16-byte key, padding removed, into out (room
// for inLen bytes); the plaintext's length, or -1.
int SK_DecryptPriKey(char* in, int inLen, char* key, char* out);

class CKeyCertTcUtility {
public:
    CKeyCertTcUtility();

    int Init();
    // Engine-utility login; its wrong-PIN and locked answers become -5 and -6
    // with the remaining tries.
    int Login(int kind, const char* pin, int pinLen, int& retries);
    int Logout();
    int Release();
    int GetCert(int type, char* out, int* len);
    int Signature(const char* data, int len, char* sig, int* sigLen);
    int Verify(const char* data, int len, const char* sig, int sigLen, const char* cert, int certLen);
    int Hash(const void* data, int len, void* out, int* outLen);
    int GenKeyPair(const _REQUEST_INFO_st_* subject, unsigned char* pubOut, int* pubLen, char* reqOut, int* reqLen);
    int GetPublicKey(int type, unsigned char* out, int* outLen, char* err, int errSize);
    // The 91-byte DER SubjectPublicKeyInfo of a device-form key.
    int PubKeyToPem(const unsigned char* pub, int pubLen, unsigned char* out, int* outLen);
    // A PEM request for pub signed by the device; *req is calloc'ed.
    int CreatePKCS10(const _REQUEST_INFO_st_* subject, const unsigned char* pub, int pubLen, char** req,
                     int* reqLen);
    int ImportCertAndKey(int type, const char* sign, int signLen, const char* enc, int encLen, const char* key,
                         int keyLen, const char* work, int workLen);
    int ImportCert(int type, const char* data, int len);
    int ChangePassword(int kind, const char* oldPin, const char* newPin);
    int PrivateKeyCalc(const void* in, int inLen, void* out, int* outLen);
    int PreaseCert(void* info, int infoSize, char* err, int errSize);
    int GetRand(unsigned char* out, int len);
    int IsDevProduce(int kind);
    // The device's signing certificate exported (no login, nothing cached;
    // the arguments are not used): 0, or -1.
    int DevProduce(int kind, const char* name, const unsigned char* data, const char* extra);
    // Does nothing: keys come with their certificates (ImportCertAndKey).
    int ImportKey(char* key, int keyLen, char* work, int workLen);

    // The engine list text: lines of key "=" value.
    // Blanks everything after a "#" or ";" to the end of its line.
    static void IgnoreComments(char* text);
    // The value after the first "=" of text up to a blank or the line's end
    // into out: 0 (an empty out when the line ends first or there is no
    // "="), -1 when a line ends before the "=", -2 when the value does not
    // fit outSize.
    static int GetString(const char* text, char* out, size_t outSize);
    // The value of key in the section "Engine<i>" whose "EngineShowName" is
    // showName (letter case ignored), among the "EngineNumbers" sections:
    // 0; -1 without "EngineNumbers", -4 without the next section's header,
    // -5 without its show name, -6 without the key, -7 when no section
    // matches, -2 when the value does not fit outSize.
    static int GetItemValue(char* out, const char* text, const char* key, const char* showName, size_t outSize);
    int PubKeyIsEmpty() const;
    void CleanPubKeyCache();
    bool IsLogin() const { return m_bLogin; }

private:
    bool EngineLoaded(const char* op) const;
    bool LoggedIn(const char* op) const;
    const EVP_MD* Digest() const;

    bool m_bLogin = false;
    unsigned char m_acPubKey[64];
    ENGINE_INFO m_EngineInfo;
    char m_acSignCert[10240];
    int m_nSignCertLen = 0;
    char m_acEncCert[10240];
    int m_nEncCertLen = 0;
};

#endif
