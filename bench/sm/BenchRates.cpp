#include "BenchRates.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace smbench {

namespace {

// Each side runs trials of about kSecondsPerTrial of its thread's CPU time,
// the sides taking turns trial by trial, so time the thread waits for a CPU
// is not counted. The program goes over every row kPasses times, kTrials
// trials a pass, and prints on the last pass: a row's trials are spread over
// the whole run, not gathered in a few seconds of it. A busy machine (a
// neighbour sharing the core or its cache) slows some code more than other
// for seconds at a time, and a row measured in one stretch took that stretch's
// ratio. A row's ratio is the median of the ratios of trials run side by
// side; a reference that refills precomputed batches has several refills in
// a trial.
const double kSecondsPerTrial = 0.05;
const int kTrials = 5;
const int kPasses = 5;

std::vector<const char*> g_filter;
bool g_lastShown = true;
int g_pass = 0;
// each row's trials so far, side by side
std::map<std::string, std::vector<std::vector<double>>> g_trials;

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

// Adds kTrials of each side's rate per trial to rates; an empty side has none.
void Rates(const std::vector<const Op*>& sides, std::vector<std::vector<double>>& rates)
{
    rates.resize(sides.size());
    std::vector<long> batch(sides.size(), 1);
    // a first trial of each side unmeasured: its batch size found, its code
    // and tables in cache, a reference's first batch made
    for (size_t i = 0; i < sides.size(); ++i)
        if (*sides[i]) OneTrial(*sides[i], batch[i]);
    for (int t = 0; t < kTrials; ++t)
        for (size_t i = 0; i < sides.size(); ++i)
            if (*sides[i]) rates[i].push_back(OneTrial(*sides[i], batch[i]));
}

void Ratio(const std::vector<double>& ours, const std::vector<double>& theirs)
{
    if (theirs.empty()) {
        printf(" %9s", "-");
        return;
    }
    printf(" %9.2f", PairedRatio(ours, theirs));
}

}  // namespace

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Passes() { return kPasses; }

void StartPass(int pass) { g_pass = pass; }

bool LastPass() { return g_pass == kPasses - 1; }

double PairedRatio(const std::vector<double>& ours, const std::vector<double>& theirs)
{
    std::vector<double> r;
    for (size_t t = 0; t < ours.size() && t < theirs.size(); ++t)
        if (theirs[t] > 0) r.push_back(ours[t] / theirs[t]);
    return Median(r);
}

void SetFilter(const std::vector<const char*>& words) { g_filter = words; }

bool Wanted(const char* what)
{
    if (g_filter.empty()) return true;
    for (const char* w : g_filter)
        if (strstr(what, w) != nullptr) return true;
    return false;
}

void Header()
{
    printf(
        "Each figure: calls per second of the calling thread's CPU time, the median of %d trials of about %.0f ms\n"
        "in which the sides take turns, spread over %d passes over all rows; each ratio the median of the\n"
        "ratios of trials run side by side.\n",
        kTrials * kPasses, kSecondsPerTrial * 1000, kPasses);
    printf("%-26s %12s %12s %12s %-5s %9s %9s\n", "", "libsmalgo", "GmSSL", "OpenSSL", "unit", "/GmSSL", "/OpenSSL");
}

double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl)
{
    return Row(what, unit, scale, ours, gmssl, openssl, 0);
}

double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl,
           double aimGmssl)
{
    g_lastShown = false;
    if (!Wanted(what)) return 0;
    std::vector<std::vector<double>>& r = g_trials[what];
    Rates({&ours, &gmssl, &openssl}, r);
    if (!LastPass()) return 0;
    g_lastShown = true;
    printf("%-26s %12.1f ", what, Median(r[0]) * scale);
    if (gmssl)
        printf("%12.1f ", Median(r[1]) * scale);
    else
        printf("%12s ", "-");
    printf("%12.1f %-5s", Median(r[2]) * scale, unit);
    Ratio(r[0], r[1]);
    Ratio(r[0], r[2]);
    if (aimGmssl > 0) printf("   (aim /GmSSL >= %.2f)", aimGmssl);
    printf("\n");
    fflush(stdout);
    return Median(r[0]);
}

void Note(const char* format, ...)
{
    if (!g_lastShown) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

}  // namespace smbench
