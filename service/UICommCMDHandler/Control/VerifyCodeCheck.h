// The operator's verification code (work-mode switch, keep-alive stop,
// uninstall): checked here only, with the constants of a settings file that
// root alone may read. Wrong codes in a row stop every check for a while.
#ifndef VERIFYCODECHECK_H
#define VERIFYCODECHECK_H

#include <chrono>
#include <string>

// "<configuration folder>verify_code.conf".
std::string VerifyCodeSettingsPath();

// True when typed is the code of challenge. After 5 wrong codes in a row
// every check fails for 60 s (logged).
bool CheckVerifyCode(const std::string& challenge, const std::string& typed);

// Forgets the wrong codes counted so far.
void ResetVerifyCodeFailures();

// Moves the checks' clock on by step (tests: a lock runs out without
// waiting for it).
void AdvanceVerifyCodeClock(std::chrono::steady_clock::duration step);

#endif
