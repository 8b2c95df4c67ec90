// Decode and encode of typical messages with our JSON and with RapidJSON in
// the same run, then a table of the ratio ours / RapidJSON per case.
//
// Each iteration does what a caller does with one message: decode = parse into a tree
// and free the tree; encode = write a tree into a fresh buffer and free the buffer.
// RapidJSON is used the plain way (a Document per message; StringBuffer + Writer per
// message). "rapidjson-pool" also reports RapidJSON with a reused pool allocator, its
// fastest set-up, for information.
//
//   bench_json [google-benchmark flags, e.g. --benchmark_filter=decode --benchmark_min_time=0.5]
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "value/json.h"
#include "value/value.h"

namespace {

// One corpus entry: the name appears in each benchmark name ("decode/<name>/ours") and in the
// final table, and text is the JSON both libraries decode and, once parsed, encode.
struct Case {
  std::string name;
  std::string text;
};

// The game directory document, about 100 KB, the same bytes on every run.
std::string directory_document() {
  // A fixed seed and a plain linear congruential step make the document the same bytes on every
  // run, so timings of different runs compare.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Dropping the low 8 bits, which cycle fastest in this kind of generator, and keeping 16 bits
    // gives values 0..65535; callers reduce them further with %.
    return (seed >> 8) & 0xFFFF;
  };
  // Sixteen words, matching the "% 16" below; "Café" puts a multi-byte UTF-8 character into the
  // strings both parsers must handle.
  static const char *words[] = {"Racer", "Quest", "Tiles", "Pong", "Arena", "Kart", "Blocks", "Space",
                                "Jump", "Drift", "Legends", "Tank", "Golf", "Ninja", "Puzzle", "Café"};
  std::string s = "{\"data\": [";
  // Entries are added until the text reaches 100 KiB, so the last entry ends past that limit; with
  // i == 0 the ", " separator is skipped.
  for (int i = 0; s.size() < 100 * 1024; ++i) {
    if (i > 0) s += ", ";
    char id[32];
    std::snprintf(id, sizeof id, "game-%05d", i);
    std::string name = std::string(words[next() % 16]) + " " + words[next() % 16] + " " + std::to_string(next() % 100);
    s += "{\"id\": \"" + std::string(id) + "\", \"name\": \"" + name + "\"";
    // The C++ literal "\\\\" produces two backslashes in the text, which is the JSON escape for
    // one backslash in the decoded string.
    s += ", \"file\": \"bin\\\\" + std::string(id) + ".exe\"";
    s += ", \"root\": \"HKEY_LOCAL_MACHINE\", \"path\": \"SOFTWARE\\\\Vendor\\\\" + std::string(id) + "\"";
    s += ", \"paths\": [\"SOFTWARE\\\\WOW6432Node\\\\Vendor\\\\" + std::string(id) + "\"]";
    s += ", \"key\": \"InstallPath\", \"url\": \"https://games.example.invalid/play/" + std::string(id) + "\"";
    s += ", \"systemurl\": \"steam://rungameid/" + std::to_string(200000 + next()) + "\"";
    s += ", \"native\": {\"buttons\": " + std::to_string(4 + next() % 8) +
         ", \"deadzone\": 0.25, \"sensitivity\": " + std::to_string(next() % 1000) + ".5" +
         ", \"sendcontrollerchangesonly\": true, \"layout\": null}}";
  }
  s += "]}";
  return s;
}

// Built once by main and kept for the whole run, because each registered benchmark holds a pointer
// into these strings.
std::vector<Case> corpus() {
  return {
      {"signed",
       R"({"sig": "3f786850e387550fdab836ed7e6dc881de23001b", "packet": "{\"op\":\"PAD\", \"type\":0, \"seq\":12, \"tstamp\":\"1712345678\", \"value\":\"+a\"}"})"},
      {"pad", R"({"op": "PAD", "type": 0, "seq": 12, "tstamp": "1712345678", "value": ["+a", "-left"]})"},
      {"mot", R"({"op": "MOT", "type": 0, "seq": 13, "tstamp": "1712345679", "x": 0.123456, "y": -9.80665, "z": 1.5})"},
      {"padstatus", R"({"type":"PADSTATUS","controller":1,"control":"a","state":1})"},
      {"directory", directory_document()},
  };
}

// Used only for set-up outside the timed loops: a corpus text that fails to parse ends the program
// with status 1.
Value *parse_or_die(const std::string &text) {
  Value *v = nullptr;
  if (json_parse(text.data(), text.size(), &v) != VALUE_OK) {
    std::fprintf(stderr, "bench_json: corpus text does not parse\n");
    std::exit(1);
  }
  return v;
}

