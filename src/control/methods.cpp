#include "control/methods.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "core/quillmark.h"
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

template <typename Record>
Value json_list(const std::vector<Record>& records) {
    Value list = Value::array();
    for (const Record& record : records) {
        list.push_back(Value(types::to_json(record)));
    }
    return list;
}

Value ping(const Value*, const core::QuillMark&) {
    return Value{{"ok", true}};
}

Value status(const Value*, const core::QuillMark& agent) {
    Value result = Value::object();
    result["accounts"] = agent.list_accounts().size();
    result["pendingConfirmations"] = agent.pending_confirmations().size();
    result["version"] = CORVALE_VERSION;
    return result;
}

Value audit_list(const Value* params, const core::QuillMark& agent) {
    const Value* limit = member(params, "limit");
    const std::uint32_t count = limit == nullptr
                                    ? k_default_audit_limit
                                    : json::low_u32(*limit).value_or(k_default_audit_limit);
    return Value{{"events", json_list(agent.recent_audit(count))}};
}

Value accounts_list(const Value*, const core::QuillMark& agent) {
    return Value{{"accounts", json_list(agent.list_accounts())}};
}

Value confirmations_list(const Value*, const core::QuillMark& agent) {
    return Value{{"confirmations", json_list(agent.pending_confirmations())}};
}

Value confirmations_resolve(const Value* params, const core::QuillMark& agent) {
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

Value accounts_set_permissions(const Value* params, const core::QuillMark& agent) {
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
    Value (*run)(const Value* params, const core::QuillMark& agent);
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

Value handle_method(const std::string& method, const Value* params, const core::QuillMark& agent) {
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
