// Provider throughput against the in-process fake server on loopback, and decoding cost of a
// large Graph listing.
#include <benchmark/benchmark.h>

#include "json/json.h"
#include "providers/gmail_provider.h"
#include "providers/microsoft_provider.h"
#include "providers/microsoft_records.h"
#include "support/fake_server.h"

namespace {

using corvale::json::Value;
using corvale::testing::EndpointBaseOverride;
using corvale::testing::FakeServer;
using corvale::testing::RecordedRequest;
using corvale::testing::Reply;

// Times searches of 100 messages, each costing that many requests, and reports the request rate.
void search_100_messages(benchmark::State& state, const corvale::providers::MailProvider& provider,
                         int requests_per_search) {
    // The first argument is left empty and the token is a fixed word, since the replies are canned
    // by the callers. The limit must stay equal to the count checked after each search, and to the
    // number of messages the callers' servers hold.
    corvale::types::MailSearchQuery query;
    query.limit = 100;
    for (auto _ : state) {
        auto found = provider.search_messages({}, "token", query);
        // A failed or short search would finish early and look fast, so it ends the run with an
        // error instead of a time. SkipWithError does not leave the loop by itself, hence the
        // break.
        if (!found || found->size() != 100) {
            state.SkipWithError("search failed");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    // kIsRate divides the total by the elapsed time: 50 searches of 101 requests in 2 seconds are
    // reported as 50 * 101 / 2 = 2525 requests per second.
    state.counters["requests_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * requests_per_search, benchmark::Counter::kIsRate);
}

// The index makes each id and subject distinct and alternates isRead, even ones being read. The
// preview is plain letters that need no escaping, so preview_bytes sets its encoded length exactly
// and with it the size of the listing.
std::string graph_message(int i, std::size_t preview_bytes) {
    Value message = {
        {"id", "AAMkAGI2TG93AAA=" + std::to_string(i)},
        {"subject", "Quarterly report " + std::to_string(i)},
        {"from", {{"emailAddress", {{"name", "Ann Lee"}, {"address", "ann@example.com"}}}}},
        {"toRecipients", {{{"emailAddress", {{"name", "Me"}, {"address", "me@example.com"}}}}}},
        {"ccRecipients", Value::array()},
        {"receivedDateTime", "2026-01-05T10:00:00Z"},
        {"sentDateTime", "2026-01-05T09:59:58Z"},
        {"bodyPreview", std::string(preview_bytes, 'p')},
        {"isRead", i % 2 == 0},
        {"hasAttachments", false}};
    return corvale::json::write_compact(message);
}

std::string graph_listing(int count, std::size_t preview_bytes) {
    std::string body = R"({"@odata.context":"ctx","value":[)";
    for (int i = 0; i < count; ++i) {
        // The comma goes before every message but the first, so a count of 0 still gives valid
        // JSON with an empty list.
        if (i > 0) {
            body += ',';
        }
        body += graph_message(i, preview_bytes);
    }
    body += "]}";
    return body;
}

// A search here costs 101 requests: one for the list, which holds only ids, then one for each of
// the 100 messages. The server and its replies are set up before the timed loop, so they cost
// nothing in the result.
void BM_GmailSearch100Messages(benchmark::State& state) {
    FakeServer server;
    Value list = {{"messages", Value::array()}};
    for (int i = 0; i < 100; ++i) {
        list["messages"].push_back({{"id", "18c2f3a9b0" + std::to_string(i)}});
    }
    server.on("GET", "/gmail/v1/users/me/messages", Reply{200, corvale::json::write_compact(list)});
    const std::string metadata =
        R"({"id":"x","threadId":"t","labelIds":["INBOX","UNREAD"],"snippet":"Hello there",)"
        R"("payload":{"headers":[{"name":"From","value":"Ann Lee <ann@example.com>"},)"
        R"({"name":"Subject","value":"Quarterly report"},)"
        R"({"name":"Date","value":"Mon, 5 Jan 2026 10:00:00 +0000"}]}})";
    // The trailing slash keeps this prefix apart from the list path registered above. Every
    // message gets the same metadata, whatever id was asked for.
    server.on_prefix("GET", "/gmail/v1/users/me/messages/", [&](const RecordedRequest&) {
        return Reply{200, metadata};
    });
    EndpointBaseOverride endpoint(server.base_url());
    search_100_messages(state, corvale::gmail::GmailProvider(), 101);
    // A plain total rather than a rate: the connections this server accepted over all iterations
    // of the run. Set against 101 requests per search, it shows how far connections are reused.
    state.counters["connections"] = static_cast<double>(server.connection_count());
}
// Real time is used because a search mostly waits on the loopback server, which the CPU time of
// the calling thread would leave out.
BENCHMARK(BM_GmailSearch100Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing already carries the full messages, so one request answers the whole search, against
// 101 for Gmail.
void BM_GraphSearch100Messages(benchmark::State& state) {
    FakeServer server;
    server.on("GET", "/v1.0/me/messages", Reply{200, graph_listing(100, 200)});
    EndpointBaseOverride endpoint(server.base_url());
    search_100_messages(state, corvale::microsoft::MicrosoftProvider(), 1);
    state.counters["messages_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 100, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GraphSearch100Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 1 MB: 1000 messages with 800-byte previews.
const std::string& one_megabyte_listing() {
    // Built on first use and then shared by both benchmarks below, which fetch it before their
    // loops, so that building it is never timed and both work on the same bytes.
    static const std::string body = graph_listing(1000, 800);
    return body;
}

void BM_DecodeGraphListing1MB(benchmark::State& state) {
    const std::string& body = one_megabyte_listing();
    for (auto _ : state) {
        auto list = corvale::microsoft::decode_message_list(body);
        if (!list || list->value.size() != 1000) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(list);
    }
    // Bytes per iteration times iterations, from which the library prints a throughput that stays
    // comparable if the listing changes size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeGraphListing1MB)->Unit(benchmark::kMillisecond);

// The parse alone, to show how much of the decoding is parsing.
void BM_ParseGraphListing1MBOnly(benchmark::State& state) {
    const std::string& body = one_megabyte_listing();
    for (auto _ : state) {
        auto value = corvale::json::parse_unique_keys(body);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseGraphListing1MBOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
