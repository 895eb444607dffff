/*
 * Registers responders on a FakeServer that play the OAuth token endpoints and the two mail
 * services. A token request turns a refresh token into an access token, and later mail requests
 * carrying that access token as their bearer token select the mailbox, failure and delay scripted
 * for it. The responders run on the server's threads while a test changes the scripts, so both
 * sides take m_mutex. Holds and delays are only written into the Reply; the server does the
 * waiting after the responder has returned and the mutex is free.
 */
#include "support/fake_mail.h"

#include <nlohmann/json.hpp>

namespace corvale::testing {
namespace {

const std::string k_gmail = "/gmail/v1/users/me";
const std::string k_graph = "/v1.0/me";

// The name is matched together with its "=" at the start of a pair, so in
// "grant_type=refresh_token&refresh_token=rt1" the first pair is passed over and "rt1" is
// returned. The value stays URL-encoded, and a missing name gives the same empty text as an empty
// value.
std::string form_value(const std::string& body, const std::string& name) {
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        std::string pair =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (pair.rfind(name + "=", 0) == 0) {
            return pair.substr(name.size() + 1);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return "";
}

Reply json_reply(const nlohmann::json& body) {
    return Reply{200, body.dump()};
}

nlohmann::json gmail_message(const FakeMessage& message) {
    // nlohmann turns a brace list into an object only when each element is a pair starting with a
    // string. That is why labelIds and the list of headers become arrays, while each header
    // becomes an object.
    return {
        {"id", message.id},
        {"threadId", "thread-" + message.id},
        {"labelIds", {"INBOX", "UNREAD"}},
        {"snippet", "snippet of " + message.id},
        {"payload",
         {{"mimeType", "text/plain"},
          {"headers",
           {{{"name", "From"}, {"value", "Sender <sender@example.com>"}},
            {{"name", "Subject"}, {"value", message.subject}},
            {{"name", "Date"}, {"value", message.received_at}}}},
          {"body", {{"size", 5}, {"data", "SGVsbG8="}}}}},
    };
}

nlohmann::json graph_message(const FakeMessage& message) {
    return {
        {"id", message.id},
        {"subject", message.subject},
        {"from", {{"emailAddress", {{"name", "Sender"}, {"address", "sender@example.com"}}}}},
        {"receivedDateTime", message.received_at},
        {"bodyPreview", "preview of " + message.id},
        {"isRead", false},
        {"hasAttachments", false},
        {"body", {{"contentType", "text"}, {"content", "Hello"}}},
    };
}

// The mailbox's message with that id in one service's wire form, or that service's 404.
Reply message_reply(const std::vector<FakeMessage>& mailbox, const std::string& id,
                    nlohmann::json (*wire_form)(const FakeMessage&)) {
    for (const FakeMessage& message : mailbox) {
        if (message.id == id) {
            return json_reply(wire_form(message));
        }
    }
    return Reply{404, R"({"error":"no such message"})"};
}

}  // namespace

std::string bearer_token(const RecordedRequest& request) {
    std::string value = request.header("Authorization").value_or("");
    const std::string prefix = "Bearer ";
    // The scheme is matched exactly, including its case and the single space; any other
    // Authorization value counts as no token.
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

FakeMail::FakeMail(FakeServer& server) {
    // The responders keep a plain pointer to this object, so it must stay alive for as long as the
    // server may still answer requests.
    Responder tokens = [this](const RecordedRequest& request) { return token_reply(request); };
    server.on("POST", "/token", tokens);
    server.on("POST", "/common/oauth2/v2.0/token", tokens);
    server.on_prefix("GET", k_gmail + "/",
                     [this](const RecordedRequest& r) { return gmail_reply(r); });
    server.on_prefix("POST", k_gmail + "/",
                     [this](const RecordedRequest& r) { return gmail_reply(r); });
    server.on_prefix("GET", k_graph + "/",
                     [this](const RecordedRequest& r) { return graph_reply(r); });
    server.on_prefix("POST", k_graph + "/",
                     [this](const RecordedRequest& r) { return graph_reply(r); });
}

void FakeMail::script_refresh(const std::string& refresh_token, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_refresh_replies[refresh_token] = std::move(reply);
}

void FakeMail::set_mailbox(const std::string& access_token, std::vector<FakeMessage> messages) {
    std::lock_guard lock(m_mutex);
    m_mailboxes[access_token] = std::move(messages);
}

void FakeMail::fail_mailbox(const std::string& access_token, int status) {
    std::lock_guard lock(m_mutex);
    m_failures[access_token] = status;
}

void FakeMail::set_mail_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

void FakeMail::set_mail_delay_for(const std::string& access_token,
                                  std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delays[access_token] = delay;
}

// Expects the caller to hold m_mutex, as do mailbox_failure and mailbox; std::mutex is not
// recursive, so locking here again would be an error. A delay set for the token replaces the
// general one, even when it is shorter.
std::chrono::milliseconds FakeMail::delay_for(const std::string& token) const {
    auto it = m_delays.find(token);
    return it == m_delays.end() ? m_delay : it->second;
}

void FakeMail::hold_refreshes_until(std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_hold_refreshes = count;
}

void FakeMail::hold_listings_until(std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_hold_listings = count;
}

std::size_t FakeMail::refresh_count() const {
    std::lock_guard lock(m_mutex);
    return m_refreshes;
}

// Answers every POST to a token endpoint, whatever its grant: a body without a refresh_token looks
// up the empty text and, unless that is scripted, gets the access token "at-". The count goes up
// before the server holds the reply, so refresh_count() includes refreshes that are still waiting.
Reply FakeMail::token_reply(const RecordedRequest& request) {
    const std::string refresh_token = form_value(request.body, "refresh_token");
    std::lock_guard lock(m_mutex);
    ++m_refreshes;
    Reply reply;
    auto scripted = m_refresh_replies.find(refresh_token);
    if (scripted != m_refresh_replies.end()) {
        reply = scripted->second;
    } else {
        reply = json_reply({{"access_token", "at-" + refresh_token},
                            {"expires_in", 3600},
                            {"token_type", "Bearer"}});
    }
    // This also overwrites the hold_until of a scripted reply, with 0 when no hold is set; a
    // scripted delay is kept.
    reply.hold_until = m_hold_refreshes;
    return reply;
}

std::optional<Reply> FakeMail::mailbox_failure(const std::string& token) const {
    auto failure = m_failures.find(token);
    if (failure == m_failures.end()) {
        return std::nullopt;
    }
    return Reply{failure->second, ""};
}

// An unknown token gives an empty mailbox, so its listing is a normal 200 with no messages rather
// than an error.
std::vector<FakeMessage> FakeMail::mailbox(const std::string& token) const {
    auto it = m_mailboxes.find(token);
    return it == m_mailboxes.end() ? std::vector<FakeMessage>() : it->second;
}

Reply FakeMail::gmail_reply(const RecordedRequest& request) {
    const std::string token = bearer_token(request);
    std::lock_guard lock(m_mutex);
    Reply reply;
    const std::string messages = k_gmail + "/messages";
    // Checked before the routes, so a failing mailbox refuses listings, single messages and drafts
    // alike, and no draft number is used up.
    if (auto failure = mailbox_failure(token)) {
        reply = *failure;
    } else if (request.method == "POST" && request.path == k_gmail + "/drafts") {
        // Both services share m_drafts: a Gmail draft followed by a Graph draft gives
        // "gmail-draft-1" and "graph-draft-2".
        reply = json_reply({{"id", "gmail-draft-" + std::to_string(++m_drafts)}});
    } else if (request.path == messages) {
        nlohmann::json refs = nlohmann::json::array();
        for (const FakeMessage& message : mailbox(token)) {
            refs.push_back({{"id", message.id}});
        }
        reply = json_reply({{"messages", refs}});
        reply.hold_until = m_hold_listings;
    } else if (request.path.rfind(messages + "/", 0) == 0) {
        // Skips the listing path and its slash, so "/gmail/v1/users/me/messages/m1" looks up "m1".
        // A longer path such as ".../m1/x" looks up "m1/x" and normally ends in the 404.
        reply =
            message_reply(mailbox(token), request.path.substr(messages.size() + 1), gmail_message);
    } else {
        reply = Reply{404, R"({"error":"no fake route"})"};
    }
    // Set last, because the branches above replace the whole Reply; failures and 404s are delayed
    // as well.
    reply.delay = delay_for(token);
    return reply;
}

Reply FakeMail::graph_reply(const RecordedRequest& request) {
    const std::string token = bearer_token(request);
    std::lock_guard lock(m_mutex);
    Reply reply;
    const std::string messages = k_graph + "/messages";
    if (auto failure = mailbox_failure(token)) {
        // The POST branch has to come before the listing branch: a draft posted to "/messages" has
        // the same path as a listing and would otherwise be answered with the mailbox.
        reply = *failure;
    } else if (request.method == "POST") {
        // With exceptions turned off, an empty or malformed body parses to a discarded value,
        // which is not an object, so it falls through to the fixed reply subject.
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        std::string subject =
            body.is_object() && body.contains("subject") && body["subject"].is_string()
                ? body["subject"].get<std::string>()
                : "RE: replied";
        reply =
            json_reply({{"id", "graph-draft-" + std::to_string(++m_drafts)}, {"subject", subject}});
    } else if (request.path == messages) {
        nlohmann::json value = nlohmann::json::array();
        for (const FakeMessage& message : mailbox(token)) {
            value.push_back(graph_message(message));
        }
        reply = json_reply({{"value", value}});
        reply.hold_until = m_hold_listings;
    } else if (request.path.rfind(messages + "/", 0) == 0) {
        reply =
            message_reply(mailbox(token), request.path.substr(messages.size() + 1), graph_message);
    } else {
        reply = Reply{404, R"({"error":"no fake route"})"};
    }
    reply.delay = delay_for(token);
    return reply;
}

}  // namespace corvale::testing
