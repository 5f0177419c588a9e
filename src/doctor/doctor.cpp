/*
 * Drives the asynchronous examination to completion on the calling thread, then judges its
 * findings and renders them as text or JSON with the matching exit status.
 */
#include "doctor/doctor.hpp"

#include "doctor/probe.hpp"
#include "doctor/verdict.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>

namespace ostrand::doctor {

namespace net = boost::asio;

Result run(const wallet::Uri& uri, std::chrono::seconds limit, bool json) {
    net::io_context ioc(1);
    auto strand = net::make_strand(net::any_io_executor(ioc.get_executor()));
    std::optional<Findings> findings;
    std::exception_ptr failure;
    net::co_spawn(strand, examine(strand, uri, limit), [&](std::exception_ptr e, Findings f) {
        if (e) failure = e;
        else findings = std::move(f);
        // The pools' connections end with the context; nothing of theirs is waited for.
        ioc.stop();
    });
    ioc.run();
    // A failed examination leaves `findings` empty, so the rethrow has to come before the
    // dereference below.
    if (failure) std::rethrow_exception(failure);
    const Report report = judge(*findings);
    return Result{json ? render_json(report) : render_text(report), report.usable ? exit_usable : exit_not_usable};
}

}  // namespace ostrand::doctor
