// The webhook task with retries and signatures, against a loopback receiver that
// answers as each test scripts: the same webhook-id on every attempt, growing
// gaps, final statuses, Retry-After, the bounded queue and the orderly stop.

#include "notifications/webhook_task.hpp"

#include "captured_log.hpp"
#include "test_http_server.hpp"
#include "webhook_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::notifications {
namespace {

using namespace std::chrono_literals;
using testing_http::Answer;
using testing_http::Gate;
using testing_http::Server;
using testing_http::status;

// Equal arguments must give equal ids: the tests build record(1) anew to compare its id with the
// one received. The receivers tell records apart by the amount in the body, so i = 1 gives
// "amount":1001 and i = 2 gives 1002.
std::shared_ptr<const Message> record(int i) {
    NotificationPayload p;
    p.notification_type = "payment_received";
    p.payment_hash = std::string(63, 'a') + static_cast<char>('0' + i % 10);
    p.amount = 1000 + static_cast<std::uint64_t>(i);
    return Message::make(std::move(p));
}

// Used twice: settings() signs with it, and the first test parses it again to work out the
// signature it expects.
const std::string secret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";

// Short back-off so the tests run in well under a second.
using Task = testing_webhook::Runner;

// retries counts the attempts after the first one, so 2 allows three attempts and the log says "of
// 3". The parsed secret is dereferenced unchecked, so the constant above has to stay parseable.
WebhookSettings settings(std::string url, unsigned retries) {
    WebhookSettings s;
    s.url = std::move(url);
    s.retry.max_retries = retries;
    s.retry.first_delay = 40ms;
    s.secrets = *parse_webhook_secrets(secret, "WEBHOOK_SECRET");
    return s;
}

class WebhookRetryTest : public ::testing::Test {
protected:
    std::vector<std::string> log_lines() const { return testing_log::lines(capture_); }
    // As a member of the fixture the capture outlives every Task local to a test body, so lines
    // logged while a Task is being destroyed are still caught.
    log::Capture capture_{"ostrand=trace"};
};

// The receiver fails twice and then accepts. The test follows the delivery from three sides: the
// requests received, the hooks called and the lines logged.
TEST_F(WebhookRetryTest, FailedAttemptsAreRetriedWithTheSameIdAndGrowingGaps) {
    const unsigned answers[] = {500, 503, 200};
    // The index is clamped to 2, so a surplus fourth request would get another 200 and show up in
    // the size check instead of reading past the array.
    Server server([&](const testing_http::Request&, std::size_t i) { return status(answers[std::min<std::size_t>(i, 2)]); });
    std::vector<Outcome> outcomes;
    std::vector<std::chrono::milliseconds> scheduled;
    auto s = settings(server.url("/hook"), 5);
    // The hooks write to plain vectors with no lock. That holds because the test reads them only
    // after the inner block has joined the task, and because the vectors are declared outside that
    // block.
    s.hooks.attempt_ended = [&](Outcome o) { outcomes.push_back(o); };
    s.hooks.retry_scheduled = [&](std::chrono::milliseconds d) { scheduled.push_back(d); };
    const auto m = record(1);
    {
        // Leaving this block closes the channel and joins the task, which works off the pending
        // retries first. Everything checked below is therefore complete.
        Task task(std::move(s));
        task.send(m);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.body, m->json);
        EXPECT_EQ(r.header("webhook-id"), m->id);
        // A missing header becomes 0 here, so the signature check below reports the failure
        // instead of stoll throwing on an empty string.
        const auto ts = std::stoll(r.header("webhook-timestamp").value_or("0"));
        // The signature covers the timestamp, so the expected value is worked out from the
        // timestamp each request carried, not from one shared by all three.
        EXPECT_EQ(r.header("webhook-signature"),
                  sign_webhook(*parse_webhook_secrets(secret, "S"), m->id, ts, m->json));
    }
    // Measured from the answer to the next arrival, so the time the receiver takes over a request
    // does not count as back-off.
    const auto gap1 = requests[1].arrived - *requests[0].answered;
    const auto gap2 = requests[2].arrived - *requests[1].answered;
    EXPECT_GE(gap1, 30ms);  // 40 ms less at most a quarter
    // The delay doubled to 80 ms, less the same quarter.
    EXPECT_GE(gap2, 60ms);
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::retry, Outcome::retry, Outcome::delivered}));
    ASSERT_EQ(scheduled.size(), 2u);
    // As jitter only shortens a delay, the first is at most 40 ms and the second at least 60 ms,
    // so the strict comparison does not depend on luck.
    EXPECT_GT(scheduled[1], scheduled[0]);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The digits after "0." vary with the jitter and are
    // left out.
    EXPECT_EQ(lines[0].rfind(" WARN ostrand: webhook delivery failed: answered 500 (" + m->id + ", attempt 1 of 6; next in 0.", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(" WARN ostrand: webhook delivery failed: answered 503 (" + m->id + ", attempt 2 of 6; next in 0.", 0), 0u) << lines[1];
}

