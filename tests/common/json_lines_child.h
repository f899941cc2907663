// A peer or tool run as a child process that takes JSON lines on stdin and
// writes JSON lines on stdout: started with pipes, its lines read without
// blocking, stopped (stdin closed, then killed if stuck) when it goes.
#pragma once

#include "common/subprocess.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ravu_test
{

// One JSON line of the child.
struct JsonEvent {
    std::string type;
    std::string text; // the whole line
    cJSON* json = nullptr;
    double num(const char* key) const
    {
        const cJSON* v = cJSON_GetObjectItem(json, key);
        return cJSON_IsNumber(v) ? v->valuedouble : 0;
    }
    std::string str(const char* key) const
    {
        const cJSON* v = cJSON_GetObjectItem(json, key);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
};

class JsonLinesChild
{
public:
    // argv[0] is the program's path.
    explicit JsonLinesChild(std::vector<std::string> argv)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (std::string& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        fcntl(from_, F_SETFL, O_NONBLOCK);
    }
    ~JsonLinesChild()
    {
        close(to_);
        if (pid_ > 0) {
            ravu_test::reap_within(pid_, std::chrono::seconds(3)); // stdin closed ends it
        }
        close(from_);
        for (JsonEvent& e : events_) {
            cJSON_Delete(e.json);
        }
    }
    JsonLinesChild(const JsonLinesChild&) = delete;
    JsonLinesChild& operator=(const JsonLinesChild&) = delete;

    bool write_line(const std::string& json_line)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::string line = json_line + "\n";
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    bool command(cJSON* cmd)
    {
        char* text = cJSON_PrintUnformatted(cmd);
        const bool ok = write_line(text);
        cJSON_free(text);
        cJSON_Delete(cmd);
        return ok;
    }
    // Reads what the child wrote so far.
    void poll()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        char buf[8192];
        for (;;) {
            const ssize_t n = read(from_, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            partial_.append(buf, static_cast<size_t>(n));
        }
        for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            JsonEvent e;
            e.text = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            e.json = cJSON_Parse(e.text.c_str());
            const cJSON* t = cJSON_GetObjectItem(e.json, "type");
            e.type = cJSON_IsString(t) ? t->valuestring : "";
            events_.push_back(e);
        }
    }
    // The first event of a type, or null (events stay where they are).
    const JsonEvent* find(const std::string& type)
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        for (const JsonEvent& e : events_) {
            if (e.type == type) {
                return &e;
            }
        }
        return nullptr;
    }
    // The texts of every event of a type.
    std::vector<std::string> find_all(const std::string& type)
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const JsonEvent& e : events_) {
            if (e.type == type) {
                out.push_back(e.text);
            }
        }
        return out;
    }
    // Every line so far but those of type skip, and any partial one.
    std::string transcript(const std::string& skip = "")
    {
        poll();
        std::lock_guard<std::mutex> guard(mutex_);
        std::string out;
        for (const JsonEvent& e : events_) {
            if (skip.empty() || e.type != skip) {
                out += e.text + "\n";
            }
        }
        return out + partial_;
    }

protected:
    std::mutex mutex_;
    std::deque<JsonEvent> events_;

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string partial_;
};

} // namespace ravu_test
