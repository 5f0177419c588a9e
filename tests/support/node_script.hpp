#pragma once
// Runs one of the Node scripts in tests/peers to its end: the receiver-side npm
// libraries (standardwebhooks, eventsource) checking what the service sends.
//
//   auto r = test::run_node_script("verify-webhooks.mjs", {}, input_json, 30s);
//   ASSERT_EQ(r.status, 0) << r.err;
//   auto report = boost::json::parse(r.out);
//
// The script gets `input` on its standard input (then end of file); its standard
// output and error are collected. After `timeout` it is killed (SIGKILL, by its own
// PID) and `timed_out` is set. Throws PeerError when node cannot be started.

#include <chrono>
#include <string>
#include <vector>

namespace ostrand::test {

struct NodeRun {
    int status = -1;  // exit status; -1 when ended by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

NodeRun run_node_script(const std::string& script, const std::vector<std::string>& args,
                        const std::string& input, std::chrono::milliseconds timeout);

}  // namespace ostrand::test