// One receiver serves both endings: record(1) meets a status that is final at once, record(2) one
// that is retried until the attempts run out. With two retries that makes 1 + 3 = 4 requests.
TEST_F(WebhookRetryTest, FinalStatusesAndExhaustedRetriesEndTheDelivery) {
    Server server([](const testing_http::Request& r, std::size_t) {
        return status(r.body.find("\"amount\":1001") != std::string::npos ? 400 : 500);
    });
    {
        Task task(settings(server.url("/hook"), 2));
        task.send(record(1));  // 400: one attempt
        task.send(record(2));  // 500 three times
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("webhook-id"), record(1)->id);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].header("webhook-id"), record(2)->id);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    // Only the first and last lines are compared in full. The two between them announce a next
    // delay, which varies.
    EXPECT_EQ(lines[0], " WARN ostrand: webhook delivery failed: answered 400 (" + record(1)->id +
                            ", attempt 1 of 3; not retried)");
    EXPECT_EQ(lines[3], " WARN ostrand: webhook delivery failed: answered 500 (" + record(2)->id +
                            ", attempt 3 of 3; giving up)");
}

TEST_F(WebhookRetryTest, RetryAfterIsHonouredAndWaitingRetriesDoNotHoldUpNewNotifications) {
    Gate first_failed;
    Server server([&](const testing_http::Request& r, std::size_t) {
        // The gate serves as a flag: wait(0ms) only asks whether it is open. The first attempt of
        // record(1) finds it shut, opens it and gets 429; the retry finds it open and gets 200.
        if (r.header("webhook-id") == record(1)->id && !first_failed.wait(0ms)) {
            first_failed.open();
            return status(429, "Retry-After: 1\r\n");
        }
        return status(200);
    });
    {
        Task task(settings(server.url("/hook"), 3));
        task.send(record(1));
        // The other two are sent only once the first attempt has reached the receiver, which fixes
        // record(1) as the first request.
        ASSERT_TRUE(first_failed.wait());
        task.send(record(2));
        task.send(record(3));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& r : requests) ids.push_back(r.header("webhook-id").value_or(""));
    // The two new ones go out while the first waits out its Retry-After.
    EXPECT_EQ(ids, (std::vector<std::string>{record(1)->id, record(2)->id, record(3)->id, record(1)->id}));
    // A full second is far above the 40 ms back-off, so the gap shows that the header set the
    // wait.
    EXPECT_GE(requests[3].arrived - *requests[0].answered, 1s);
}

// With record(0) held in flight and a bound of 3, records 1 to 3 fill the queue, 4 pushes out 1
// and 5 pushes out 2. The request in flight takes up no place in the queue.
TEST_F(WebhookRetryTest, QueueIsBoundedAndDropsTheOldestWithAWarning) {
    Gate release;
    Server server([&](const testing_http::Request&, std::size_t i) {
        // Only the first request waits for the gate; the later ones are answered at once so that
        // the queue can drain.
        if (i == 0) release.wait();
        return status(200);
    });
    std::vector<std::size_t> lengths;
    std::mutex lengths_mutex;
    auto s = settings(server.url("/hook"), 1);
    s.queue_bound = 3;
    // The hook runs while the test is polling the same vector, so both sides take the mutex.
    s.hooks.queue_length = [&](std::size_t n) {
        std::lock_guard lock(lengths_mutex);
        lengths.push_back(n);
    };
    {
        Task task(std::move(s));
        task.send(record(0));
        ASSERT_TRUE(server.wait_for_requests(1));  // in flight, unanswered
        const auto calls = [&] {
            std::lock_guard lock(lengths_mutex);
            return lengths.size();
        };
        // Taken once record(0) is in flight, so that its own reports are not counted among the
        // five.
        const auto before = calls();
        for (int i = 1; i <= 5; ++i) task.send(record(i));
        // Everything sent reaches the queue although the receiver does not answer:
        // each of the five is taken in (one queue-length report each) before the
        // receiver is let go.
        for (int i = 0; i < 1000 && calls() < before + 5; ++i) std::this_thread::sleep_for(10ms);
        // Exactly five: a push that drops the oldest still makes a single report.
        EXPECT_EQ(calls(), before + 5);
        EXPECT_EQ(task.task().queued(), 3u);
        // This has to come before the block ends, as the Task's destructor waits for deliveries
        // that cannot go on while the first request is unanswered.
        release.open();
    }
    std::vector<std::string> ids;
    for (const auto& r : server.requests()) ids.push_back(r.header("webhook-id").value_or(""));
    EXPECT_EQ(ids, (std::vector<std::string>{record(0)->id, record(3)->id, record(4)->id, record(5)->id}));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  " WARN ostrand: webhook delivery queue is full (3 waiting): dropped the oldest notification " +
                      record(1)->id + "; 1 dropped so far",
                  " WARN ostrand: webhook delivery queue is full (3 waiting): dropped the oldest notification " +
                      record(2)->id + "; 2 dropped so far"}));
    std::lock_guard lock(lengths_mutex);
    // The last report comes after the queue has drained, so a gauge fed by this hook ends at zero.
    EXPECT_EQ(lengths.back(), 0u);
}

