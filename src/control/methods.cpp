#include "control/methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/quillmark.h"
#include "json/rpc_lines.h"
#include "types/account.h"
#include "types/audit.h"

namespace corvale::control {
namespace {

using json::Value;

constexpr std::uint32_t k_default_audit_limit = 50;

const Value* member(const Value* params, std::string_view key) {
    if (params == nullptr || !params->is_object()) {
        return nullptr;
    }
    auto it = params->find(key);
    return it == params->end() ? nullptr : &*it;
}

void require_params(const Value* params) {
    if (params == nullptr) {
        throw Error("missing params");
    }
}

// Audit events in a page, and the most read from the store at once while a list is written.
constexpr std::uint32_t k_audit_page = 512;

template <typename Record>
Value json_list(const std::vector<Record>& records) {
    Value list = Value::array();
    for (const Record& record : records) {
        list.push_back(Value(types::to_json(record)));
    }
    return list;
}

// The text {"events":[...]} of the newest audit events, a page of them at a time: each page is
// read in a store operation of its own, only when the one before has been taken, so neither the
// reply's memory nor a read of the store grows with the log or lasts while a slow reader takes
// the text. Pages follow the ids down, and events are only ever added above them, so the list is
// the log as it was at the first page.
class AuditPages {
  public:
    // Reads the first page at once, so that a failing store fails the request. Throws store
    // errors.
    AuditPages(const core::QuillMark& agent, std::uint32_t limit) : m_agent(&agent), m_left(limit) {
        read_page();
    }

    bool operator()(std::string& text) {
        if (m_opened) {
            read_page();
        } else {
            text += R"({"events":[)";
            m_opened = true;
        }
        for (const types::AuditEvent& event : m_page) {
            if (m_any) {
                text += ',';
            }
            m_any = true;
            text += json::write_compact(Value(types::to_json(event)));
        }
        // Released, not only emptied: the next page is read only once this text is taken, and
        // until then the reply holds no more than the text.
        std::vector<types::AuditEvent>().swap(m_page);
        if (m_more) {
            return true;
        }
        text += "]}";
        return false;
    }

  private:
    void read_page() {
        const std::uint32_t asked = std::min(m_left, k_audit_page);
        m_page = m_agent->audit_before(m_before, asked);
        m_left -= static_cast<std::uint32_t>(m_page.size());
        m_more = m_page.size() == asked && m_left > 0;
        if (!m_page.empty()) {
            m_before = m_page.back().id;
        }
    }

    const core::QuillMark* m_agent;
    std::uint32_t m_left;
    std::int64_t m_before = std::numeric_limits<std::int64_t>::max();
    std::vector<types::AuditEvent> m_page;
    bool m_more = false;
    bool m_opened = false;
    bool m_any = false;
};

json::Result ping(const Value*, const core::QuillMark&) {
    return Value{{"ok", true}};
}

json::Result status(const Value*, const core::QuillMark& agent) {
    Value result = Value::object();
    result["accounts"] = agent.list_accounts().size();
    result["pendingConfirmations"] = agent.pending_confirmations().size();
    result["version"] = CORVALE_VERSION;
    return result;
}

json::Result audit_list(const Value* params, const core::QuillMark& agent) {
    const Value* limit = member(params, "limit");
    const std::uint32_t count = limit == nullptr
                                    ? k_default_audit_limit
                                    : json::low_u32(*limit).value_or(k_default_audit_limit);
    return json::ResultPieces(AuditPages(agent, count));
}

json::Result accounts_list(const Value*, const core::QuillMark& agent) {
    return Value{{"accounts", json_list(agent.list_accounts())}};
}

json::Result confirmations_list(const Value*, const core::QuillMark& agent) {
    return Value{{"confirmations", json_list(agent.pending_confirmations())}};
}

json::Result confirmations_resolve(const Value* params, const core::QuillMark& agent) {
    require_params(params);
    const Value* id = member(params, "id");
    // Unsigned integers past the signed range would change sign on the way to the store.
    const bool fits = id != nullptr && id->is_number_integer() &&
                      (!id->is_number_unsigned() ||
                       id->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
        throw Error("id is required");
    }
    const Value* approve = member(params, "approve");
    const bool approved = approve != nullptr && approve->is_boolean() && approve->get<bool>();
    return Value{{"resolved", agent.resolve_confirmation(id->get<std::int64_t>(), approved)}};
}

json::Result accounts_set_permissions(const Value* params, const core::QuillMark& agent) {
    require_params(params);
    const Value* account_id = member(params, "accountId");
    if (account_id == nullptr || !account_id->is_string()) {
        throw Error("accountId is required");
    }
    const Value* permissions = member(params, "permissions");
    if (permissions == nullptr) {
        throw Error("permissions is required");
    }
    const types::ConnectedAccount account = agent.set_account_permissions(
        account_id->get<std::string>(), types::read_permissions(*permissions));
    return Value{{"account", Value(types::to_json(account))}};
}

struct Method {
    std::string_view name;
    json::Result (*run)(const Value* params, const core::QuillMark& agent);
    // Answers with a list of stored records, as long as the store makes it.
    bool lists;
};

constexpr Method k_methods[] = {
    {"ping", ping, false},
    {"status", status, false},
    {"audit.list", audit_list, true},
    {"accounts.list", accounts_list, true},
    {"confirmations.list", confirmations_list, true},
    {"confirmations.resolve", confirmations_resolve, false},
    {"accounts.set_permissions", accounts_set_permissions, false},
};

}  // namespace

json::Result handle_method(const std::string& method, const Value* params,
                           const core::QuillMark& agent) {
    for (const Method& entry : k_methods) {
        if (entry.name == method) {
            return entry.run(params, agent);
        }
    }
    throw Error("unknown control method: " + method);
}

bool answers_with_a_list(const std::string& method) {
    for (const Method& entry : k_methods) {
        if (entry.name == method) {
            return entry.lists;
        }
    }
    return false;
}

}  // namespace corvale::control
