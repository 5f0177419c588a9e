#pragma once
// The notifications' way through the store. A fresh notification is kept (written
// once, with its webhook delivery when there is a webhook) and only then published
// to the event streams, by the feed, which reads the store in storage order. So
// every instance on one database publishes every notification once, in the same
// order, whichever instance received it and however many relays carried it, and a
// stream resumed after a restart finds what it missed.
//
// While the store cannot be written, notifications wait in memory (at most
// `hold_bound`; past it the oldest is dropped with an ERROR line) and are written,
// in order, once it can: one ERROR line when the store is lost, one INFO line when
// it is back.
//
// Runs on a strand of the executor it is given; keep() and wake() may be called
// from any thread.

#include "notifications/payload.hpp"
#include "store/store.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ostrand::notifications {

struct JournalSettings {
    bool deliver = false;              // write a webhook delivery with each notification
    bool with_event_id = false;        // the published messages carry event ids
    std::size_t hold_bound = 10'000;   // notifications held while the store is away
    std::size_t batch = 256;           // rows the feed reads at once
    // A burst (what was held while the store was away, many stored at once by another
    // instance) is published `slice` at a time with `slice_pause` between slices, so
    // that the event streams and the webhook take each slice before the next: at once,
    // a burst longer than the channel (channel_capacity) would overtake them and they
    // would lose its oldest part. A slice well under the channel leaves room for a
    // receiver that is late by a few slices.
    std::size_t slice = channel_capacity / 4;
    std::chrono::milliseconds slice_pause{20};
    // How often the feed looks without being woken: what another instance stored
    // reaches this one's streams by then at the latest (a listener wakes it sooner).
    std::chrono::milliseconds poll{1000};
    // Delivered (or never delivered) notifications older than this are deleted, once at
    // the start and then every hour; waiting deliveries are kept. Zero: never.
    std::chrono::hours retention{30 * 24};
    std::chrono::milliseconds first_backoff{250};
    std::chrono::milliseconds max_backoff{5000};
};

class Journal {
public:
    using Publish = std::function<void(std::shared_ptr<const Message>)>;
    using Clock = std::chrono::steady_clock;

    // `after_seq`: the feed publishes what is stored after this number (the newest
    // one at the start, so that only what is new reaches the streams). Without one
    // (the store could not be read at the start), the feed reads it first, before
    // anything held is written.
    static std::shared_ptr<Journal> start(boost::asio::any_io_executor ex, std::shared_ptr<store::Store> store,
                                          JournalSettings settings, std::optional<std::uint64_t> after_seq,
                                          Publish publish);
    virtual ~Journal() = default;

    // A notification received now. Copies are fine: the store keeps one.
    virtual void keep(std::shared_ptr<const Message> message) = 0;
    // Something may have been stored by another instance.
    virtual void wake() = 0;
    // Whether the last write or read reached the store.
    virtual bool reachable() const = 0;
    // Notifications waiting in memory to be written.
    virtual std::size_t held() const = 0;
    // Ends both loops (a store call in progress ends first); stopped() once they have.
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

}  // namespace ostrand::notifications
