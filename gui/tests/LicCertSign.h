// The signing half of the data-file signature, for tests only: the programs
// never hold a private key.
#ifndef LICCERTSIGN_H
#define LICCERTSIGN_H

#include <QString>

// The PEM private key LicCertSign signs with.
void LicCertSignUseKey(const QString& pemPath);
// 0 signed (256 lower-case hex characters, no terminator), 1 the RSA
// operation gave an unexpected length, -1 a text is null.
int LicCertSign(const char* digestHex, int digestLen, char* sigHexOut, int* sigLenOut);

#endif
