// A benchmark program's main for per-event hot paths: the usual console
// output, then one line per named benchmark with its median time and heap
// allocations per iteration beside the targets (under 1 us, none). Figures
// only: nothing is checked against the targets.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::bench {

constexpr double perEventLimitNs = 1000;

// Prints as the default console reporter does and keeps, for each benchmark,
// its median over the repetitions (or its only run).
class targetReporter final : public benchmark::ConsoleReporter {
 public:
  targetReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (!median && r.run_type != Run::RT_Iteration)) continue;
      figure& f = figures_[r.run_name.function_name];
      if (f.median && !median) continue;
      f.median = median;
      f.ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const auto allocs = r.counters.find("allocs/event");
      f.allocs = allocs == r.counters.end() ? std::nullopt : std::optional(double(allocs->second));
    }
  }

  void printTargets(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      const auto f = figures_.find(name);
      if (f == figures_.end()) {
        std::printf("%s: no figure (the benchmark did not run)\n", name.c_str());
        continue;
      }
      const figure& g = f->second;
      std::printf("%s: %s %.1f ns per iteration (target < %.0f ns), ", name.c_str(),
                  g.median ? "median" : "one run", g.ns, perEventLimitNs);
      if (g.allocs)
        std::printf("%.3f allocs/event (target 0)\n", *g.allocs);
      else
        std::printf("allocations not counted\n");
    }
  }

 private:
  struct figure {
    bool median = false;
    double ns = 0;
    std::optional<double> allocs;
  };
  std::map<std::string, figure> figures_;
};

// Runs every benchmark of the program, then prints the targets of the named
// ones.
inline int runWithTargets(int argc, char** argv, const std::vector<std::string>& perEvent) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  targetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printTargets(perEvent);
  return 0;
}

}  // namespace quillmere::bench
