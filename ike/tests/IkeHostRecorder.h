// A host callback table that records what the library hands over, and the
// kernel interface, reqids and policy database set up around it.
#ifndef IKE_TESTS_IKE_HOST_RECORDER_H
#define IKE_TESTS_IKE_HOST_RECORDER_H

#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/sp/secpolicy.h"

#include <string>
#include <vector>

// Acts as the host behind the library's callback table: a slot packs its arguments into a record,
// appends it to one shared list and returns a result that the test can set. Tests pick records by
// slot name or walk the list in call order. A scope object resets the shared state, binds such a
// table and brings up the reqids and the policy database, then takes all of it down again. List,
// result, use time and refused direction are function statics, so they last beyond a single test.
struct IkeHostCall {
    explicit IkeHostCall(const char* name) : slot(name) {}
    std::string slot;
    dynamic_ipsec_sa_id_st sa_id{};
    dynamic_ipsec_add_sa_st sa{};
    dynamic_ipsec_policy_id_st policy_id{};
    dynamic_ipsec_add_policy_st policy{};
    std::vector<std::string> texts; // address texts of the network slots; "(null)" for none
    std::vector<int> numbers;
    dynamic_ipsec_vip_st vip{};
};

class IkeHostRecorder {
public:
    static std::vector<IkeHostCall>& Calls()
    {
        static std::vector<IkeHostCall> calls;
        return calls;
    }

    // Copies the matching records in call order and leaves the list untouched, so a second call
    // returns them again. To count only later calls, clear Calls() first.
    static std::vector<IkeHostCall> Take(const std::string& slot)
    {
        std::vector<IkeHostCall> out;
        for (const IkeHostCall& c : Calls()) {
            if (c.slot == slot) {
                out.push_back(c);
            }
        }
        return out;
    }

    // The lambdas capture nothing, which lets them convert to plain function pointers. That is why
    // the data they share sits in static functions and not in an object. Slots without an
    // assignment here stay null.
    static dynamic_kernel_callback_st Table()
    {
        dynamic_kernel_callback_st t{};
        t.dynamic_ipsec_init = [] { return Record("init"); };
        t.dynamic_ipsec_final = [] { return Record("final"); };
        t.dynamic_ipsec_add_sa = [](dynamic_ipsec_sa_id_st* id, dynamic_ipsec_add_sa_st* sa) {
            IkeHostCall c("add_sa");
            c.sa_id = *id;
            c.sa = *sa;
            // the key buffers live for the call only: copies of both
            c.texts.emplace_back(reinterpret_cast<char*>(sa->p_enc_key), sa->p_enc_key ? sa->enc_key_len : 0);
            c.texts.emplace_back(reinterpret_cast<char*>(sa->p_int_key), sa->p_int_key ? sa->int_key_len : 0);
            // The buffers may be gone once the call returns, so the kept record must not point at
            // them.
            c.sa.p_enc_key = nullptr;
            c.sa.p_int_key = nullptr;
            return Push(c);
        };
        t.dynamic_ipsec_delete_sa = [](dynamic_ipsec_sa_id_st* id) {
            IkeHostCall c("delete_sa");
            c.sa_id = *id;
            return Push(c);
        };
        t.dynamic_ipsec_add_sp = [](dynamic_ipsec_policy_id_st* id, dynamic_ipsec_add_policy_st* p) {
            IkeHostCall c("add_sp");
            c.policy_id = *id;
            c.policy = *p;
            // Recorded before the refusal is decided, so a refused policy still shows up among the
            // calls. A refused direction of 0 matches none of the directions 1 to 3.
            int result = Push(c);
            return id->direction == RefusedPolicyDirection() ? -1 : result;
        };
        t.dynamic_ipsec_delete_sp = [](dynamic_ipsec_policy_id_st* id) {
            IkeHostCall c("delete_sp");
            c.policy_id = *id;
            return Push(c);
        };
        t.dynamic_ipsec_flush_sps = [] { return Record("flush_sps"); };
        t.dynamic_ipsec_bypass_socket = [](int fd, int family) { return Record("bypass", {fd, family}); };
        t.dynamic_ipsec_enable_udp_decap = [](int fd, int family, unsigned short port) {
            return Record("udp_decap", {fd, family, port});
        };
        t.dynamic_ipsec_write_esp_in_udp_packet = [](unsigned char* p, int len) {
            IkeHostCall c("esp");
            // The length is given explicitly because packets may hold zero bytes; it must not be
            // negative, since the cast would make a huge size of it.
            c.texts.emplace_back(reinterpret_cast<char*>(p), static_cast<size_t>(len));
            return Push(c);
        };
        // The use time is written whatever Result() holds, so a test can combine a failing return
        // with a filled output.
        t.dynamic_ipsec_query_sp = [](dynamic_ipsec_policy_id_st* id, unsigned int* use) {
            IkeHostCall c("query_sp");
            c.policy_id = *id;
            *use = UseTime();
            return Push(c);
        };
        t.dynamic_net_add_vip = [](char* vip, int prefix, char* iface) { return Net("add_vip", {vip, iface}, prefix); };
        t.dynamic_net_del_vip = [](char* vip, int prefix, char* iface) { return Net("del_vip", {vip, iface}, prefix); };
        t.dynamic_net_add_route = [](char* dst, int prefix, char* gw, char* src, char* iface) {
            return Net("add_route", {dst, gw, src, iface}, prefix);
        };
        t.dynamic_net_del_route = [](char* dst, int prefix, char* gw, char* src, char* iface) {
            return Net("del_route", {dst, gw, src, iface}, prefix);
        };
        t.dynamic_net_add_vip_dns = [](dynamic_ipsec_vip_st* v) { return VipDns("add_vip_dns", v); };
        t.dynamic_net_del_vip_dns = [](dynamic_ipsec_vip_st* v) { return VipDns("del_vip_dns", v); };
        return t;
    }

