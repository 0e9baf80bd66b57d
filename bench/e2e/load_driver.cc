// The end-to-end benchmark: runs the built command and its floor (a byte relay that carries the
// same traffic with no JSON work) side by side against one fast application, the way an MCP
// client runs them, and prints what each costs, with the command's ratio to the floor.
//
//   e2e_load_driver [--rounds N] [--seconds S] [--only loops|big|start|memory] [--command PATH]
//                   [--against PATH]
//
// Measured for both: calls per second and p50/p99 latency with 1 and with 64 calls in flight
// (closed loop, S seconds a run, N rounds); the median time of a call whose reply is about
// 1 MB; the median time from spawn to the answer to initialize; and the peak resident memory
// (VmHWM) idle and with 1,000 calls in flight. Beside the times, the processor time each call
// costs the server, which a busy machine disturbs least. "Idle" is after initialize and one
// call, with the connection open.
//
// A busy machine's speed drifts from one second to the next, so what is compared is measured
// in pairs, close in time: in each round, the two targets' loops run back to back (which goes
// first alternates), and the ratios judged are the medians of the rounds' own ratios; the
// 1 MB calls alternate between two sessions open at once. The figures beside the ratios are
// the medians over all rounds.
// --only runs one kind of measurement (the others print as 0), for a profiler to watch;
// --command measures another build of the command than the one built beside the driver;
// --against puts a second build of the command, with a bundle and an application of its own,
// in the floor's place, so that two builds are compared in pairs: the ratios are then the
// command's to that build, and the targets do not apply.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
#include "relay/endpoint.h"

namespace pallax::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kHeldCalls = 1000;                      // the fast application's --hold
constexpr int kStarts = 50;                           // start-ups timed for the median
constexpr int kBigCalls = 20;                         // 1 MB replies timed for the median
constexpr auto kPatience = std::chrono::seconds(60);  // for any one measurement

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","title":"Bench","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

/// A server under test, and how to start it.
struct Target {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
};

/// Everything measured of one target. Times in microseconds, memory in kB. The processor
/// time a call costs the server (cpu...) is the figure that a busy machine disturbs least.
struct Figures {
  double callsPerSecond1 = 0, p50_1 = 0, p99_1 = 0, cpu1 = 0;
  double callsPerSecond64 = 0, p50_64 = 0, p99_64 = 0, cpu64 = 0;
  double bigReply = 0, bigReplyCpu = 0;
  double start = 0;
  long idleKB = 0, loadedKB = 0;
  int failures = 0;  ///< answers that were not a successful tool result
};

double micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

/// The value below which `share` of `sorted` lies.
double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

std::string callLine(std::int64_t id, std::string_view query) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"fetch_matches","arguments":{"query":")" +
         std::string(query) + "\"}}}\n";
}

/// The JSON-RPC id of an answer: the number after the first "id": that has one. The values of
/// the fast application hold no such member.
std::optional<std::int64_t> answerID(std::string_view line) {
  constexpr std::string_view kKey = R"("id":)";
  for (std::size_t at = line.find(kKey); at != std::string_view::npos;
       at = line.find(kKey, at + 1)) {
    std::size_t digits = at + kKey.size();
    if (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
      return std::strtoll(line.data() + digits, nullptr, 10);
  }
  return std::nullopt;
}

bool succeeded(std::string_view line) {
  return line.find(R"("isError":false)") != std::string_view::npos;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "e2e_load_driver: %s\n", what.c_str());
  std::exit(1);
}

/// Kills a child that does not finish a measurement in time, so that the driver's blocked
/// read ends instead of hanging the run.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid) : thread_([this, pid] { watch(pid); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

 private:
  void watch(pid_t pid) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return done_; })) ::kill(pid, SIGKILL);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

/// A started server that has answered initialize.
class Session {
 public:
  explicit Session(const Target& target)
      : target_(target), process_(target.program, target.arguments) {
    process_.write(kInitialize);
    answer();
    process_.write(kInitialized);
  }

  ChildProcess& process() { return process_; }
  std::int64_t nextID() { return nextID_++; }

