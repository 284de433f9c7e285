// The operator's verification code (work-mode switch, keep-alive stop,
// uninstall): checked here only, with the constants of a settings file that
// root alone may read. Wrong codes in a row stop every check for a while.
#ifndef VERIFYCODECHECK_H
#define VERIFYCODECHECK_H

#include <chrono>
#include <string>

// "<configuration folder>verify_code.conf".
std::string VerifyCodeSettingsPath();

// True when typed is the code of challenge. After 5 wrong codes within
// 60 s every check fails for 60 s (logged); then the count starts afresh.
bool CheckVerifyCode(const std::string& challenge, const std::string& typed);
// The same check at the time now.
bool CheckVerifyCodeAt(const std::string& challenge, const std::string& typed,
                       std::chrono::steady_clock::time_point now);

// Forgets the wrong codes counted so far and ends a lock.
void ResetVerifyCodeFailures();

// Moves the checks' clock on by step (tests: a lock runs out without
// waiting for it).
void AdvanceVerifyCodeClock(std::chrono::steady_clock::duration step);

#endif
