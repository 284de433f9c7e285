/*
 * Pairs an ID type with its encoded bytes and manages both as one heap object. The object takes
 * over the buffer given at creation, lends it out through the getter and releases it on deletion;
 * only cloning duplicates the bytes.
 */
#include "base/identification.h"

#include "pal/vkr_mem.h"

/* Ownership of encoded passes over only on success. On NULL the caller still has to release it, as
   identification_clone does. */
identification_t* identification_new_from_encoding(id_type_e type, vchar_t encoded)
{
    identification_t* p_id = vkr_calloc(1, sizeof(*p_id));
    if (p_id != NULL) {
        p_id->type = type;
        p_id->encoded = encoded;
    }
    return p_id;
}

vkr_i32_t identification_delete(identification_t* p_this)
{
    if (p_this == NULL) {
        return -1;
    }
    vchar_delete(&p_this->encoded);
    vkr_free(p_this);
    return 0;
}

vchar_t identification_get_encoding(const identification_t* p_this)
{
    return p_this != NULL ? p_this->encoded : vchar_empty;
}

id_type_e identification_get_type(const identification_t* p_this)
{
    return p_this != NULL ? p_this->type : ID_ANY;
}

vkr_bool_t identification_equals(const identification_t* p_this, const identification_t* p_other)
{
    if (p_this == NULL || p_other == NULL) {
        return VKR_FALSE;
    }
    return p_this->type == p_other->type && vchar_cmp(p_this->encoded, p_other->encoded) == 0;
}

identification_t* identification_clone(const identification_t* p_this)
{
    identification_t* p_id;
    vchar_t copy;
    if (p_this == NULL) {
        return NULL;
    }
    copy = vchar_clone(p_this->encoded);
    /* An empty copy of non-empty data means the copy failed; an empty source is cloned normally. */
    if (p_this->encoded.len > 0 && copy.len == 0) {
        return NULL;
    }
    p_id = identification_new_from_encoding(p_this->type, copy);
    if (p_id == NULL) {
        vchar_delete(&copy);
    }
    return p_id;
}
