/*
 * Picks the SQLite or Postgres backend by the URL's kind and runs the store's one thread, which
 * the destructor stops and joins before the backend is destroyed.
 */
#include "store/store.hpp"

#include "store/postgres_backend.hpp"
#include "store/sqlite_backend.hpp"

namespace ostrand::store {

std::unique_ptr<Backend> make_backend(const DatabaseUrl& url) {
    return url.kind == Kind::sqlite ? make_sqlite_backend(url.target) : make_postgres_backend(url.target);
}

Store::Store(std::unique_ptr<Backend> backend, Metrics* metrics)
    : backend_(std::move(backend)), metrics_(metrics), thread_([this] { ioc_.run(); }) {}

Store::~Store() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace ostrand::store
