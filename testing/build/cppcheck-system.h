/* System macros cppcheck needs to parse the tree (it reads no system headers):
 * as glibc's <sys/time.h> defines them. */
#define timercmp(a, b, CMP) \
    (((a)->tv_sec == (b)->tv_sec) ? ((a)->tv_usec CMP(b)->tv_usec) : ((a)->tv_sec CMP(b)->tv_sec))

/* OpenSSL's declaration macros the tree uses, as <openssl/engine.h>,
 * <openssl/asn1.h> and <openssl/asn1t.h> define them, less what only the
 * library's own bookkeeping needs: without them the files using them are
 * not analysed at all. */
#define IMPLEMENT_DYNAMIC_BIND_FN(fn)                                  \
    int bind_engine(ENGINE* e, const char* id, const dynamic_fns* fns) \
    {                                                                  \
        (void)fns;                                                     \
        if (!fn(e, id)) return 0;                                      \
        return 1;                                                      \
    }
#define IMPLEMENT_DYNAMIC_CHECK_FN() \
    unsigned long v_check(unsigned long v) { return v >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0; }
#define DECLARE_ASN1_FUNCTIONS(type)                                \
    type* type##_new(void);                                         \
    void type##_free(type* a);                                      \
    type* d2i_##type(type** a, const unsigned char** in, long len); \
    int i2d_##type(const type* a, unsigned char** out);             \
    const ASN1_ITEM* type##_it(void);
#define IMPLEMENT_ASN1_FUNCTIONS(type)                                         \
    type* type##_new(void) { return (type*)ASN1_item_new(type##_it()); }       \
    void type##_free(type* a) { ASN1_item_free((ASN1_VALUE*)a, type##_it()); } \
    type* d2i_##type(type** a, const unsigned char** in, long len)             \
    {                                                                          \
        return (type*)ASN1_item_d2i((ASN1_VALUE**)a, in, len, type##_it());    \
    }                                                                          \
    int i2d_##type(const type* a, unsigned char** out) { return ASN1_item_i2d((const ASN1_VALUE*)a, out, type##_it()); }
#define ASN1_SEQUENCE(tname) static const ASN1_TEMPLATE tname##_seq_tt[]
#define ASN1_SEQUENCE_END(tname) \
    ;                            \
    const ASN1_ITEM* tname##_it(void) { return 0; }
#define ASN1_SIMPLE(stname, field, type)         \
    {                                            \
        0, 0, offsetof(stname, field), #field, 0 \
    }
