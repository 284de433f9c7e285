// Printer: a tree of items to formatted or compact JSON text, written into one
// growing buffer.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JsonInternal.h"

namespace {

// Turns a tree of items into text by walking it recursively and appending to one buffer, of which
// len bytes out of cap are used. Grow is the only place that enlarges it, and since the block may
// move, pointers into data do not survive another append. A false result, from lack of memory, an
// unknown type or too deep nesting, passes up through the callers to Print. Print then frees the
// buffer, so its caller gets the whole text or null.
struct PrintBuffer {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

bool Grow(PrintBuffer& b, size_t extra)
{
    size_t need = b.len + extra;
    if (need <= b.cap) return true;
    // Doubling keeps the total copying proportional to the text: a need of 600 goes from 256 over
    // 512 to 1024.
    size_t cap = b.cap < 256 ? 256 : b.cap;
    while (cap < need) cap *= 2;
    char* data;
    // realloc would bypass custom hooks, so with those the block is allocated, copied and released
    // step by step. On failure b.data is still the old block, which Print releases.
    if (qgjson::DefaultHooks()) {
        data = static_cast<char*>(realloc(b.data, cap));
        if (data == nullptr) return false;
    } else {
        data = static_cast<char*>(qgjson::Alloc(cap));
        if (data == nullptr) return false;
        if (b.data != nullptr) memcpy(data, b.data, b.len);
        qgjson::Release(b.data);
    }
    b.data = data;
    b.cap = cap;
    return true;
}

inline bool Append(PrintBuffer& b, const char* text, size_t n)
{
    if (!Grow(b, n)) return false;
    memcpy(b.data + b.len, text, n);
    b.len += n;
    return true;
}

inline bool AppendChar(PrintBuffer& b, char c) { return Append(b, &c, 1); }

bool AppendTabs(PrintBuffer& b, int n)
{
    if (!Grow(b, static_cast<size_t>(n))) return false;
    memset(b.data + b.len, '\t', static_cast<size_t>(n));
    b.len += static_cast<size_t>(n);
    return true;
}

bool print_int(const cJSON* item, PrintBuffer& b)
{
    // Holds the 20 digits of UINT64_MAX, or a minus sign and 19 digits, filled from the back.
    char text[24];
    char* end = text + sizeof(text);
    char* p = end;
    uint64 v = item->valueint;
    // The top bit means a negative number only with sign -1: 2^64-3 then prints as -3, and
    // otherwise as 18446744073709551613.
    bool negative = item->sign == -1 && static_cast<int64>(v) < 0;
    if (negative) v = 0 - v;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    return Append(b, p, static_cast<size_t>(end - p));
}

// Shortest text that reads back as the same double, always with a fraction or
// an exponent so that it reads back as a double; JSON has no infinity or
// not-a-number, so those print as null.
bool print_double(const cJSON* item, PrintBuffer& b)
{
    double d = item->valuedouble;
    if (!std::isfinite(d)) return Append(b, "null", 4);
    char text[64];
    // Two bytes are held back for the ".0" added below: the value 2 comes out as "2" and becomes
    // "2.0", while "1e+30" already has an exponent.
    auto res = std::to_chars(text, text + sizeof(text) - 2, d);
    char* end = res.ptr;
    if (memchr(text, '.', static_cast<size_t>(end - text)) == nullptr &&
        memchr(text, 'e', static_cast<size_t>(end - text)) == nullptr) {
        *end++ = '.';
        *end++ = '0';
    }
    return Append(b, text, static_cast<size_t>(end - text));
}

// Escape text per byte: 0 copies the byte, 'u' writes \u00XX, else \ and it.
const char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0,
};

bool print_string_ptr(const char* str, PrintBuffer& b)
{
    if (str == nullptr) return Append(b, "\"\"", 2);  // keep the output valid JSON
    size_t len = strlen(str);
    if (!Grow(b, len * 6 + 2)) return false;
    char* o = b.data + b.len;
    *o++ = '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p; ++p) {
        // Bytes from 128 up have zero entries, so UTF-8 sequences are copied unchanged.
        char e = kEscape[*p];
        if (e == 0) {
            *o++ = static_cast<char>(*p);
        } else if (e != 'u') {
            *o++ = '\\';
            *o++ = e;
        } else {
            static const char hex[] = "0123456789abcdef";
            memcpy(o, "\\u00", 4);
            o[4] = hex[*p >> 4];
            o[5] = hex[*p & 15];
            o += 6;
        }
    }
    *o++ = '"';
    b.len = static_cast<size_t>(o - b.data);
    return true;
}

