#include "VerifyCodeCheck.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <VerifyCode.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

namespace {

const int kMaxFailures = 5;
const auto kLockout = std::chrono::seconds(60);

struct CFailures {
    std::mutex mutex;
    int count = 0;
    std::chrono::steady_clock::time_point lockedUntil;
    std::chrono::steady_clock::duration clockStep{0};
};

CFailures& Failures()
{
    static CFailures* failures = new CFailures;
    return *failures;
}

}  // namespace

std::string VerifyCodeSettingsPath() { return std::string(GetCfgDirPath()) + "verify_code.conf"; }

bool CheckVerifyCode(const std::string& challenge, const std::string& typed)
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    const auto now = std::chrono::steady_clock::now() + f.clockStep;
    if (f.count >= kMaxFailures && now < f.lockedUntil) {
        TvnWriteLog(V4LOG_ERROR, "verification code locked after %d wrong codes", f.count);
        return false;
    }
    long long multiplier = 0, addend = 0;
    if (!read_verifycode_constants(VerifyCodeSettingsPath().c_str(), &multiplier, &addend)) {
        TvnWriteLog(V4LOG_ERROR, "%s must be root's and closed to others: no code accepted",
                    VerifyCodeSettingsPath().c_str());
        return false;
    }
    std::string c = challenge;
    std::string expected = generate_verifycode_with(c, multiplier, addend);
    const bool ok = !challenge.empty() && !typed.empty() && typed.size() == expected.size() &&
                    CRYPTO_memcmp(typed.data(), expected.data(), expected.size()) == 0;
    OPENSSL_cleanse(&expected[0], expected.size());
    if (ok) {
        f.count = 0;
        return true;
    }
    if (++f.count >= kMaxFailures) f.lockedUntil = now + kLockout;
    return false;
}

void ResetVerifyCodeFailures()
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.count = 0;
}

void AdvanceVerifyCodeClock(std::chrono::steady_clock::duration step)
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.clockStep += step;
}
