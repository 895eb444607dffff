/*
 * Times the store's basic operations on a real database file: minting a local id for a message
 * already known and for a new one, resolving a local id, and listing accounts. Each benchmark
 * builds its own BenchStore, fills it before the timed loop and then repeats a single call, so no
 * rows carry over from one benchmark to another.
 */
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "storage/db.h"
#include "support/temp_dir.h"

namespace {

using corvale::storage::Db;
using corvale::storage::ProviderRef;
using corvale::types::Provider;

// A store in a fresh temporary folder, removed afterwards.
// A store in a fresh temporary folder with the accounts the benchmarks mint for, removed
// afterwards.
struct BenchStore {
    BenchStore() {
        for (const char* id : {"acct_gmail_ann_example_com", "acct"}) {
            corvale::types::ConnectedAccount account;
            account.id = id;
            account.alias = id;
            account.email = std::string(id) + "@example.com";
            db->upsert_account(account);
        }
    }

    // The folder must be declared before the database: members are initialised in this order, so
    // the path exists when the file is opened, and destroyed in reverse, so the database is closed
    // before its folder goes.
    corvale::testing::TempDir dir;
    std::unique_ptr<Db> db = Db::open(dir.path() / "corvale.sqlite");
};

void mint_existing_id(benchmark::State& state) {
    BenchStore store;
    const ProviderRef origin{Provider::Gmail, "acct_gmail_ann_example_com", "18c2f0a1b2c3d4e5"};
    // Minted once outside the loop, so that even the first timed call finds the id already there.
    store.db->mint_local_id(origin);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.db->mint_local_id(origin));
    }
}
BENCHMARK(mint_existing_id);

void mint_new_id(benchmark::State& state) {
    BenchStore store;
    ProviderRef origin{Provider::Gmail, "acct_gmail_ann_example_com", ""};
    // The counter gives every iteration a message id the store has not seen, so the table grows
    // while the run is timed. Building the short string is part of the measured time.
    std::uint64_t next = 0;
    for (auto _ : state) {
        origin.provider_message_id = "msg" + std::to_string(next++);
        benchmark::DoNotOptimize(store.db->mint_local_id(origin));
    }
}
BENCHMARK(mint_new_id);

void resolve_local_id(benchmark::State& state) {
    BenchStore store;
    // Fills the table with 1000 other ids, so the lookup is not timed on a nearly empty one.
    for (int i = 0; i < 1000; ++i) {
        store.db->mint_local_id({Provider::Gmail, "acct", "m" + std::to_string(i)});
    }
    const std::string id =
        store.db->mint_local_id({Provider::Microsoft, "acct", "AAMkAD="}).value_or("");
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.db->resolve_local_id(id));
    }
}
BENCHMARK(resolve_local_id);

void list_20_accounts(benchmark::State& state) {
    BenchStore store;
    // With the two accounts BenchStore adds itself, each call lists 22.
    for (int i = 0; i < 20; ++i) {
        corvale::types::ConnectedAccount account;
        account.id = "acct_gmail_user" + std::to_string(i) + "_example_com";
        account.alias = "user" + std::to_string(i);
        account.email = account.alias + "@example.com";
        account.display_name = "User " + std::to_string(i);
        store.db->upsert_account(account);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.db->list_accounts());
    }
}
BENCHMARK(list_20_accounts);

}  // namespace

BENCHMARK_MAIN();
