// The per-user salt exchange, the client salt and the password cipher that
// the password logins share.
#ifndef IDAUTH_PASSWORDCIPHER_H
#define IDAUTH_PASSWORDCIPHER_H

#include <string>

struct SPasswordSalts {
    std::string cookie;
    std::string salt1;
    std::string salt2;
    std::string userSalt;
    std::string clientSalt;
    std::string cipher;
    std::string loginSid;
    ~SPasswordSalts();
};

// GET getSalt?userLoginName=<account, percent-encoded>.
int FetchUserSalts(const std::string& serverUrl, const std::string& account, SPasswordSalts& salts,
                   std::string& err);
// 16 random bytes as 24 Base64 characters; -20 when encoding fails.
int MakeClientSalt(std::string& clientSalt, std::string& err);
// hex(H(userSalt | password | salt1)): the first stage, also the proof of
// an old password; empty when the digest fails.
std::string FirstStageHex(const SPasswordSalts& salts, const std::string& password);
// hex(H(hex(H(userSalt | password | salt1)) | salt2 | clientSalt)).
int MakePasswordCipher(const std::string& account, const std::string& password, SPasswordSalts& salts,
                       std::string& err);

#endif