  /// The next answer; ends the run when the server fails.
  std::string_view answer() {
    auto line = process_.readLine();
    if (!line) fail(target_.name + " ended its output (or gave no answer in time)");
    return *line;
  }

  /// Makes one call and waits for its answer; its time.
  Clock::duration call(std::string_view query, Figures& figures) {
    auto sent = Clock::now();
    process_.write(callLine(nextID(), query));
    std::string_view line = answer();
    auto took = Clock::now() - sent;
    if (!succeeded(line)) ++figures.failures;
    return took;
  }

 private:
  const Target& target_;
  ChildProcess process_;
  std::int64_t nextID_ = 1;
};

/// Keeps `inFlight` calls going for a warm-up and then `length`: every answer sends the next
/// call. Gives calls per second, the p50 and p99 latency, and the server's processor time per
/// call, of the calls answered in the measured window.
struct LoopFigures {
  double callsPerSecond = 0, p50 = 0, p99 = 0, cpu = 0;
};

LoopFigures closedLoop(const Target& target, int inFlight, Clock::duration length,
                       Figures& figures) {
  Session session(target);
  Watchdog watchdog(session.process().pid());
  std::vector<Clock::time_point> sentAt;  // by id - first
  std::int64_t first = session.nextID();
  auto send = [&] {
    sentAt.push_back(Clock::now());
    session.process().write(
        callLine(first + static_cast<std::int64_t>(sentAt.size()) - 1, "small"));
  };

  auto begin = Clock::now() + length / 5;  // the warm-up fills caches and the connection
  auto end = begin + length;
  std::vector<double> latencies;
  std::optional<double> cpuAtBegin, cpuAtEnd;
  for (int n = 0; n < inFlight; ++n) send();
  for (int outstanding = inFlight; outstanding > 0; --outstanding) {
    std::string_view line = session.answer();
    auto now = Clock::now();
    auto id = answerID(line);
    if (!id || *id < first || *id - first >= static_cast<std::int64_t>(sentAt.size()))
      fail(target.name + " answered an unknown id: " + std::string(line.substr(0, 200)));
    if (!succeeded(line)) ++figures.failures;
    if (now >= begin && !cpuAtBegin) cpuAtBegin = session.process().cpuSeconds();
    if (now >= end && !cpuAtEnd) cpuAtEnd = session.process().cpuSeconds();
    if (now >= begin && now < end) latencies.push_back(micros(now - sentAt[*id - first]));
    if (now < end) {
      send();
      ++outstanding;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  double seconds = std::chrono::duration<double>(length).count();
  double calls = static_cast<double>(std::max<std::size_t>(latencies.size(), 1));
  return {static_cast<double>(latencies.size()) / seconds, percentile(latencies, 0.50),
          percentile(latencies, 0.99),
          (cpuAtEnd.value_or(0) - cpuAtBegin.value_or(0)) * 1e6 / calls};
}

/// For both targets, the median time of a call answered with about 1 MB, and its mean
/// processor time. The two sessions are open at once and take turns call by call.
void bigReplies(const Target& command, const Target& floor, Figures& ofCommand, Figures& ofFloor) {
  struct Side {
    Session session;
    Figures& figures;
    Watchdog watchdog{session.process().pid()};
    std::vector<double> times{};
    double cpuBefore = 0;
  } sides[] = {{Session(floor), ofFloor}, {Session(command), ofCommand}};
  for (Side& side : sides) {
    for (int n = 0; n < 3; ++n) side.session.call("big", side.figures);
    side.cpuBefore = side.session.process().cpuSeconds();
  }
  for (int n = 0; n < kBigCalls; ++n) {
    for (int turn = 0; turn < 2; ++turn) {
      Side& side = sides[(n + turn) % 2];  // which goes first alternates
      side.times.push_back(micros(side.session.call("big", side.figures)));
    }
  }
  for (Side& side : sides) {
    side.figures.bigReplyCpu =
        (side.session.process().cpuSeconds() - side.cpuBefore) * 1e6 / kBigCalls;
    side.figures.bigReply = median(side.times);
  }
}

/// From spawn to the answer to initialize; the process then ends with its input.
double startTime(const Target& target) {
  std::vector<double> times;
  for (int n = 0; n < kStarts; ++n) {
    auto begin = Clock::now();
    ChildProcess process(target.program, target.arguments);
    Watchdog watchdog(process.pid());
    process.write(kInitialize);
    if (!process.readLine()) fail(target.name + " did not answer initialize");
    times.push_back(micros(Clock::now() - begin));
    if (int status = process.wait(); status != 0)
      fail(target.name + " ended with status " + std::to_string(status));
  }
  return median(times);
}

/// Peak memory after one call.
long idlePeak(const Target& target, Figures& figures) {
  Session session(target);
  Watchdog watchdog(session.process().pid());
  session.call("small", figures);
  return session.process().statusKB("VmHWM");
}

/// Peak memory after kHeldCalls calls that the application answers only once all have come.
long loadedPeak(const Target& target, Figures& figures) {
  Session session(target);
  Watchdog watchdog(session.process().pid());
  std::string calls;
  for (int n = 0; n < kHeldCalls; ++n) calls += callLine(session.nextID(), "hold");
  session.process().write(calls);
  for (int n = 0; n < kHeldCalls; ++n) {
    if (!succeeded(session.answer())) ++figures.failures;
  }
  return session.process().statusKB("VmHWM");
}

struct Options {
  int rounds = 5;
  double seconds = 2;
  std::string only;                            ///< one kind of measurement, or empty for all
  std::string command = PALLAX_BENCH_COMMAND;  ///< the command to copy into the bundle
  std::string against;                         ///< a build of the command in the floor's place

  bool wants(std::string_view kind) const { return only.empty() || only == kind; }
};

/// The ratios judged: command to floor, each the median of the rounds' own ratios; none when
/// the loops did not run.
struct PairedRatios {
  std::optional<double> p50_1, callsPerSecond64;
};

/// The median of one figure over runs.
double median(const std::vector<LoopFigures>& runs, double LoopFigures::*figure) {
  std::vector<double> values;
  for (const LoopFigures& run : runs) values.push_back(run.*figure);
  return median(std::move(values));
}

/// The median of the rounds' ratios of one figure, command to floor, leaving out a round with
/// a run that answered no call in its window; none when no round is left.
std::optional<double> pairedRatio(const std::vector<LoopFigures>& command,
                                  const std::vector<LoopFigures>& floor,
                                  double LoopFigures::*figure) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < floor.size(); ++round) {
    if (floor[round].*figure > 0 && command[round].*figure > 0)
      ratios.push_back(command[round].*figure / floor[round].*figure);
  }
  if (ratios.empty()) return std::nullopt;
  return median(std::move(ratios));
}

