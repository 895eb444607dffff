// Search across accounts against the fake mail server: how close the wall time of a search over
// four accounts comes to the floor of one account's request chain, and what minting new local
// ids costs next to it.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/clock.h"
#include "core/quillmark.h"
#include "storage/db.h"
#include "support/fake_mail.h"
#include "support/fake_server.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace {

using namespace corvale;

constexpr int k_accounts = 4;
constexpr int k_messages = 25;
constexpr auto k_delay = std::chrono::milliseconds(20);

struct World {
    testing::TempDir home;
    testing::FakeServer server;
    testing::EndpointBaseOverride endpoint{server.base_url()};
    testing::FakeMail mail{server};
    storage::Db* db = nullptr;
    std::shared_ptr<core::QuillMark> quill;

    World() {
        ::setenv("QUILLMARK_GOOGLE_CLIENT_ID", "google-id", 1);
        ::setenv("QUILLMARK_GOOGLE_CLIENT_SECRET", "google-secret", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        auto store = storage::Db::open(home.path() / "corvale.sqlite");
        db = store.get();
        auto secrets = std::make_unique<testing::MemorySecretStore>();
        for (int a = 0; a < k_accounts; ++a) {
            types::ConnectedAccount account;
            account.id = "acct_gmail_user" + std::to_string(a);
            account.alias = "user" + std::to_string(a);
            account.email = account.alias + "@example.com";
            db->upsert_account(account);
            secrets->set(account.id, "rt-" + account.alias);
        }
        quill = std::make_shared<core::QuillMark>(std::move(store), core::default_providers(),
                                                  std::move(secrets), core::steady_clock());
    }

    ~World() { quill.reset(); }

    void fill_mailbox(int account, int count, const std::string& id_prefix) {
        std::vector<testing::FakeMessage> messages;
        for (int m = 0; m < count; ++m) {
            messages.push_back({id_prefix + std::to_string(m), "subject " + std::to_string(m),
                                "2026-01-" + std::to_string(10 + m % 20)});
        }
        mail.set_mailbox("at-rt-user" + std::to_string(account), std::move(messages));
    }
};

types::MailSearchQuery query_of(std::uint32_t limit) {
    types::MailSearchQuery query;
    query.limit = limit;
    return query;
}

// Four accounts of 25 messages, 20 ms per request: each account's chain is 1 listing plus 25
// message requests in sequence, so the floor is 26 x 20 ms whatever the number of accounts.
void BM_SearchFourAccountsWithDelay(benchmark::State& state) {
    World world;
    for (int a = 0; a < k_accounts; ++a) {
        world.fill_mailbox(a, k_messages, "m" + std::to_string(a) + "-");
    }
    world.quill->search("all", query_of(100));  // tokens cached and local ids minted beforehand
    world.mail.set_mail_delay(k_delay);
    const double floor_ms = (k_messages + 1) * static_cast<double>(k_delay.count());
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        types::SearchResults results = world.quill->search("all", query_of(100));
        total_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        benchmark::DoNotOptimize(results);
        if (results.results.size() != k_accounts * k_messages) {
            state.SkipWithError("unexpected result count");
        }
    }
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio_to_floor"] =
        total_ms / static_cast<double>(state.iterations()) / floor_ms;
}
BENCHMARK(BM_SearchFourAccountsWithDelay)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// One search of one account listing 100 messages, no delay: every id new (100 inserts, each its
// own WAL commit) against every id already minted (100 lookups).
void BM_SearchHundredMessagesMinting(benchmark::State& state) {
    const bool fresh_ids = state.range(0) == 1;
    World world;
    world.fill_mailbox(0, 100, "warm-");
    world.quill->search("user0", query_of(100));
    int round = 0;
    for (auto _ : state) {
        if (fresh_ids) {
            state.PauseTiming();
            world.fill_mailbox(0, 100, "r" + std::to_string(round++) + "-");
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(world.quill->search("user0", query_of(100)));
    }
}
BENCHMARK(BM_SearchHundredMessagesMinting)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("new_ids")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The store's share alone: minting 100 new local ids, one insert and commit each.
void BM_MintHundredNewIds(benchmark::State& state) {
    World world;
    int round = 0;
    for (auto _ : state) {
        const std::string prefix = "n" + std::to_string(round++) + "-";
        for (int m = 0; m < 100; ++m) {
            benchmark::DoNotOptimize(world.db->mint_local_id(types::ProviderRef{
                types::Provider::Gmail, "acct_gmail_user0", prefix + std::to_string(m)}));
        }
    }
}
BENCHMARK(BM_MintHundredNewIds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
