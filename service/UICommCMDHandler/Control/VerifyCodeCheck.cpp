/*
 * Compares a typed code with the one generated from the challenge and the constants of the
 * settings file, and slows down guessing. One failure record serves all callers; its mutex is held
 * for the whole check, so parallel requests cannot slip past the count. A right code clears the
 * record, and enough wrong ones within the window start a lock.
 */
#include "VerifyCodeCheck.h"

#include <QGConfig.h>
#include <TvnLog.h>
#include <VerifyCode.h>
#include <openssl/crypto.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace {

const size_t kMaxFailures = 5;
// Wrong codes this close together lock the check for kLockout.
const auto kWindow = std::chrono::seconds(60);
const auto kLockout = std::chrono::seconds(60);

struct CFailures {
    std::mutex mutex;
    // The times of the latest wrong codes, at most kMaxFailures.
    std::deque<std::chrono::steady_clock::time_point> recent;
    bool locked = false;
    std::chrono::steady_clock::time_point lockedUntil;
    std::chrono::steady_clock::duration clockStep{0};
};

CFailures& Failures()
{
    // Allocated once and never deleted, so that threads still checking while the process exits
    // find it valid.
    static CFailures* failures = new CFailures;
    return *failures;
}

}  // namespace

std::string VerifyCodeSettingsPath() { return std::string(GetCfgDirPath()) + "verify_code.conf"; }

bool CheckVerifyCode(const std::string& challenge, const std::string& typed)
{
    return CheckVerifyCodeAt(challenge, typed, std::chrono::steady_clock::now());
}

bool CheckVerifyCodeAt(const std::string& challenge, const std::string& typed,
                       std::chrono::steady_clock::time_point now)
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    // A test may have moved the checks' clock on to let a lock run out.
    now += f.clockStep;
    // During a lock even the right code is refused, and the attempt is not counted, so further
    // tries do not prolong the lock.
    if (f.locked && now < f.lockedUntil) {
        TvnWriteLog(V4LOG_ERROR, "verification code locked after %d wrong codes within %d s", (int)kMaxFailures,
                    (int)kWindow.count());
        return false;
    }
    f.locked = false;
    long long multiplier = 0, addend = 0;
    // Without usable constants the check fails but records no wrong code.
    if (!read_verifycode_constants(VerifyCodeSettingsPath().c_str(), &multiplier, &addend)) {
        TvnWriteLog(V4LOG_ERROR, "%s must be root's and closed to others: no code accepted",
                    VerifyCodeSettingsPath().c_str());
        return false;
    }
    std::string c = challenge;
    std::string expected = generate_verifycode_with(c, multiplier, addend);
    // The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both;
    // its constant time does not reveal how much of the code was right.
    const bool ok = !challenge.empty() && !typed.empty() && typed.size() == expected.size() &&
                    CRYPTO_memcmp(typed.data(), expected.data(), expected.size()) == 0;
    OPENSSL_cleanse(&expected[0], expected.size());
    if (ok) {
        f.recent.clear();
        return true;
    }
    f.recent.push_back(now);
    // With wrong codes at 0, 10, 20, 30 and 61 s, the last one drops the first (61 - 0 >= 60),
    // four remain and no lock starts.
    while (!f.recent.empty() && (f.recent.size() > kMaxFailures || now - f.recent.front() >= kWindow))
        f.recent.pop_front();
    if (f.recent.size() >= kMaxFailures) {
        // The codes that locked are spent: after the lock the count starts afresh.
        f.recent.clear();
        f.locked = true;
        f.lockedUntil = now + kLockout;
    }
    return false;
}

void ResetVerifyCodeFailures()
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.recent.clear();
    f.locked = false;
    f.clockStep = std::chrono::steady_clock::duration{0};
}

void AdvanceVerifyCodeClock(std::chrono::steady_clock::duration step)
{
    CFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Steps add up until ResetVerifyCodeFailures sets them back to zero.
    f.clockStep += step;
}
