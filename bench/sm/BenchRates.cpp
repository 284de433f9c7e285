#include "BenchRates.h"

#include <chrono>
#include <cstdio>

namespace smbench {

namespace {

const double kSecondsPerTry = 0.1;
const int kTries = 7;

typedef std::chrono::steady_clock Clock;

// Calls per second of fn over about kSecondsPerTry.
double OneTry(const Op& fn)
{
    long calls = 0, batch = 1;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < kSecondsPerTry) {
        for (long i = 0; i < batch; ++i) fn();
        calls += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return calls / elapsed;
}

// Best rate of each side over kTries turns.
std::vector<double> Rates(const std::vector<const Op*>& sides)
{
    std::vector<double> best(sides.size(), 0.0);
    for (const Op* s : sides)
        if (*s) (*s)();
    for (int t = 0; t < kTries; ++t) {
        for (size_t i = 0; i < sides.size(); ++i) {
            if (!*sides[i]) continue;
            double r = OneTry(*sides[i]);
            if (r > best[i]) best[i] = r;
        }
    }
    return best;
}

void Ratio(double ours, double theirs)
{
    if (theirs > 0)
        printf(" %9.2f", ours / theirs);
    else
        printf(" %9s", "-");
}

}  // namespace

void Header()
{
    printf("%-26s %12s %12s %12s %-5s %9s %9s\n", "", "libsmalgo", "GmSSL", "OpenSSL", "unit", "/GmSSL", "/OpenSSL");
}

double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl)
{
    return Row(what, unit, scale, ours, gmssl, openssl, 0);
}

double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl,
           double aimGmssl)
{
    std::vector<double> r = Rates({&ours, &gmssl, &openssl});
    printf("%-26s %12.1f ", what, r[0] * scale);
    if (gmssl)
        printf("%12.1f ", r[1] * scale);
    else
        printf("%12s ", "-");
    printf("%12.1f %-5s", r[2] * scale, unit);
    Ratio(r[0], r[1]);
    Ratio(r[0], r[2]);
    if (aimGmssl > 0) printf("   (aim /GmSSL >= %.2f)", aimGmssl);
    printf("\n");
    fflush(stdout);
    return r[0];
}

}  // namespace smbench
