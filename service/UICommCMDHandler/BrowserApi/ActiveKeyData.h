// What the browser commands take from the user's key: its certificates as
// the engine utility gives them, and base64 texts of key results.
#ifndef BROWSERAPI_ACTIVEKEYDATA_H
#define BROWSERAPI_ACTIVEKEYDATA_H

#include <cstdint>
#include <string>

// Certificate types of the engine utility.
const int kEncCertType = 0;
const int kSignCertType = 1;
const int kRootCertType = 2;

// The certificate of type read into room bytes; 0, or the engine's code.
int ReadKeyCert(int type, int room, std::string& cert);

// The engine utility's state and key operations, kept apart from the
// service's error table (the two declare some codes alike).
bool KeyEngineLoaded();
bool KeyPresent();
bool KeyLoggedIn();
void KeyLogout();
// Signature with the key's signing key; *sigLen: room in, length out. 0 or
// the engine's code.
int KeySign(const void* data, int len, void* sig, int* sigLen);
// Decryption by the device with its private key; *outLen: room in, length
// out. 0 or a negative value.
int KeyPrivateDecrypt(const void* in, int len, void* out, int* outLen);

// Public-key encryption to the key's encryption certificate: the pair
// whose private key the device's decryption uses.
class CKeyEncryptor {
public:
    CKeyEncryptor() = default;
    ~CKeyEncryptor();
    CKeyEncryptor(const CKeyEncryptor&) = delete;
    CKeyEncryptor& operator=(const CKeyEncryptor&) = delete;
    // Reads the certificate's key; false when there is none.
    bool Init();
    // *outLen: room in, length out. 0 or a negative value.
    int Encrypt(const void* in, int len, void* out, int* outLen);

private:
    struct evp_pkey_st* m_key = nullptr;
};
// 0, or the engine's code with its text in errText (1024 bytes).
int KeyChangePin(const char* oldPin, const char* newPin, char* errText);

// The base64 text (76-character lines, each ending CR LF) of the bytes;
// empty for none, or when the text would pass maxText characters (0: no
// limit).
std::string EncodeBase64Text(const void* data, size_t len, size_t maxText = 0);
// The bytes of a base64 text, at most room of them; false when they do not
// fit.
bool DecodeBase64Text(const std::string& text, size_t room, std::string& out);

// Overwrites a text that held a secret, then empties it.
void WipeText(std::string& text);

// 32-bit lengths of the result blocks, appended or read at an offset.
void AppendLe32(std::string& out, uint32_t v);
void AppendBe32(std::string& out, uint32_t v);
uint32_t ReadLe32(const std::string& in, size_t at);

#endif
