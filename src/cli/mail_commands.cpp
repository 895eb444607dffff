#include "cli/mail_commands.h"

#include <ostream>

#include "core/quillmark.h"
#include "types/message.h"
#include "types/search.h"

namespace corvale::cli {

void run_search(const Context& context, const Command& command) {
    const SearchArgs& args = command.search;
    types::MailSearchQuery query;
    if (args.query && !args.query->empty()) {
        query.query = args.query;
    }
    query.from = args.from;
    query.to = args.to;
    query.subject = args.subject;
    query.since = args.since;
    query.before = args.before;
    query.limit = args.limit;
    if (args.unread) {
        query.unread_only = true;
    }

    const types::SearchResults found = context.agent.search(args.account, query);
    if (found.results.empty()) {
        context.out << "(no results)\n";
    }
    for (const auto& message : found.results) {
        context.out << message.local_message_id << "  [" << message.account_alias << "]  "
                    << message.subject << "  (" << message.from.address << ")\n";
    }
    context.out.flush();
    for (const auto& failure : found.partial_failures) {
        context.err << "! " << failure.account_alias << ": " << failure.reason << "\n";
    }
}

void run_read(const Context& context, const Command& command) {
    const types::MessageDetail message = context.agent.get_message(command.read.local_message_id);
    context.out << "From:    " << message.summary.from.address << "\n";
    context.out << "Subject: " << message.summary.subject << "\n";
    context.out << "Date:    " << message.summary.received_at << "\n";
    context.out << "Account: " << message.summary.account_alias << "\n";
    if (!message.attachments.empty()) {
        context.out << "Attachments:\n";
        for (const auto& attachment : message.attachments) {
            context.out << "  - " << attachment.filename << " (" << attachment.size_bytes
                        << " bytes, " << attachment.mime_type << ")\n";
        }
    }
    context.out << "\n" << message.body_text << "\n";
}

void run_draft_reply(const Context& context, const Command& command) {
    const DraftReplyArgs& args = command.draft_reply;
    const types::DraftResult draft =
        context.agent.create_draft_reply(args.local_message_id, args.body, args.reply_all);
    context.out << "Draft created: " << draft.local_draft_id << " \u2014 \"" << draft.subject
                << "\"\n";
}

}  // namespace corvale::cli
