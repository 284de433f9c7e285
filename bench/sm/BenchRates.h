// Calls per thread-CPU second of up to three sides of one operation, measured
// in alternating trials so that a busy machine slows every side alike, and
// the printed row.
#ifndef BENCH_SM_BENCHRATES_H
#define BENCH_SM_BENCHRATES_H

#include <functional>
#include <vector>

namespace smbench {

typedef std::function<void()> Op;

// Rows whose name holds one of these words are measured; none: every row.
void SetFilter(const std::vector<const char*>& words);
bool Wanted(const char* what);

// The rows are measured in passes over them all; Row prints on the last.
int Passes();
void StartPass(int pass);
bool LastPass();

void Header();

// Prints ours, GmSSL and OpenSSL in unit (rate * scale), then ours/GmSSL and
// ours/OpenSSL. An empty gmssl is shown as "-". Returns our calls per second,
// or 0 when the filter skips the row or before the last pass.
double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl);

// The same, with the least ours/GmSSL the row aims at printed beside it.
double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl,
           double aimGmssl);

// A printf-style note under the last row, dropped when that row was skipped.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

double Median(std::vector<double> v);
// The median of ours[t] / theirs[t].
double PairedRatio(const std::vector<double>& ours, const std::vector<double>& theirs);

}  // namespace smbench

#endif