// The order of steps matters: one request held in flight, two waiting in the queue, then the stop,
// and only then the answer.
TEST_F(WebhookRetryTest, StopAbandonsWhatWaitsAndSaysHowMany) {
    Gate release;
    Server server([&](const testing_http::Request&, std::size_t) {
        release.wait();
        return status(503);
    });
    Task task(settings(server.url("/hook"), 10));
    task.send(record(0));
    ASSERT_TRUE(server.wait_for_requests(1));
    task.send(record(1));
    task.send(record(2));
    // send() only hands a record to the channel. Without waiting for both to reach the queue, the
    // stop could count fewer than two.
    for (int i = 0; i < 500 && task.task().queued() < 2; ++i) std::this_thread::sleep_for(10ms);
    task.task().stop();
    EXPECT_EQ(task.task().queued(), 0u);
    release.open();
    // Joins the task, so the late 503 has been handled and logged before the checks.
    task.finish();
    // Nothing was attempted after the stop, and the in-flight one was not retried.
    EXPECT_EQ(server.requests().size(), 1u);
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], " WARN ostrand: stopping: 3 webhook deliveries abandoned (2 waiting, 1 in flight)");
    ASSERT_EQ(lines.size(), 2u);
    // Ten retries were allowed, so the attempt is numbered 1 of 11. The line follows the stop
    // message because the 503 arrives only after the gate opens.
    EXPECT_EQ(lines[1], " WARN ostrand: webhook delivery failed: answered 503 (" + record(0)->id +
                            ", attempt 1 of 11; abandoned at stop)");
}

