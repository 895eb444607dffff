#include "core/quillmark.h"

namespace corvale::core {
namespace {

[[noreturn]] void not_yet() {
    throw Error("not implemented yet");
}

}  // namespace

ProviderMap default_providers() {
    return {};
}

std::shared_ptr<QuillMark> QuillMark::open(const std::filesystem::path&) {
    not_yet();
}

QuillMark::~QuillMark() = default;

std::optional<types::ConnectedAccount> QuillMark::find_account(
    std::vector<types::ConnectedAccount> accounts, std::string_view selector) {
    for (types::ConnectedAccount& account : accounts) {
        if (account.alias == selector || account.id == selector) {
            return std::move(account);
        }
    }
    return std::nullopt;
}

std::vector<types::ConnectedAccount> QuillMark::list_accounts() const {
    not_yet();
}
std::string QuillMark::remove_account(std::string_view) const {
    not_yet();
}
types::ConnectedAccount QuillMark::set_account_permissions(const std::string&,
                                                           const types::Permissions&) const {
    not_yet();
}
std::vector<types::AuditEvent> QuillMark::recent_audit(std::uint32_t) const {
    not_yet();
}
std::vector<types::Confirmation> QuillMark::pending_confirmations() const {
    not_yet();
}
bool QuillMark::resolve_confirmation(std::int64_t, bool) const {
    not_yet();
}
std::string QuillMark::access_token(const types::ConnectedAccount&) const {
    not_yet();
}
types::SearchResults QuillMark::search(std::string_view, const types::MailSearchQuery&) const {
    not_yet();
}
types::MessageDetail QuillMark::get_message(const std::string&) const {
    not_yet();
}
types::DraftResult QuillMark::create_draft(std::string_view, const types::DraftInput&) const {
    not_yet();
}
types::DraftResult QuillMark::create_draft_reply(const std::string&, const std::string&,
                                                 bool) const {
    not_yet();
}
types::DraftResult QuillMark::draft(const types::ConnectedAccount&, types::Provider,
                                    const DraftCall&) const {
    not_yet();
}
Error QuillMark::map_provider_error(const providers::ProviderError&) {
    return Error("not implemented yet");
}

}  // namespace corvale::core
