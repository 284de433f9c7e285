#include "BenchRates.h"

#include <time.h>

#include <cstdio>

namespace smbench {

namespace {

// Each side's rate is the best of kTrials trials of about kSecondsPerTrial of
// its thread's CPU time, the sides taking turns trial by trial: time the
// thread waits for a CPU on a loaded machine is not counted, and a burst of
// other work on the machine falls on one trial of each side, not on a side.
const double kSecondsPerTrial = 0.02;
const int kTrials = 40;

double ThreadCpu()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Calls per CPU second of fn over about kSecondsPerTrial, with `batch` calls
// between clock reads; batch grows until one read covers a tenth of a trial.
double OneTrial(const Op& fn, long& batch)
{
    long calls = 0;
    double start = ThreadCpu(), elapsed = 0;
    while (elapsed < kSecondsPerTrial) {
        double before = elapsed;
        for (long i = 0; i < batch; ++i) fn();
        calls += batch;
        elapsed = ThreadCpu() - start;
        if (elapsed - before < kSecondsPerTrial / 10) batch *= 2;
    }
    return calls / elapsed;
}

std::vector<double> Rates(const std::vector<const Op*>& sides)
{
    std::vector<double> best(sides.size(), 0.0);
    std::vector<long> batch(sides.size(), 1);
    for (const Op* s : sides)
        if (*s) (*s)();
    for (int t = 0; t < kTrials; ++t) {
        for (size_t i = 0; i < sides.size(); ++i) {
            if (!*sides[i]) continue;
            double r = OneTrial(*sides[i], batch[i]);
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
    printf(
        "Each figure: calls per second of the calling thread's CPU time, the best of %d trials of about %.0f ms\n"
        "in which the sides take turns.\n",
        kTrials, kSecondsPerTrial * 1000);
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