/// Runs every measurement on both targets, so that both see the same machine: each loop of a
/// round runs on the two back to back, the one that goes first alternating, and the 1 MB calls
/// take turns. The figures are the medians of the rounds.
PairedRatios measure(const Target& command, const Target& floor, const Options& options,
                     Figures& ofCommand, Figures& ofFloor) {
  auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  struct Runs {
    const Target* target;
    Figures* figures;
    std::vector<LoopFigures> one{}, many{};  ///< with 1 and with 64 in flight, by round
  } floorRuns{&floor, &ofFloor}, commandRuns{&command, &ofCommand};
  for (int round = 0; options.wants("loops") && round < options.rounds; ++round) {
    Runs* first = round % 2 == 0 ? &floorRuns : &commandRuns;
    Runs* second = first == &floorRuns ? &commandRuns : &floorRuns;
    for (Runs* runs : {first, second})
      runs->one.push_back(closedLoop(*runs->target, 1, length, *runs->figures));
    for (Runs* runs : {second, first})
      runs->many.push_back(closedLoop(*runs->target, 64, length, *runs->figures));
  }
  for (Runs* runs : {&floorRuns, &commandRuns}) {
    Figures& figures = *runs->figures;
    figures.callsPerSecond1 = median(runs->one, &LoopFigures::callsPerSecond);
    figures.p50_1 = median(runs->one, &LoopFigures::p50);
    figures.p99_1 = median(runs->one, &LoopFigures::p99);
    figures.cpu1 = median(runs->one, &LoopFigures::cpu);
    figures.callsPerSecond64 = median(runs->many, &LoopFigures::callsPerSecond);
    figures.p50_64 = median(runs->many, &LoopFigures::p50);
    figures.p99_64 = median(runs->many, &LoopFigures::p99);
    figures.cpu64 = median(runs->many, &LoopFigures::cpu);
  }
  if (options.wants("big")) bigReplies(command, floor, ofCommand, ofFloor);
  for (Runs* runs : {&floorRuns, &commandRuns}) {
    Figures& figures = *runs->figures;
    if (options.wants("start")) figures.start = startTime(*runs->target);
    if (options.wants("memory")) {
      figures.idleKB = idlePeak(*runs->target, figures);
      figures.loadedKB = loadedPeak(*runs->target, figures);
    }
  }
  return {pairedRatio(commandRuns.one, floorRuns.one, &LoopFigures::p50),
          pairedRatio(commandRuns.many, floorRuns.many, &LoopFigures::callsPerSecond)};
}

