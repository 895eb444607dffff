#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace corvale::testing {
namespace {

class PersistAccountTest : public CoreFixture {};

struct AddressCase {
    std::string email;
    std::optional<std::string> alias;
    types::Provider provider;
    std::string id;
    std::string stored_alias;
};

TEST_F(PersistAccountTest, DerivesIdAndAliasFromTheAddress) {
    const std::vector<AddressCase> cases = {
        {"Ann.Lee+news@Example.COM", std::nullopt, types::Provider::Gmail,
         "acct_gmail_ann_lee_news_example_com", "Ann.Lee+news"},
        {"Jos\xC3\xA9@ex-1.org", std::nullopt, types::Provider::Microsoft,
         "acct_microsoft_jos__ex_1_org", "Jos\xC3\xA9"},
        {"\xF0\x9F\x93\xA7z@x", std::string("mail"), types::Provider::Gmail, "acct_gmail__z_x",
         "mail"},
        {"a@b@c", std::string(""), types::Provider::Gmail, "acct_gmail_a_b_c", ""},
        {"no-at-sign", std::nullopt, types::Provider::Gmail, "acct_gmail_no_at_sign", "no-at-sign"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.email);
        const types::ConnectedAccount account =
            m_quill->persist_oauth_account(c.provider, {c.email, "rt-" + c.email}, c.alias);
        EXPECT_EQ(account.id, c.id);
        EXPECT_EQ(account.alias, c.stored_alias);
        EXPECT_EQ(account.email, c.email);
        EXPECT_EQ(m_db->get_account(c.id), account);
        EXPECT_EQ(m_secrets->peek(c.id), "rt-" + c.email);
    }
    EXPECT_EQ(audit_actions(), std::vector<std::string>(cases.size(), "account_added"));
}

TEST_F(PersistAccountTest, AKeyringFailureStoresNothing) {
    m_secrets->fail_with("the keyring is locked");
    EXPECT_EQ(
        chain_of([&] {
            m_quill->persist_oauth_account(types::Provider::Gmail, {"a@b.c", "rt"}, std::nullopt);
        }),
        (std::vector<std::string>{"writing secret to keyring", "the keyring is locked"}));
    EXPECT_TRUE(m_quill->list_accounts().empty());
    EXPECT_TRUE(audit_actions().empty());
}

}  // namespace
}  // namespace corvale::testing
