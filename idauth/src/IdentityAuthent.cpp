/*
 * Keeps a provider's parameters and reads server replies for the providers. JsonMember is the base
 * of the JSON readers: it takes a null or non-object parent as a missing member, so lookups can be
 * chained without checks in between. JsonIntOf sorts numbers into good, missing and malformed, and
 * ReadCode turns that into a return code and an error text.
 */
#include "IdentityAuthent.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdint>

IdentityAuthent::~IdentityAuthent()
{
    // Wipes the values held here; copies given out by getParam are left to whoever holds them.
    for (auto& p : m_params) WipeText(p.second);
}

void IdentityAuthent::setParam(std::string key, std::string value)
{
    m_params.emplace(std::move(key), std::move(value));
}

std::string IdentityAuthent::getParam(std::string key)
{
    auto it = m_params.find(key);
    return it == m_params.end() ? std::string() : it->second;
}

cJSON* JsonMember(cJSON* object, const char* name)
{
    // The type sits in the low byte and higher bits may carry flags, hence the mask.
    if (object == nullptr || (object->type & 0xff) != JSON_OBJECT) return nullptr;
    return cJSON_GetObjectItem(object, name);
}

const char* JsonString(cJSON* object, const char* name)
{
    cJSON* item = JsonMember(object, name);
    if (item == nullptr || (item->type & 0xff) != JSON_STRING || item->valuestring == nullptr) return nullptr;
    return item->valuestring;
}

const char* const kTextBadNumber = "服务器错误：服务器返回的数值不是整数";

EJsonInt JsonIntOf(cJSON* object, const char* name, int& value)
{
    cJSON* item = JsonMember(object, name);
    if (item == nullptr) return EJsonInt::kMissing;
    const int type = item->type & 0xff;
    if (type == JSON_INT) {
        // Negative integers are two's complement; the others unsigned.
        const bool negative = item->sign == -1 && static_cast<int64>(item->valueint) < 0;
        // A two's complement -5 is compared as signed and accepted, while 2147483648 is one above
        // the limit and malformed.
        if (negative ? static_cast<int64>(item->valueint) < INT32_MIN : item->valueint > INT32_MAX) {
            return EJsonInt::kMalformed;
        }
        value = static_cast<int>(static_cast<int64>(item->valueint));
        return EJsonInt::kOk;
    }
    if (type != JSON_DOUBLE) return EJsonInt::kMissing;
    const double v = item->valuedouble;
    // NaN fails the range test; infinities and fractions fail too.
    if (!(v >= INT32_MIN && v <= INT32_MAX) || std::trunc(v) != v) return EJsonInt::kMalformed;
    value = static_cast<int>(v);
    return EJsonInt::kOk;
}

bool JsonInt(cJSON* object, const char* name, int& value)
{
    if (JsonMember(object, name) == nullptr) return false;
    // JsonIntOf leaves value untouched unless it succeeds, so the 0 promised for other members is
    // set first.
    value = 0;
    JsonIntOf(object, name, value);
    return true;
}

int ReadCode(cJSON* object, const char* name, int& code, int missingCode, const char* missingText, std::string& err)
{
    switch (JsonIntOf(object, name, code)) {
    case EJsonInt::kOk:
        return 0;
    case EJsonInt::kMissing:
        err = missingText;
        return missingCode;
    case EJsonInt::kMalformed:
        break;
    }
    err = kTextBadNumber;
    return kBadNumberCode;
}

void WipeText(std::string& text)
{
    // The wipe comes before clear, which sets the size to 0; OPENSSL_cleanse is used because a
    // plain memset of dying data may be optimised away.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}
