// The one door of the identity operations to the security device and to
// the cryptography they need.
#ifndef IDAUTH_TVNCRYPTOUTILITY_H
#define IDAUTH_TVNCRYPTOUTILITY_H

#include <string>

#include "RequestInfo.h"

class CKeyCertTcUtility;

void Bin2Hex(char* out, const unsigned char* data, int len);
void Hex2Bin(char* out, const char* hex, int len);
// The Base64 body of a certificate given as PEM (between its markers, line
// breaks kept) or as DER (encoded); empty when a PEM text has no end marker.
std::string CertificateBody(const std::string& text);

class CTvnCryptoUtility {
public:
    static CTvnCryptoUtility* Instance();

    int Init();
    // 134 wrong PIN (retries set), 135 locked, -2 other device failures.
    int Login(int kind, const char* pin, int pinLen, int& retries);
    int Logout();
    int GetSign(const char* data, int len, char* out, int* outLen);
    // Signs the client random of the last GetRand followed by data.
    int GetBlendSign(const char* data, int len, char* out, int* outLen);
    int VerifySign(const char* data, int len, const char* sig, int sigLen, const char* cert, int certLen);
    // The certificate's Base64 body (PEM markers removed; DER encoded).
    int GetCert(int type, char* out, int* outLen);
    int GetPublicKey(int type, char* out, int* outLen, char* err, int errSize);
    int ImportCert(int type, const char* data, int len, char*, int);
    int ImportCertAndKey(int type, int noKey, const char* sign, int signLen, const char* enc, int encLen,
                         const char* key, int keyLen, const char* work, int workLen);
    // Online issue: logs the device in with pin (unless type and noLogin
    // are both 1), makes a key pair and its certificate request for subject;
    // the key's SubjectPublicKeyInfo as Base64 text, the request as PEM.
    int OnlineUpdateCert(const _REQUEST_INFO_st_& subject, int type, int noLogin, const std::string& pin,
                         std::string& pubText, std::string& request);
    int Hash(char* data, int len, char* out, int* outLen);
    int GetRand(char* out, int* outLen);
    int PrivateKeyCalc(const void* in, int inLen, void* out, int* outLen);
    int IsHaveCert(int kind);
    int PreaseCert(int kind, void* info, int infoSize, char* err, int errSize);
    int ChangePassword(int kind, const char* oldPin, const char* newPin, char* msg);
    char* TrimStr(const char* src, char* dst);
    int sm2_encrypt(const unsigned char* pub, const unsigned char* plain, int len, unsigned char* out, int* outLen);
    // SM2 encryption of a 16-byte key to the server's public key (hex of
    // 04 X Y); upper-case hex of 04 X Y C3 C2.
    int PubkeyEncrypt(const void* plain, int len, void* hexOut, int* hexLen, const void* pubHex, int pubHexLen);
    int sm4_ecb_enc(const unsigned char* key, int len, const unsigned char* in, unsigned char* out);
    // PKCS#7-padded SM4-ECB; upper-case hex.
    int SM4EcbEnc(const void* key, const void* data, int len, void* hexOut, int* hexLen);
    int SetToken(const char* token, int len, const char* id);
    int GetToken(char* out, int* len, char* id);
    void ClearToken();
    int Close();
    bool IsLogined() const { return m_bLogined; }
    CKeyCertTcUtility* Device() { return m_pKeyCertUtility; }

private:
    CTvnCryptoUtility();
    static CTvnCryptoUtility* m_pThis;

    CKeyCertTcUtility* m_pKeyCertUtility = nullptr;
    bool m_bInited = false;
    bool m_bLogined = false;
    char* m_pToken = nullptr;
    int m_nTokenLen = 0;
    char m_szClientRandom[128];
    char m_szTokenId[128];
};

#endif
