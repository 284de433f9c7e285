// The identity library with the software key behind the SM2 engine and the
// fake identity server; openssl as the reference for what the device made.
#ifndef IDAUTH_TEST_DEVICEFIXTURE_H
#define IDAUTH_TEST_DEVICEFIXTURE_H

#include "UtilityFixture.h"

#include <string>

#include "IdServer.h"

namespace idtest {

// Percent-decoded text (the library's coding).
std::string UrlDecode(const std::string& in);
// The value of name in a query or form text, percent-decoded.
std::string FormValue(const std::string& text, const std::string& name);
// A file of this test process: runs of the test in other build trees share /tmp.
std::string TempPath(const std::string& name);
std::string WriteTemp(const std::string& name, const std::string& data);
// Base64 decoded by the openssl command.
std::string Base64Decode(const std::string& text);

// KEY-1/APP/CONT (PIN "12345678") loaded, the facade set up, the session
// store empty, the fake server running.
class CIdDeviceTest : public skftest::CUtilityTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The signature verifies with openssl over SM3 of exactly data.
    static bool OpenSslVerifies(const std::string& certDer, const std::string& sig, const std::string& data);
    CIdServer m_server;
};

}  // namespace idtest

#endif
