// The payload cipher object of the command channel, its handlers and the
// notification sender. Bodies travel as plain text: Encrypt and Decrypt copy
// their input, and the key and IV are never applied.
#ifndef UICOMMDATACIPHER_H
#define UICOMMDATACIPHER_H

#include <openssl/evp.h>

class CUICommDataCipher {
public:
    CUICommDataCipher();
    ~CUICommDataCipher();
    CUICommDataCipher(const CUICommDataCipher&) = delete;
    CUICommDataCipher& operator=(const CUICommDataCipher&) = delete;

    // A null cipher selects AES-128-CBC; a null key or IV makes one of the
    // cipher's length that this object owns. 0.
    int Init(const EVP_CIPHER* cipher, unsigned char* key, unsigned char* iv);
    // Copy inLen bytes to out (which holds at least inLen); *outLen = inLen. 0.
    int Encrypt(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    int Decrypt(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    // 0 with the text copied when it fits bufLen, else the size it needs; -1 for a null buf.
    int GetErrorInfo(char* buf, int bufLen) const;

private:
    void Release();

    const EVP_CIPHER* m_pCipher = nullptr;
    int m_nSelfAllocKey = 0;
    int m_nSelfAllocIV = 0;
    unsigned char* m_pIV = nullptr;
    unsigned char* m_pKey = nullptr;
    char m_szErrorInfo[1024] = {0};
};

#endif