// Retries off but signed: one attempt per notification, any answer counts, and
// the Standard Webhooks headers come along.
TEST_F(WebhookRetryTest, SignedWithoutRetriesIsOneAttempt) {
    // With retries on, a 500 is logged as a failure; with none allowed it ends the delivery
    // silently, as the empty log below shows.
    Server server([](const testing_http::Request&, std::size_t) { return status(500); });
    const auto m = record(7);
    {
        Task task(settings(server.url("/hook"), 0));
        task.send(m);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("webhook-id"), m->id);
    EXPECT_TRUE(requests[0].header("webhook-timestamp"));
    // Only the version prefix is checked here; the first test compares whole signatures.
    EXPECT_EQ(requests[0].header("webhook-signature").value_or("").rfind("v1,", 0), 0u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

// The delivery loop counts every attempt by outcome (a status another attempt
// would not mend is "rejected"; one worth retrying, retried or not, "failed"),
// every retry, and the lag of a webhook that fell behind.
TEST_F(WebhookRetryTest, AttemptsRetriesAndOutcomesAreCounted) {
    Server server([](const testing_http::Request& r, std::size_t) {
        if (r.body.find("\"amount\":1001") != std::string::npos) return status(400);
        if (r.body.find("\"amount\":1002") != std::string::npos) return status(500);
        return status(200);
    });
    struct Case {
        const char* name;
        unsigned retries;
        std::vector<std::string> want;
    };
    // record(2) makes the difference between the cases: with two retries it fails 1 + 2 = 3 times,
    // without retries once. The other two records end after one attempt either way.
    const Case cases[] = {
        {"retries on", 2,
         {"ostrand_webhook_attempts_total{outcome=\"delivered\"} 1", "ostrand_webhook_attempts_total{outcome=\"rejected\"} 1",
          "ostrand_webhook_attempts_total{outcome=\"failed\"} 3", "ostrand_webhook_retries_total 2",
          "ostrand_webhook_queue_length 0"}},
        {"retries off", 0,
         {"ostrand_webhook_attempts_total{outcome=\"delivered\"} 1", "ostrand_webhook_attempts_total{outcome=\"rejected\"} 1",
          "ostrand_webhook_attempts_total{outcome=\"failed\"} 1", "ostrand_webhook_retries_total 0",
          "ostrand_webhook_queue_length 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        {
            Task task(settings(server.url("/hook"), c.retries));
            task.send(record(1));  // 400
            task.send(record(2));  // 500
            task.send(record(3));  // 200
            // Ends the deliveries so that the counters are final. The metrics belong to the
            // Runner, not to the task it resets, so they can still be rendered afterwards.
            task.finish();
            metrics::TextWriter w(text);
            task.metrics().render(w);
        }
        // The newline is part of the search, so a wanted value of 1 does not match a line ending
        // in 12.
        for (const auto& line : c.want) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    }
}

// Where deliveries wait is the queue the task is given: each delivery comes back
// through retry_at() while it has retries left, and is handed to done() once, when
// it ends, whatever its outcome.
TEST_F(WebhookRetryTest, TheGivenQueueSeesEveryRetryAndEveryEnd) {
    // Shared between the queue, which the task owns and calls from its own threads, and the test.
    // It is declared outside the Task's block because Recording keeps a reference to it.
    struct Journal {
        std::mutex mutex;
        std::vector<std::string> events;
        void add(std::string e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
    };
    // The in-memory queue, telling the journal what the task did with it.
    class Recording final : public DeliveryQueue {
    public:
        explicit Recording(Journal& journal) : journal_(journal) {}
        std::size_t bound() const override { return inner_.bound(); }
        std::size_t size() const override { return inner_.size(); }
        std::optional<Delivery> push(Delivery d) override {
            // The number is read before the delivery is moved into the inner queue; the same order
            // is kept in retry_at().
            journal_.add("push " + std::to_string(d.seq));
            return inner_.push(std::move(d));
        }
        std::optional<Delivery> pop_due(Clock::time_point now) override { return inner_.pop_due(now); }
        std::optional<Clock::time_point> next_due() const override { return inner_.next_due(); }
        // Only noted, not passed to the inner queue. attempts includes the one just made, so "done
        // 1 after 2" means a first attempt and one retry.
        void done(const Delivery& d) override {
            journal_.add("done " + std::to_string(d.seq) + " after " + std::to_string(d.attempts));
        }
        std::optional<Delivery> retry_at(Delivery d, Clock::time_point due) override {
            journal_.add("retry " + std::to_string(d.seq) + " after " + std::to_string(d.attempts));
            return inner_.retry_at(std::move(d), due);
        }
        std::size_t clear() override { return inner_.clear(); }

    private:
        Journal& journal_;
        MemoryDeliveryQueue inner_{10};
    };

    Server server([](const testing_http::Request& r, std::size_t) {
        if (r.body.find("\"amount\":1001") != std::string::npos) return status(400);  // final at once
        if (r.body.find("\"amount\":1002") != std::string::npos) return status(503);  // gives up
        return status(200);
    });
    Journal journal;
    {
        Task task(settings(server.url("/hook"), 1), std::make_unique<Recording>(journal));
        task.send(record(1));
        task.send(record(2));
        task.send(record(3));
    }
    std::lock_guard lock(journal.mutex);
    // seq counts from 0 in order of sending, so record(1) is delivery 0, record(2) is 1 and
    // record(3) is 2.
    auto& e = journal.events;
    // Arrival order is kept; the retried one ends after the others.
    EXPECT_EQ(std::count(e.begin(), e.end(), "retry 1 after 1"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "done 1 after 2"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "done 0 after 1"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "done 2 after 1"), 1);
    // Three pushes, one retry and three ends; the total rules out a second done() or an extra
    // retry.
    EXPECT_EQ(e.size(), 3u + 1u + 3u) << ::testing::PrintToString(e);
}

}  // namespace
}  // namespace ostrand::notifications
