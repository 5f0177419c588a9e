// The JSON request-body reader on the request path (POST /pay, POST /invoice):
// time per body, and heap allocations per body as the counter `allocs`, for the
// usual shapes (object, array, optional members, skipped members) and for the
// refusals a client gets most (wrong type, missing member, malformed text).
//
// Built with -DOSTRAND_BENCH=ON; run it by hand: build/bench/bench/json_reader_bench.
// Not part of bench/run's table.

#include "routes/body_reader.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process; the benchmarks report the count per
// iteration. (Sized and aligned forms fall back to these.) GCC takes the free() of
// what this operator new returned for a mismatch; it is the matching pair here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ostrand::routes;

const std::string invoice =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsy"
    "qcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2"
    "087ne0xh8nhedh8w27kyke0lp53ut353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";

template <class Parse>
void run(benchmark::State& state, const std::string& body, Parse parse) {
    std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto got = parse(body);
        benchmark::DoNotOptimize(got);
    }
    const std::size_t total = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void pay(benchmark::State& state, const std::string& body) { run(state, body, parse_pay_request); }
void invoice_request(benchmark::State& state, const std::string& body) {
    run(state, body, parse_create_invoice_request);
}

void BM_PayObject(benchmark::State& s) { pay(s, R"({"invoice":")" + invoice + R"(","amount":21000})"); }
void BM_PayArray(benchmark::State& s) { pay(s, R"([")" + invoice + R"(",21000])"); }
void BM_InvoiceObject(benchmark::State& s) {
    invoice_request(s, R"({"amount_sats":21000,"description":"coffee for two, with milk",)"
                       R"("description_hash":null,"expiry":3600})");
}
void BM_InvoiceSkipped(benchmark::State& s) {
    invoice_request(s, R"({"amount_sats":21,"memo":{"a":[1,2.5,-3e2,true,false,null,"x\u00e9"],)"
                       R"("b":{"c":[[[]]]}},"expiry":60})");
}
void BM_InvoiceEscapes(benchmark::State& s) {
    invoice_request(s, R"({"amount_sats":1,"description":"caf\u00e9 \ud83d\ude00 \"quoted\"\n\t"})");
}
void BM_RefuseWrongType(benchmark::State& s) {
    invoice_request(s, R"({"amount_sats":2.5e3,"description":"x"})");
}
void BM_RefuseMissing(benchmark::State& s) { invoice_request(s, "{\n  \"description\": \"x\"\n}"); }
void BM_RefuseMalformed(benchmark::State& s) { pay(s, R"({"invoice":"X","amount":1.})"); }
void BM_PaySkipsLargeValue(benchmark::State& s) {
    std::string body = R"({"invoice":"X","pad":[)";
    for (int i = 0; i < 2000; ++i) body += R"({"k":"vvvvvvvvvvvvvvvv","n":[1,2,3]},)";
    body += "null]}";
    pay(s, body);
}

BENCHMARK(BM_PayObject);
BENCHMARK(BM_PayArray);
BENCHMARK(BM_InvoiceObject);
BENCHMARK(BM_InvoiceSkipped);
BENCHMARK(BM_InvoiceEscapes);
BENCHMARK(BM_RefuseWrongType);
BENCHMARK(BM_RefuseMissing);
BENCHMARK(BM_RefuseMalformed);
BENCHMARK(BM_PaySkipsLargeValue);

}  // namespace

BENCHMARK_MAIN();
