// What a full-duplex call costs the tray program, as counters: tools/bench/call_cost runs the main
// road (SRTP both ways, the phone's microphone in G.722) and measures the tray program's system
// calls and context switches per 10 ms and its CPU time beside the simulated phone's. Its report,
// thread by thread, goes to standard error; the figures become counters here (cpu_ratio is the tray
// program's CPU time over the phone's, per_wake_ratio the same for one wake-up of a thread; thread_<name>
// each thread's share of one core, in percent).
// KX_CALL_SECONDS sets the traced window (default 5; 20 for the figures the road is judged by).
// Needs what the road needs (root or user namespaces) and strace: without them the run reports why.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int kSkip = 77;

std::string window_seconds()
{
    const char* s = std::getenv("KX_CALL_SECONDS");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return std::to_string(v > 0 ? v : 5);
}

// Runs argv with its standard output into out (standard error stays this program's); the exit
// code, or -1 when it could not run.
int run_capture(const std::vector<std::string>& argv, std::string& out)
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n > 0) out.append(buf.data(), static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "key": and what follows it, as the report's JSON line writes them.
std::string json_key(std::string_view key, std::string_view after)
{
    std::string quoted(1, '"');
    quoted.append(key).append("\": ").append(after);
    return quoted;
}

// The number after "key": in the report's JSON line, or a negative value when it is not there.
double json_number(std::string_view json, std::string_view key)
{
    const std::string quoted = json_key(key, "");
    const size_t at = json.find(quoted);
    if (at == std::string_view::npos) return -1;
    const char* first = json.data() + at + quoted.size();
    double v = -1;
    std::from_chars(first, json.data() + json.size(), v);
    return v;
}

// {"name/tid": share, ...} of the key's object as counters "thread_name" in percent, the threads of
// one name together (a thread that was never named keeps its creator's name).
void thread_counters(benchmark::State& state, std::string_view json, std::string_view key)
{
    const std::string quoted = json_key(key, "{");
    size_t at = json.find(quoted);
    if (at == std::string_view::npos) return;
    const size_t end = json.find('}', at);
    at += quoted.size();
    while (at < end) {
        const size_t open = json.find('"', at);
        const size_t close = open == std::string_view::npos ? open : json.find('"', open + 1);
        if (close == std::string_view::npos || close > end) break;
        std::string_view name = json.substr(open + 1, close - open - 1);
        name = name.substr(0, name.find('/'));
        double v = 0;
        const size_t value = close + 3;  // past '": '
        std::from_chars(json.data() + value, json.data() + end, v);
        state.counters[std::string("thread_").append(name)] += 100 * v;
        at = json.find(',', close);
        if (at == std::string_view::npos) break;
    }
}

void BM_CallCost(benchmark::State& state)
{
    const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::vector<std::string> argv = {"/usr/bin/python3", KX_SOURCE_DIR "/tools/bench/call_cost", "--bin",
                                           bin.string(), "--seconds", window_seconds()};
    for (auto _ : state) {
        std::string out;
        const int rc = run_capture(argv, out);
        const size_t json_at = out.rfind("\n{");
        if (rc != 0 || json_at == std::string::npos) {
            std::fwrite(out.data(), 1, out.size(), stderr);
            state.SkipWithError(rc == kSkip ? "the road cannot run here (see above)" : "the road broke (see above)");
            return;
        }
        std::fwrite(out.data(), 1, json_at + 1, stderr);
        const std::string_view json = std::string_view(out).substr(json_at + 1);
        state.counters["syscalls_per_10ms"] = json_number(json, "syscalls_per_10ms");
        state.counters["switches_per_10ms"] = json_number(json, "switches_per_10ms");
        state.counters["cpu_lumbrik"] = 100 * json_number(json, "cpu_lumbrik");
        state.counters["cpu_phone"] = 100 * json_number(json, "cpu_phone");
        state.counters["cpu_ratio"] = json_number(json, "cpu_ratio");
        state.counters["per_wake_ratio"] = json_number(json, "per_wake_ratio");
        thread_counters(state, json, "cpu_by_thread");
    }
}

}  // namespace

BENCHMARK(BM_CallCost)->Iterations(1)->Unit(benchmark::kSecond);
