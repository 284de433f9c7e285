// Calls per thread-CPU second of up to three sides of one operation, measured
// in alternating trials so that a busy machine slows every side alike, and
// the printed row.
#ifndef BENCH_SM_BENCHRATES_H
#define BENCH_SM_BENCHRATES_H

#include <functional>
#include <vector>

namespace smbench {

typedef std::function<void()> Op;

void Header();

// Prints ours, GmSSL and OpenSSL in unit (rate * scale), then ours/GmSSL and
// ours/OpenSSL. An empty gmssl is shown as "-". Returns our calls per second.
double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl);

// The same, with the least ours/GmSSL the row aims at printed beside it.
double Row(const char* what, const char* unit, double scale, const Op& ours, const Op& gmssl, const Op& openssl,
           double aimGmssl);

}  // namespace smbench

#endif
