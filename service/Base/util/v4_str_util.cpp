/*
 * Small text helpers: number formatting through a string stream, prefix and suffix tests, integer
 * parsing, cutting out a delimited field and trimming. Overloads that accept a char pointer treat
 * null as an empty string.
 */
#include "v4_util.h"

#include <cstdio>
#include <sstream>

namespace {

template <class T>
std::string StreamText(T v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string TrimBlanks(const std::string& s)
{
    size_t first = s.find_first_not_of(' ');
    // Text of spaces alone, or none, has no first character to keep. Tabs and line ends count as
    // text and are not trimmed.
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

}  // namespace

namespace util {

std::string v4_makestring(const char* s)
{
    return s ? std::string(s) : std::string();
}

std::string to_string(int v) { return StreamText(v); }
std::string to_string(long v) { return StreamText(v); }
std::string to_string(long long v) { return StreamText(v); }
std::string to_string(unsigned int v) { return StreamText(v); }
std::string to_string(unsigned long v) { return StreamText(v); }
std::string to_string(unsigned long long v) { return StreamText(v); }
std::string to_string(bool v) { return v ? "1" : "0"; }

}  // namespace util

bool v4_startwith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0 && s.size() >= prefix.size();
}

bool v4_endwith(const std::string& s, const std::string& suffix)
{
    // Checked first because the subtraction below is unsigned and would wrap for a suffix longer
    // than s.
    if (suffix.size() > s.size()) return false;
    return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int v4_strtoint(const std::string& s)
{
    int value = 0;
    // Leading white space is skipped and parsing stops at the first non-digit, so " 42px" gives
    // 42. Text without a number gives 0, just as "0" does.
    if (sscanf(s.c_str(), "%d", &value) != 1) return 0;
    return value;
}

std::string v4_strcut(const char* text, const std::string& begin, const std::string& end, int& pos)
{
    if (!text) return std::string();
    std::string s(text);
    size_t b = s.find(begin);
    if (b == std::string::npos) return std::string();
    size_t start = b + begin.size();
    // The search starts one past start, so a result has at least one character. For "a=1;" with
    // "a=" and ";", start is 2, e is 3 and the result is "1". pos is set only when both markers
    // are found.
    size_t e = s.find(end, start + 1);
    if (e == std::string::npos) return std::string();
    pos = static_cast<int>(start);
    return s.substr(start, e - start);
}

std::string v4_strtrimblank(std::string s)
{
    return TrimBlanks(s);
}

std::string v4_strtrimblank(const char* s)
{
    return s ? TrimBlanks(s) : std::string();
}