    // What the policy-usage slot reports: when traffic last passed.
    static unsigned int& UseTime()
    {
        static unsigned int t = 0;
        return t;
    }

    // The direction (1 in, 2 out, 3 forward) whose new policies the host
    // refuses; 0: none.
    static unsigned char& RefusedPolicyDirection()
    {
        static unsigned char direction = 0;
        return direction;
    }

    // What every recorded slot returns.
    static int& Result()
    {
        static int result = 0;
        return result;
    }

private:
    static int Push(const IkeHostCall& c)
    {
        // Kept by value, so a record stays valid after the library's own structures are gone.
        Calls().push_back(c);
        return Result();
    }
    static int Record(const char* slot, std::vector<int> numbers = {})
    {
        IkeHostCall c(slot);
        c.numbers = numbers;
        return Push(c);
    }
    static IkeHostCall NetCall(const char* slot, std::vector<const char*> texts, int prefix)
    {
        IkeHostCall c(slot);
        for (const char* t : texts) {
            // A null pointer has to become some text, since a std::string cannot be built from
            // one; an empty but present text stays empty.
            c.texts.emplace_back(t != nullptr ? t : "(null)");
        }
        c.numbers = {prefix};
        return c;
    }
    static int Net(const char* slot, std::vector<const char*> texts, int prefix)
    {
        return Push(NetCall(slot, texts, prefix));
    }
    // The whole record is kept besides the texts of address, DNS and interface.
    static int VipDns(const char* slot, dynamic_ipsec_vip_st* v)
    {
        IkeHostCall c = NetCall(slot, {v->vip, v->dns, v->iface}, v->prefix);
        c.vip = *v;
        return Push(c);
    }
};

// Binds the library's kernel interface to a recording table and brings up
// the reqids and the policy database; undone in reverse.
class IkeHostScope {
public:
    IkeHostScope() : m_table(IkeHostRecorder::Table())
    {
        // These values outlive the scope before this one: a test that left the result at 17 would
        // otherwise have the next one's slots return 17 during set-up.
        IkeHostRecorder::Calls().clear();
        IkeHostRecorder::Result() = 0;
        IkeHostRecorder::RefusedPolicyDirection() = 0;
        IkeHostRecorder::UseTime() = 0;
        // Bound before the reqids and the database come up, so a table is in place for whatever
        // they ask of the host.
        kernel_dynamic_set_callback(&m_table);
        ike_kernel_if_register();
        // The database is brought up only if the first step succeeded; ok() is true only when both
        // did.
        m_ok = ike_kernel_init_th() == 0 && spd_init() == 0;
    }
    ~IkeHostScope()
    {
        spd_final();
        ike_kernel_final();
        // Unbound last, so the two steps before it still have a table to call, and before the
        // member dies, so the library is not left with a pointer to it.
        kernel_dynamic_set_callback(nullptr);
    }
    bool ok() const { return m_ok; }
    dynamic_kernel_callback_st& table() { return m_table; }

private:
    // The library holds this member's address while bound, so a scope must stay where it was
    // built. Destroying a copy would also take the library down under the original.
    dynamic_kernel_callback_st m_table;
    bool m_ok = false;
};

#endif