/// One row of the table: both figures, the ratio (the one given, or of the two figures), and,
/// when it is judged, the target with whether it is met.
void row(const char* label, double command, double floor, const char* unit, const char* target,
         std::optional<bool> met, std::optional<double> ratio = std::nullopt) {
  char mark = ratio ? '*' : ' ';
  if (!ratio) ratio = floor > 0 ? command / floor : 0.0;
  std::printf("%-34s %12.1f %12.1f  %-3s %7.2f%c  %-24s %s\n", label, command, floor, unit, *ratio,
              mark, met ? target : "", !met ? "" : (*met ? "met" : "MISSED"));
}

/// Prints the table; against another build of the command, the targets judge nothing.
void print(const Figures& command, const Figures& floor, const PairedRatios& paired,
           bool againstFloor) {
  auto judged = [&](std::optional<bool> met) { return againstFloor ? met : std::nullopt; };
  std::printf("%-34s %12s %12s  %-3s %7s    %-24s\n", "", "command",
              againstFloor ? "floor" : "against", "", "ratio", "target");
  row("calls/s, 1 in flight", command.callsPerSecond1, floor.callsPerSecond1, "", "", {});
  row("p50 latency, 1 in flight", command.p50_1, floor.p50_1, "us", "<= 1.2x floor",
      judged(paired.p50_1 ? std::optional(*paired.p50_1 <= 1.2) : std::nullopt), paired.p50_1);
  row("p99 latency, 1 in flight", command.p99_1, floor.p99_1, "us", "", {});
  row("processor time a call, 1 in flight", command.cpu1, floor.cpu1, "us", "", {});
  row("calls/s, 64 in flight", command.callsPerSecond64, floor.callsPerSecond64, "",
      ">= 0.6x floor",
      judged(paired.callsPerSecond64 ? std::optional(*paired.callsPerSecond64 >= 0.6)
                                     : std::nullopt),
      paired.callsPerSecond64);
  row("p50 latency, 64 in flight", command.p50_64, floor.p50_64, "us", "", {});
  row("p99 latency, 64 in flight", command.p99_64, floor.p99_64, "us", "", {});
  row("processor time a call, 64 in flight", command.cpu64, floor.cpu64, "us", "<= 5 us",
      judged(command.cpu64 > 0 ? std::optional(command.cpu64 <= 5) : std::nullopt));
  row("1 MB reply, median", command.bigReply / 1000, floor.bigReply / 1000, "ms",
      "<= floor + 1.5 ms", judged(command.bigReply <= floor.bigReply + 1500));
  row("processor time a 1 MB reply", command.bigReplyCpu / 1000, floor.bigReplyCpu / 1000, "ms", "",
      {});
  row("start to initialize answer, median", command.start / 1000, floor.start / 1000, "ms",
      "<= floor + 1.5 ms", judged(command.start <= floor.start + 1500));
  row("peak memory, idle", command.idleKB / 1024.0, floor.idleKB / 1024.0, "MB", "< 10 MB",
      judged(command.idleKB < 10 * 1024));
  row("peak memory, 1,000 in flight", command.loadedKB / 1024.0, floor.loadedKB / 1024.0, "MB",
      "< 40 MB", judged(command.loadedKB < 40 * 1024));
  std::printf("1 MB reply minus floor: %.2f ms; start-up minus floor: %.2f ms\n",
              (command.bigReply - floor.bigReply) / 1000, (command.start - floor.start) / 1000);
  if (paired.p50_1 || paired.callsPerSecond64)
    std::printf("* the median of the rounds' own ratios, each of two runs back to back\n");
  if (command.failures + floor.failures > 0) {
    std::printf("answers that were not a successful tool result: command %d, floor %d\n",
                command.failures, floor.failures);
  }
}

