// tools/cloudsim/relay_server.py as a test fixture: started on free loopback
// ports (or inside a namespace of the topology) with its tokens and knobs,
// stopped with the object; its JSON-lines transcript parsed for the tests.
#pragma once

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/wait_until.h"
#include "p2p_test_util.h"

#include <cJSON.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace relaytest
{

// Runs the relay double script as a child process and exposes its ports and transcript to the
// tests. The constructor turns RelayOptions into a command line, prefixed with ip netns exec when
// a namespace is given. It starts the child with its output in a temporary directory and polls the
// port file until it parses as JSON. events() rereads the transcript's JSON lines on each call and
// filters them by "ev"; failed_checks() builds on it, and str, num and truth read event fields
// with fallbacks. dir_ is declared before child_, so the directory outlives the child during
// destruction.
struct Token {
    std::string session_id = "sess-1";
    std::string username = "relay-user";
    std::string credential = "relay-credential-0123456789";
};

struct RelayOptions {
    std::vector<std::string> knobs; // "name=value"
    // One default token unless the caller replaces the list; each token becomes its own --token
    // argument.
    std::vector<Token> tokens{Token{}};
    bool echo = false;
    bool raw_echo = false; // a plain UDP echo port beside the relay ports
    std::string host = "127.0.0.1";
    std::string ns; // network namespace to run in; empty: this one
};

using Event = std::shared_ptr<cJSON>;

// Returns an empty string when the field is missing or is not a string.
inline std::string str(const Event& e, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(e.get(), name);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

// Returns -1 when the field is missing or is not a number.
inline int num(const Event& e, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(e.get(), name);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

// Only a JSON true counts; a missing field, false or the string "true" all give false.
inline bool truth(const Event& e, const char* name)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(e.get(), name));
}

class RelayDouble
{
public:
    explicit RelayDouble(const RelayOptions& o = RelayOptions{})
    {
        std::vector<std::string> argv;
        if (!o.ns.empty()) {
            argv = {"/usr/sbin/ip", "netns", "exec", o.ns};
        }
        const std::string port_file = dir_.file("ports");
        transcript_ = dir_.file("transcript.jsonl");
        const std::vector<std::string> base = {RAVU_PYTHON,   script(),  "--host",       o.host,
                                               "--port-file", port_file, "--transcript", transcript_};
        argv.insert(argv.end(), base.begin(), base.end());
        for (const Token& t : o.tokens) {
            argv.push_back("--token");
            // The three parts are joined with colons into one argument, session_id first.
            argv.push_back(t.session_id + ":" + t.username + ":" + t.credential);
        }
        for (const std::string& k : o.knobs) {
            argv.push_back("--knob");
            argv.push_back(k);
        }
        if (o.echo) {
            argv.push_back("--echo");
        }
        if (o.raw_echo) {
            argv.push_back("--raw-echo");
        }
        child_.start(argv, dir_.file("double.out"));
        // Polls every 10 ms up to kHungRunLimit; if the port file never parses, ok_ stays false
        // and all ports stay 0.
        ok_ = ravu_test::wait_until(
            [&] {
                std::ifstream f(port_file);
                std::stringstream ss;
                ss << f.rdbuf();
                // A missing or half-written file fails to parse, so the lambda returns false and
                // the poll tries again; unique_ptr frees any parsed document.
                std::unique_ptr<cJSON, void (*)(cJSON*)> ports(cJSON_Parse(ss.str().c_str()), cJSON_Delete);
                if (!ports) {
                    return false;
                }
                tcp_ = static_cast<uint16_t>(cJSON_GetObjectItem(ports.get(), "tcp")->valueint);
                udp_ = static_cast<uint16_t>(cJSON_GetObjectItem(ports.get(), "udp")->valueint);
                const cJSON* raw = cJSON_GetObjectItem(ports.get(), "raw");
                // When the file holds no numeric raw entry, raw_echo_port() reports 0.
                raw_ = cJSON_IsNumber(raw) ? static_cast<uint16_t>(raw->valueint) : 0;
                return true;
            },
            ravu_test::kHungRunLimit, std::chrono::milliseconds(10));
    }
    bool ok() const { return ok_; }
    uint16_t tcp_port() const { return tcp_; }
    uint16_t udp_port() const { return udp_; }
    uint16_t raw_echo_port() const { return raw_; }
    std::string output() const { return ravu_test::read_file(dir_.file("double.out")); }
    std::string transcript_text() const { return ravu_test::read_file(transcript_); }

    // Every transcript event, or those whose "ev" is ev.
    std::vector<Event> events(const std::string& ev = "") const
    {
        std::vector<Event> out;
        std::istringstream in(transcript_text());
        std::string line;
        while (std::getline(in, line)) {
            // Lines that do not parse are skipped rather than ending the read, so a partly written
            // last line does not break the result.
            Event e(cJSON_Parse(line.c_str()), cJSON_Delete);
            if (e && (ev.empty() || str(e, "ev") == ev)) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Checks whose verdict was false, as "name(detail)" texts.
    std::vector<std::string> failed_checks() const
    {
        std::vector<std::string> out;
        for (const Event& e : events("check")) {
            if (!truth(e, "ok")) {
                // The detail is printed as compact JSON; when printing gives nullptr the
                // parentheses stay empty, and cJSON_free releases the text.
                char* d = cJSON_PrintUnformatted(cJSON_GetObjectItem(e.get(), "detail"));
                out.push_back(str(e, "name") + "(" + (d != nullptr ? d : "") + ")");
                cJSON_free(d);
            }
        }
        return out;
    }
    // Runs the double's own check of the handshake key property.
    static int self_test(std::string* out)
    {
        // Runs the script with --self-test through a shell with stderr merged into out, and
        // returns the exit status that run_command stores in rc.
        int rc = -1;
        *out = ravu_test::run_command(std::string(RAVU_PYTHON) + " " + script() + " --self-test 2>&1", &rc);
        return rc;
    }

private:
    // Resolved from RAVU_SOURCE_DIR, so the script always comes from the source tree.
    static std::string script() { return std::string(RAVU_SOURCE_DIR) + "/tools/cloudsim/relay_server.py"; }
    // Holds the port file, transcript and child output, and is constructed before the constructor
    // body uses it.
    p2ptest::TempDir dir_;
    std::string transcript_;
    ravu_test::Child child_;
    uint16_t tcp_ = 0;
    uint16_t udp_ = 0;
    uint16_t raw_ = 0;
    bool ok_ = false;
};

} // namespace relaytest
