#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace corvale::testing {

// One message of a scripted mailbox.
struct FakeMessage {
    std::string id;
    std::string subject;
    std::string received_at;  // Gmail's Date header or Graph's receivedDateTime
};

// Scripts the token endpoints, Gmail and Microsoft Graph on a FakeServer. A refresh with refresh
// token RT yields the access token "at-RT" (expires_in 3600) unless scripted otherwise; a
// mailbox is chosen by the bearer token of the mail request. All members are thread-safe.
class FakeMail {
  public:
    explicit FakeMail(FakeServer& server);

    // Answers refreshes of this refresh token with the reply instead.
    void script_refresh(const std::string& refresh_token, Reply reply);
    // The messages the mailbox behind this access token lists, in the service's order.
    void set_mailbox(const std::string& access_token, std::vector<FakeMessage> messages);
    // Every mail request with this access token is answered with the status and an empty body.
    void fail_mailbox(const std::string& access_token, int status);
    // Every mail request (not token requests) waits this long before its answer.
    void set_mail_delay(std::chrono::milliseconds delay);
    // Mail requests with this access token wait this long instead.
    void set_mail_delay_for(const std::string& access_token, std::chrono::milliseconds delay);
    // Token replies, and the first mail request of each search, are held until the server has
    // received that many requests in all (0: not held).
    void hold_refreshes_until(std::size_t count);
    void hold_listings_until(std::size_t count);
    // How many token requests have been answered.
    std::size_t refresh_count() const;

  private:
    Reply token_reply(const RecordedRequest& request);
    Reply gmail_reply(const RecordedRequest& request);
    Reply graph_reply(const RecordedRequest& request);
    std::optional<Reply> mailbox_failure(const std::string& token) const;
    std::vector<FakeMessage> mailbox(const std::string& token) const;
    std::chrono::milliseconds delay_for(const std::string& token) const;

    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_refresh_replies;
    std::map<std::string, std::vector<FakeMessage>> m_mailboxes;
    std::map<std::string, int> m_failures;
    std::chrono::milliseconds m_delay{0};
    std::map<std::string, std::chrono::milliseconds> m_delays;
    std::size_t m_hold_refreshes = 0;
    std::size_t m_hold_listings = 0;
    std::size_t m_refreshes = 0;
    std::size_t m_drafts = 0;
};

// The bearer token of a request, or the empty text.
std::string bearer_token(const RecordedRequest& request);

}  // namespace corvale::testing