Options readOptions(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: e2e_load_driver [--rounds N] [--seconds S] [--only loops|big|start|memory] "
      "[--command PATH] [--against PATH]";
  Options options;
  if (argc % 2 == 0) fail(kUsage);
  for (int n = 1; n + 1 < argc; n += 2) {
    std::string_view name = argv[n];
    if (name == "--rounds") {
      options.rounds = std::max(1, std::atoi(argv[n + 1]));
    } else if (name == "--seconds") {
      options.seconds = std::max(0.1, std::atof(argv[n + 1]));
    } else if (name == "--only") {
      options.only = argv[n + 1];
    } else if (name == "--command") {
      options.command = argv[n + 1];
    } else if (name == "--against") {
      options.against = argv[n + 1];
    } else {
      fail(kUsage);
    }
  }
  return options;
}

/// Waits until the application accepts connections at `path`.
void awaitListener(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the fast application does not listen at " + path);
}

/// A temporary bundle holding a copy of the built command (a copy: a link would be resolved
/// to the build's own bundle), removed on destruction.
class BenchBundle {
 public:
  explicit BenchBundle(const std::string& built) {
    std::string pattern = (fs::temp_directory_path() / "pallax-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot make a temporary directory");
    root_ = pattern;
    fs::create_directories(command().parent_path());
    fs::copy_file(built, command());
    auto endpoint =
        AgentEndpoint::make((root_ / "Bench.app").string(), std::nullopt, systemPlatform());
    if (!endpoint) fail("no socket path for " + root_.string());
    socketPath_ = endpoint->socketPath;
  }
  ~BenchBundle() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove(socketPath_, ignored);
  }

  fs::path command() const { return root_ / "Bench.app/Contents/Helpers/pallax-mcp"; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  fs::path root_;
  std::string socketPath_;
};

/// A bundle holding a copy of `built`, once a fast application listens at its socket. Both
/// stay until the process exits, so that an exit on failure still ends the application and
/// removes the bundle, in that order.
const BenchBundle& openBundle(const std::string& built) {
  struct Opened {
    explicit Opened(const std::string& built)
        : bundle(built),
          app(PALLAX_BENCH_APP, {bundle.socketPath(), "--hold", std::to_string(kHeldCalls)}) {}
    BenchBundle bundle;
    ChildProcess app;
  };
  static std::list<Opened> opened;
  const BenchBundle& bundle = opened.emplace_back(built).bundle;
  awaitListener(bundle.socketPath());
  return bundle;
}

}  // namespace
}  // namespace pallax::bench

int main(int argc, char** argv) {
  using namespace pallax::bench;
  Options options = readOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  const BenchBundle& bundle = openBundle(options.command);
  Target command{"the command", bundle.command().string(), {}};
  Target floor{"the floor", PALLAX_BENCH_FLOOR, {bundle.socketPath()}};
  if (!options.against.empty())
    floor = Target{"the other build", openBundle(options.against).command().string(), {}};
  Figures ofCommand, ofFloor;
  PairedRatios paired = measure(command, floor, options, ofCommand, ofFloor);
  print(ofCommand, ofFloor, paired, options.against.empty());
}
