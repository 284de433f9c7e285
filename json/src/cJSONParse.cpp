// Parser: JSON text to a tree of items, integers kept exact in 64 bits.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "JsonInternal.h"

namespace {

// Parses text by recursive descent, filling items as it reads. Each parse function takes a pointer
// to the first byte of its construct and returns the one just past it, or null on failure;
// whitespace is skipped between these calls. A child is linked into its parent before its own text
// is read, so after a failure cJSON_Parse can free the whole partial tree through the root. g_ep
// holds the failing position for the calling thread, or null when memory ran out.
thread_local const char* g_ep = nullptr;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The terminator minus one wraps to 255 and stops the loop, so it never leaves the text; a space
// gives 31 and is passed over.
inline const char* skip(const char* in)
{
    while (static_cast<unsigned char>(*in - 1) < 32) ++in;  // bytes 1..32
    return in;
}

cJSON* NewItemOrFail()
{
    cJSON* item = qgjson::NewItem();
    // A null position tells lack of memory apart from bad text.
    if (item == nullptr) g_ep = nullptr;
    return item;
}

const char* parse_value(cJSON* item, const char* value, int depth);

// Links a new zeroed item after prev (or as the first child); prev moves to it.
cJSON* LinkNewChild(cJSON* parent, cJSON*& prev)
{
    cJSON* child = NewItemOrFail();
    if (child == nullptr) return nullptr;
    if (prev == nullptr) {
        parent->child = child;
    } else {
        prev->next = child;
        child->prev = prev;
    }
    prev = child;
    return child;
}

// Reads up to four hex digits at p, never past end; moves p past four characters.
unsigned ReadHex4(const char*& p, const char* end)
{
    unsigned v = 0;
    const char* stop = (end - p) < 4 ? end : p + 4;
    for (const char* q = p; q < stop; ++q) {
        char c = *q;
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // Digits before the first other character count: "12zz" gives 0x12, and p still passes all
        // four.
        v = v * 16 + d;
    }
    p = stop;
    return v;
}

char* WriteUtf8(char* out, unsigned cp)
{
    static const unsigned char firstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    // For 0xE9 len is 2: the low six bits give 0xA9, and the remaining 3 joins the mark 0xC0 to
    // give 0xC3.
    int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    for (int i = len - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(cp | firstByteMark[len]);
    return out + len;
}

// Decodes a \u escape whose "\u" is already consumed; p stays before end.
char* DecodeUnicode(char* out, const char*& p, const char* end)
{
    unsigned cp = ReadHex4(p, end);
    // A zero would end the C string early and a low surrogate means nothing alone, so neither
    // writes a byte.
    if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return out;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return out;
        p += 2;
        unsigned low = ReadHex4(p, end);
        if (low < 0xDC00 || low > 0xDFFF) return out;
        // Each half carries ten bits: D83D and DE00 give 0xF400 | 0x200 = 0xF600, and adding
        // 0x10000 makes 0x1F600.
        cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
    }
    return WriteUtf8(out, cp);
}

// Reads a quoted string at str into a new text; an unclosed string fails.
const char* parse_string(const char* str, char** text)
{
    if (*str != '"') {
        g_ep = str;
        return nullptr;
    }
    const char* p = str + 1;
    const char* end = p;
    bool escaped = false;
    for (;;) {
        end += strcspn(end, "\"\\");
        if (*end == '"') break;
        // Catches the end of the text and also a backslash that is its last byte, where jumping
        // two bytes would step over the terminator.
        if (*end == 0 || end[1] == 0) {
            g_ep = str;
            return nullptr;
        }
        escaped = true;
        end += 2;
    }
    size_t span = static_cast<size_t>(end - p);
    char* out = static_cast<char*>(qgjson::Alloc(span + 1));
    if (out == nullptr) {
        g_ep = nullptr;
        return nullptr;
    }
    char* o = out;
    if (!escaped) {
        memcpy(out, p, span);
        o += span;
    } else {
        while (p < end) {
            if (*p != '\\') {
                *o++ = *p++;
                continue;
            }
            char c = p[1];
            p += 2;
            switch (c) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': o = DecodeUnicode(o, p, end); break;
            default: *o++ = c; break;
            }
        }
    }
    *o = 0;
    *text = out;
    return end + 1;
}

