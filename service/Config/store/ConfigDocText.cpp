/*
 * Finds where the first JSON value of a text ends by following quotes and brackets, so that a file
 * with anything behind its document can be refused. TextAfterDocument skips white space from that
 * end and reports the offset of what remains. The scan does not check the grammar, which is left
 * to the JSON parser.
 */
#include "ConfigDocText.h"

#include <cstring>

namespace qgcfg {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(const std::string& text, size_t i)
{
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i;
}

// Past the closing quote of the string opening at i, or npos.
size_t EndOfString(const std::string& text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

void DropByteOrderMark(std::string& text)
{
    static const char bom[] = "\xEF\xBB\xBF";
    // A text shorter than three bytes compares unequal and stays as it is.
    if (text.compare(0, 3, bom) == 0) text.erase(0, 3);
}

size_t EndOfFirstValue(const std::string& text)
{
    size_t i = SkipSpace(text, 0);
    if (i >= text.size()) return std::string::npos;
    if (text[i] == '"') return EndOfString(text, i);
    if (text[i] != '{' && text[i] != '[') {
        // A scalar: up to the next delimiter.
        while (i < text.size() && !IsSpace(text[i]) && strchr(",]}", text[i]) == nullptr) ++i;
        return i;
    }
    // Braces and brackets share one counter: {"a":[1]} x counts 1, 2, 1, 0 and ends at offset 9.
    size_t depth = 0;
    while (i < text.size()) {
        char c = text[i];
        // Strings are jumped over whole, so brackets inside them are not counted.
        if (c == '"') {
            i = EndOfString(text, i);
            if (i == std::string::npos) return i;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return std::string::npos;
}

std::string TextAfterDocument(const std::string& text)
{
    size_t end = EndOfFirstValue(text);
    if (end == std::string::npos) return "has no whole JSON document";
    size_t rest = SkipSpace(text, end);
    if (rest == text.size()) return std::string();
    return "has data after its JSON document at byte " + std::to_string(rest);
}

}  // namespace qgcfg
