/*
 * Prepares and clears the process-wide state that the device tests share, and offers helpers that
 * hand data to the openssl command through temporary files. SetUp starts the key before the
 * facade, and empties the session store before the server runs; TearDown closes the facade before
 * the base fixture ends. File names differ between processes only by the process id, so writing
 * one name twice replaces the first file.
 */
#include "DeviceFixture.h"

#include <TvnUasSdk.h>
#include <qg_testing/Sandbox.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "CUrlUtil.h"
#include "HTTPProtocol.h"
#include "IdAuthFixture.h"
#include "IdentityAuthentFactory.h"
#include "TvnCryptoUtility.h"

namespace idtest {

std::string UrlDecode(const std::string& in)
{
    std::vector<char> out(in.size() + 1);
    int n = HttpDecode(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
    return n < 0 ? "" : std::string(out.data(), static_cast<size_t>(n));
}

std::string FormValue(const std::string& text, const std::string& name)
{
    // Cuts the field out before decoding: an encoded & inside the value would otherwise look like
    // a separator.
    return UrlDecode(FormField(text, name));
}

std::string TempPath(const std::string& name)
{
    return "/tmp/qg-idauth-" + std::to_string(getpid()) + "-" + name;
}

std::string Base64Decode(const std::string& text)
{
    std::string file = TempPath("b64");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(file) << text << "\n";
    std::string out;
    RunCommand("openssl base64 -d -A -in " + file, &out);
    return out;
}

std::string WriteTemp(const std::string& name, const std::string& data)
{
    std::string path = TempPath(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

void CIdDeviceTest::SetUp()
{
    skftest::CUtilityTest::SetUp();
    QG_REQUIRE_MOUNT_SANDBOX();
    StartWithKey();
    // Runs once per process; the facade's Init below is repeated because TearDown closes the
    // facade after each test.
    static bool inited = (TvnUasSdkInit(), true);
    (void)inited;
    CTvnCryptoUtility::Instance()->Init();
    IdentityAuthentFactory::Instance()->Reset();
    CurlLimits() = SCurlLimits();
    CurlLimits().totalSeconds = 20;
    ASSERT_EQ(0, m_server.Start(WithScenario(R"("challenge":{"sid":"challenge-sid","serverRnd":"srv-rnd-0123"})")));
}

void CIdDeviceTest::TearDown()
{
    CTvnCryptoUtility::Instance()->Close();
    m_server.Stop();
    skftest::CUtilityTest::TearDown();
}

bool CIdDeviceTest::OpenSslVerifies(const std::string& certDer, const std::string& sig, const std::string& data)
{
    std::string cert = WriteTemp("cert.der", certDer);
    std::string pub = TempPath("pub.pem");
    std::string dgst = TempPath("dgst");
    std::string sigFile = WriteTemp("sig", sig);
    std::string dataFile = WriteTemp("data", data);
    // pkeyutl gets the bare SM3 digest of data, with no SM2 identity hash mixed in. A step of the
    // chain that fails also gives false.
    return RunCommand("openssl x509 -inform DER -in " + cert + " -pubkey -noout > " + pub) == 0 &&
           RunCommand("openssl dgst -sm3 -binary " + dataFile + " > " + dgst) == 0 &&
           RunCommand("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + dgst + " -sigfile " + sigFile +
                      " >/dev/null 2>&1") == 0;
}

}  // namespace idtest