// Value of a literal that from_chars found out of range: infinity or zero by
// the literal's decimal order.
double OutOfRange(const char* intDigits, int nInt, const char* frac, long long exp10)
{
    // order places the first non-zero digit relative to the decimal point: 1e400 gives 1+400 = 401
    // and infinity, 0.001e-400 gives -2-400 = -402 and zero.
    long long order = nInt;
    if (nInt == 0 && frac != nullptr) {
        while (*frac == '0') {
            ++frac;
            --order;
        }
    }
    order += exp10;
    return order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

void SetDouble(cJSON* item, double v, int sign)
{
    item->type = JSON_DOUBLE;
    item->valuedouble = v;
    item->valueint = qgjson::ClampToUint64(v);
    item->sign = sign;
}

// Texts that are not numbers ("-", "-e5", "1e", "1e+") are refused; the
// error points at the number's start.
const char* parse_number(cJSON* item, const char* num)
{
    const char* start = num;
    int sign = 1;
    if (*num == '-') {
        sign = -1;
        ++num;
    }
    const char* mantissa = num;
    if (!IsDigit(*num)) {
        g_ep = start;
        return nullptr;
    }
    if (*num == '0') ++num;
    const char* intDigits = num;
    uint64 mag = 0;
    bool overflow = false;
    if (*num >= '1' && *num <= '9') {
        const uint64 limit = UINT64_MAX / 10;
        for (; IsDigit(*num); ++num) {
            unsigned d = static_cast<unsigned>(*num - '0');
            // UINT64_MAX ends in 5, so after 1844674407370955161 a digit up to 5 still fits and 6
            // overflows. The literal is then read again as a double and mag is ignored.
            if (mag > limit || (mag == limit && d > UINT64_MAX % 10)) overflow = true;
            else mag = mag * 10 + d;
        }
    }
    int nInt = static_cast<int>(num - intDigits);
    const char* frac = nullptr;
    // A point counts only with a digit after it; otherwise the number ends before the point.
    if (*num == '.' && IsDigit(num[1])) {
        frac = ++num;
        while (IsDigit(*num)) ++num;
    }
    long long exp10 = 0;
    if (*num == 'e' || *num == 'E') {
        ++num;
        int esign = 1;
        if (*num == '+' || *num == '-') esign = *num++ == '-' ? -1 : 1;
        if (!IsDigit(*num)) {
            g_ep = start;
            return nullptr;
        }
        for (; IsDigit(*num); ++num) {
            // Further digits are still consumed, but the value stops growing below 10^9, so a long
            // exponent cannot overflow it.
            if (exp10 < 100000000) exp10 = exp10 * 10 + (*num - '0');
        }
        exp10 *= esign;
    }
    // Integers beyond the 64-bit range (below -2^63 when negative) stay doubles.
    const uint64 negLimit = uint64(1) << 63;
    if (frac == nullptr && exp10 == 0 && !overflow && (sign == 1 || mag <= negLimit)) {
        item->type = JSON_INT;
        item->sign = sign;
        // Negative integers are kept as two's complement: -3 is stored as 2^64-3, and -2^63 is the
        // lowest that fits.
        item->valueint = sign == -1 ? 0 - mag : mag;
        item->valuedouble = sign == -1 ? -static_cast<double>(mag) : static_cast<double>(mag);
        return num;
    }
    double v = 0.0;
    // Zero with only an exponent, such as 0e5, skips the conversion and stays 0.0.
    if (nInt > 0 || frac != nullptr) {
        auto res = std::from_chars(mantissa, num, v);
        if (res.ec == std::errc::result_out_of_range) v = OutOfRange(intDigits, nInt, frac, exp10);
    }
    SetDouble(item, sign == -1 ? -v : v, sign);
    return num;
}

const char* parse_array(cJSON* item, const char* value, int depth)
{
    item->type = JSON_ARRAY;
    value = skip(value + 1);
    if (*value == ']') return value + 1;
    cJSON* prev = nullptr;
    for (;;) {
        // The child is linked before a value is known to follow; for "[1,]" parse_value then
        // refuses the bracket and the parse fails there.
        cJSON* child = LinkNewChild(item, prev);
        if (child == nullptr) return nullptr;
        value = parse_value(child, value, depth);
        if (value == nullptr) return nullptr;
        value = skip(value);
        if (*value == ']') return value + 1;
        if (*value != ',') {
            g_ep = value;
            return nullptr;
        }
        value = skip(value + 1);
    }
}

const char* parse_object(cJSON* item, const char* value, int depth)
{
    item->type = JSON_OBJECT;
    value = skip(value + 1);
    if (*value == '}') return value + 1;
    cJSON* prev = nullptr;
    for (;;) {
        cJSON* child = LinkNewChild(item, prev);
        if (child == nullptr) return nullptr;
        // The name goes straight into the linked child, so it is freed with the tree if a later
        // step fails.
        value = parse_string(skip(value), &child->string);
        if (value == nullptr) return nullptr;
        value = skip(value);
        if (*value != ':') {
            g_ep = value;
            return nullptr;
        }
        value = parse_value(child, skip(value + 1), depth);
        if (value == nullptr) return nullptr;
        value = skip(value);
        if (*value == '}') return value + 1;
        if (*value != ',') {
            g_ep = value;
            return nullptr;
        }
        value = skip(value + 1);
    }
}

const char* parse_value(cJSON* item, const char* value, int depth)
{
    switch (*value) {
    case 'n':
        if (strncmp(value, "null", 4) == 0) {
            item->type = JSON_NULL;
            return value + 4;
        }
        break;
    case 'f':
        if (strncmp(value, "false", 5) == 0) {
            item->type = JSON_FALSE;
            return value + 5;
        }
        break;
    case 't':
        if (strncmp(value, "true", 4) == 0) {
            item->type = JSON_TRUE;
            item->valueint = 1;
            return value + 4;
        }
        break;
    case '"':
        item->type = JSON_STRING;
        return parse_string(value, &item->valuestring);
    case '[':
    case '{':
        // depth counts the containers around this one, so 512 nested ones are read and the 513th
        // fails at its opening bracket. The limit also bounds the recursion.
        if (depth >= qgjson::kMaxDepth) break;
        return *value == '[' ? parse_array(item, value, depth + 1) : parse_object(item, value, depth + 1);
    default:
        if (*value == '-' || IsDigit(*value)) return parse_number(item, value);
        break;
    }
    g_ep = value;
    return nullptr;
}

}  // namespace

extern "C" {

cJSON* cJSON_Parse(const char* value)
{
    cJSON* root = qgjson::NewItem();
    // Drops the position of an earlier failure; with a null value it stays null.
    g_ep = nullptr;
    if (root == nullptr) return nullptr;
    if (value == nullptr || parse_value(root, skip(value), 0) == nullptr) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

// The pointer leads into the text last given to cJSON_Parse on this thread and is usable only as
// long as that text lives.
const char* cJSON_GetErrorPtr(void) { return g_ep; }

}  // extern "C"
