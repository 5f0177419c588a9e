#pragma once
// The webhook task as the service runs it (its intake on an executor, its own
// delivery thread), fed through a channel the test holds. finish() ends the
// channel and waits for the task, so every delivery and log line is done by then.

#include "notifications/webhook_task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace ostrand::notifications::testing_webhook {

class Runner {
public:
    explicit Runner(WebhookSettings settings, std::unique_ptr<DeliveryQueue> queue = nullptr) {
        auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
        tx_.emplace(std::move(tx));
        task_.emplace(ioc_.get_executor(), std::move(settings), std::move(rx), metrics_, std::move(queue));
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Runner() { finish(); }

    void send(std::shared_ptr<const Message> m) { ASSERT_EQ(tx_->send(std::move(m)).index(), 0u); }
    void finish() {
        tx_.reset();
        if (task_) {
            task_->join();
            task_.reset();  // its stop wakes the intake on the executor, still running here
        }
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    WebhookTask& task() { return *task_; }
    const Metrics& metrics() const { return metrics_; }

private:
    Metrics metrics_;  // outlives the task
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::optional<Sender> tx_;
    std::optional<WebhookTask> task_;
    std::thread thread_;
};

}  // namespace ostrand::notifications::testing_webhook