bool print_value(const cJSON* item, int depth, bool fmt, PrintBuffer& b);

bool print_array(const cJSON* child, int depth, bool fmt, PrintBuffer& b)
{
    if (!AppendChar(b, '[')) return false;
    for (; child != nullptr; child = child->next) {
        if (!print_value(child, depth + 1, fmt, b)) return false;
        // Compact output takes just the first byte of ", ", the comma.
        if (child->next != nullptr && !Append(b, ", ", fmt ? 2 : 1)) return false;
    }
    return AppendChar(b, ']');
}

bool print_object(const cJSON* child, int depth, bool fmt, PrintBuffer& b)
{
    if (!fmt) {
        if (!AppendChar(b, '{')) return false;
        for (; child != nullptr; child = child->next) {
            if (!print_string_ptr(child->string, b) || !AppendChar(b, ':') ||
                !print_value(child, depth + 1, fmt, b))
                return false;
            if (child->next != nullptr && !AppendChar(b, ',')) return false;
        }
        return AppendChar(b, '}');
    }
    if (!Append(b, "{\n", 2)) return false;
    for (; child != nullptr; child = child->next) {
        // Array levels count towards the tabs too: a member of an object inside a root array gets
        // two tabs, and the closing brace one.
        if (!AppendTabs(b, depth + 1) || !print_string_ptr(child->string, b) || !Append(b, ":\t", 2) ||
            !print_value(child, depth + 1, fmt, b))
            return false;
        if (child->next != nullptr && !AppendChar(b, ',')) return false;
        if (!AppendChar(b, '\n')) return false;
    }
    return AppendTabs(b, depth) && AppendChar(b, '}');
}

bool print_value(const cJSON* item, int depth, bool fmt, PrintBuffer& b)
{
    // Only the low eight bits select the type, so flag bits above them do not affect printing.
    switch (item->type & 0xFF) {
    case JSON_FALSE: return Append(b, "false", 5);
    case JSON_TRUE: return Append(b, "true", 4);
    case JSON_NULL: return Append(b, "null", 4);
    case JSON_INT: return print_int(item, b);
    case JSON_DOUBLE: return print_double(item, b);
    case JSON_STRING: return print_string_ptr(item->valuestring, b);
    // 512 nested containers print; one more makes the whole print fail rather than yield a
    // shortened text.
    case JSON_ARRAY: return depth < qgjson::kMaxDepth && print_array(item->child, depth, fmt, b);
    case JSON_OBJECT: return depth < qgjson::kMaxDepth && print_object(item->child, depth, fmt, b);
    default: return false;
    }
}

char* Print(const cJSON* item, bool fmt)
{
    if (item == nullptr) return nullptr;
    PrintBuffer b;
    if (!print_value(item, 0, fmt, b) || !AppendChar(b, 0)) {
        qgjson::Release(b.data);
        return nullptr;
    }
    // Ownership passes to the caller, who must release the text with the function that matches the
    // allocation hook.
    return b.data;
}

}  // namespace

extern "C" {

char* cJSON_Print(cJSON* item) { return Print(item, true); }
char* cJSON_PrintUnformatted(cJSON* item) { return Print(item, false); }

}  // extern "C"