// Each iteration parses and then frees the tree, so allocation and release are both part of the
// measured time.
void decode_ours(benchmark::State &state, const std::string *text) {
  for (auto _ : state) {
    Value *v = nullptr;
    int32_t rc = json_parse(text->data(), text->size(), &v);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(v);
    value_release(v);
  }
  // Bytes per second come from the input size times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void decode_rapidjson(benchmark::State &state, const std::string *text) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text->data(), text->size());
    benchmark::DoNotOptimize(d.HasParseError());
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// The pool allocator lives outside the loop; Clear at the top of each iteration drops the previous
// iteration's values, so memory does not grow across iterations.
void decode_rapidjson_pool(benchmark::State &state, const std::string *text) {
  rapidjson::MemoryPoolAllocator<> values;
  rapidjson::CrtAllocator stack;
  for (auto _ : state) {
    values.Clear();
    // The Document takes the pool for its values and the CRT allocator for its parse stack, with
    // 1024 as the stack's starting capacity.
    rapidjson::Document d(&values, 1024, &stack);
    d.Parse(text->data(), text->size());
    benchmark::DoNotOptimize(d.HasParseError());
    benchmark::DoNotOptimize(&d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// The tree is parsed once before timing, so only encoding is measured; ValueRef releases it when
// the function returns.
void encode_ours(benchmark::State &state, const std::string *text) {
  ValueRef tree(parse_or_die(*text));
  size_t bytes = 0;
  for (auto _ : state) {
    TextBuffer b;
    int32_t rc = json_encode_to_buffer(tree.get(), &b);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(b.data);
    // Every iteration encodes the same tree, so the last length stands for all of them.
    bytes = b.length;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void encode_rapidjson(benchmark::State &state, const std::string *text) {
  rapidjson::Document d;
  d.Parse(text->data(), text->size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
    bytes = sb.GetSize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The StringBuffer lives outside the loop; Clear empties it before each encode, so later
// iterations write into memory already allocated.
void encode_rapidjson_pool(benchmark::State &state, const std::string *text) {
  rapidjson::Document d;
  d.Parse(text->data(), text->size());
  rapidjson::StringBuffer sb;
  size_t bytes = 0;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
    bytes = sb.GetSize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Keeps each run's CPU time per iteration in ns (CPU time: other work on the machine
// skews it less than wall time), by name, while printing as usual.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Only forwards to the console reporter, so its normal header still prints.
  bool ReportContext(const Context &context) override { return ConsoleReporter::ReportContext(context); }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the per-repetition runs come first and their median aggregate later; the
      // median then replaces the stored time, and other aggregates such as the mean are skipped.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      // Normalises to nanoseconds: for example, 3.2 in kMicrosecond becomes 3200 ns.
      double ns = run.GetAdjustedCPUTime() * unit_ns(run.time_unit);
      if (median || !times_.count(name)) times_[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns -1 for a name that did not run, for example one excluded by --benchmark_filter.
  double time(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1.0 : it->second;
  }

 private:
  static double unit_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  // Static so the strings behind the registered text pointers outlive registration and the run.
  static const std::vector<Case> cases = corpus();
  const std::vector<std::string> impls = {"ours", "rapidjson", "rapidjson-pool"};
  for (const Case &c : cases) {
    const std::string *text = &c.text;
    // Only the roughly 100 KB directory document exceeds 4096 bytes, so it alone is shown in
    // microseconds.
    benchmark::TimeUnit unit = c.text.size() > 4096 ? benchmark::kMicrosecond : benchmark::kNanosecond;
    benchmark::RegisterBenchmark(("decode/" + c.name + "/ours").c_str(), decode_ours, text)->Unit(unit);
    benchmark::RegisterBenchmark(("decode/" + c.name + "/rapidjson").c_str(), decode_rapidjson, text)->Unit(unit);
    benchmark::RegisterBenchmark(("decode/" + c.name + "/rapidjson-pool").c_str(), decode_rapidjson_pool, text)
        ->Unit(unit);
    benchmark::RegisterBenchmark(("encode/" + c.name + "/ours").c_str(), encode_ours, text)->Unit(unit);
    benchmark::RegisterBenchmark(("encode/" + c.name + "/rapidjson").c_str(), encode_rapidjson, text)->Unit(unit);
    benchmark::RegisterBenchmark(("encode/" + c.name + "/rapidjson-pool").c_str(), encode_rapidjson_pool, text)
        ->Unit(unit);
  }
  benchmark::Initialize(&argc, argv);
  // Any flag google-benchmark did not consume is reported, and the program stops before running.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-10s %-7s %12s %14s %7s %14s %7s\n", "case", "op", "ours ns", "rapidjson ns", "ratio",
              "rj-pool ns", "ratio");
  for (const char *op : {"decode", "encode"}) {
    for (const Case &c : cases) {
      std::string base = std::string(op) + "/" + c.name + "/";
      double ours = reporter.time(base + "ours");
      double rj = reporter.time(base + "rapidjson");
      double pool = reporter.time(base + "rapidjson-pool");
      // Cases without both ours and RapidJSON times, for example because they were filtered out,
      // get no table row.
      if (ours < 0 || rj < 0) continue;
      std::printf("%-10s %-7s %12.1f %14.1f %6.2fx", c.name.c_str(), op, ours, rj, ours / rj);
      if (pool > 0) std::printf(" %14.1f %6.2fx", pool, ours / pool);
      std::printf("\n");
    }
  }
  // The directory document is the last case in the corpus, so back() gives its size.
  std::printf("(ratio = ours / RapidJSON time per message; %zu-byte directory document)\n", cases.back().text.size());
  return 0;
}
