#pragma once
// Hears the numbers of notifications that any instance stores in a PostgreSQL
// database (NOTIFY on `notify_channel`), on a connection of its own. A wake-up only:
// the reader then asks the store for what follows the last number it has, so a lost
// or merged announcement costs nothing but a little latency.
//
// The connection is made and waited on by the store's thread; `on_notify` runs there.
// A lost connection is made again after `retry` (and `on_notify` is called once then,
// since announcements may have been missed meanwhile).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrand::store {

class Listener {
public:
    static std::shared_ptr<Listener> start(boost::asio::any_io_executor ex, std::string conninfo,
                                           std::function<void()> on_notify,
                                           std::chrono::milliseconds retry = std::chrono::seconds(1));
    virtual ~Listener() = default;
    virtual void stop() = 0;
    virtual bool listening() const = 0;
};

}  // namespace ostrand::store
