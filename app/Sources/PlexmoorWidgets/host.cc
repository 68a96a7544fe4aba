// The host program: stands in for the platform's widget host. It builds one timeline,
// draws both families and, when asked, keeps refreshing at each reload date.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorWidgetUI/renderers.h"
#include "PlexmoorWidgets/usage_widget.h"

namespace PlexmoorWidgets {
namespace {

// The parsed command line: an optional ledger path and output folder, plus the watch and help
// switches, both off by default.
struct Options {
  std::optional<std::string> ledger;
  std::optional<std::string> out;
  bool watch = false;
  bool help = false;
};

// Builds the help text at call time, so it shows the resolved default ledger path and the
// provider's reload interval.
std::string usage() {
  return "usage: plexmoor-widget [--ledger PATH] [--out DIR] [--watch]\n"
         "\n"
         "Draws the Plexmoor usage widget from the gateway's ledger file, which it only reads.\n"
         "The outline of the small and medium widget goes to standard output.\n"
         "\n"
         "  --ledger PATH  the ledger file (default: " +
         PlexmoorWidgetUI::WidgetContent::defaultLedgerPath() +
         ")\n"
         "  --out DIR      also write usage-small.svg and usage-medium.svg into DIR\n"
         "  --watch        keep refreshing every " +
         std::to_string(UsageProvider::reloadSeconds) +
         " seconds until interrupted\n"
         "  -h, --help     print this help\n";
}

// Returns an error text, or empty when the arguments parse.
std::string parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes a flag's value from the next argument or from after "=". Advancing i past a consumed
    // value keeps the loop from reading it as a flag. An empty value is an error in both forms.
    auto value = [&](const char* flag, std::optional<std::string>& into) -> std::string {
      std::string prefix = std::string(flag) + "=";
      if (arg == flag) {
        if (i + 1 >= argc) return std::string("flag needs an argument: ") + flag;
        into = argv[++i];
      } else {
        into = arg.substr(prefix.size());
      }
      if (into->empty()) return std::string("flag needs a non-empty argument: ") + flag;
      return "";
    };
    // Help is only recorded and parsing continues, so "--help --bogus" still fails with the
    // unknown-argument error and exit code 2.
    if (arg == "-h" || arg == "--help" || arg == "-help" || arg == "help") {
      options.help = true;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--ledger" || arg.rfind("--ledger=", 0) == 0) {
      if (std::string e = value("--ledger", options.ledger); !e.empty()) return e;
    } else if (arg == "--out" || arg.rfind("--out=", 0) == 0) {
      if (std::string e = value("--out", options.out); !e.empty()) return e;
    } else {
      // The first unrecognised argument ends parsing.
      return "unknown argument: " + arg;
    }
  }
  return "";
}

// Prints a Date as UTC RFC 3339 text to the second, without the locale or time-zone functions.
std::string formatDate(PlexmoorCore::Date date) {
  std::int64_t micros = date.time_since_epoch().count();
  // Treats the count as microseconds and floors toward negative infinity. For example, -1 gives -1
  // second, not 0. The day split below floors the same way, so rem stays in 0...86399.
  std::int64_t secs = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to a March-based year that began in the previous calendar year, so
  // their year moves forward one.
  if (m <= 2) ++y;
  char buf[64];
  // 64 bytes hold the text even for large or negative years.
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

// Writes through a temporary file beside the target so a reader never sees half a file.
std::string writeFile(const std::filesystem::path& path, const std::string& data) {
  // The temporary file sits beside the target, so the rename stays within one file system.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << data;
    file.flush();
    // Checked after the flush, so a failed write is reported before anything is renamed. The
    // block's end closes the stream before the rename.
    if (!file) return "cannot write " + tmp.string();
  }
  std::error_code ec;
  // Replaces any existing SVG in one step, so a reader sees either the previous picture or the new
  // one.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // On failure the temporary file is removed, and any error from that removal is ignored.
    std::filesystem::remove(tmp, ec);
    return "cannot write " + path.string() + ": " + ec.message();
  }
  return "";
}

// Draws one timeline; returns an error text or empty.
std::string refresh(const UsageProvider& provider, const Options& options, Timeline& timeline) {
  // Rebuilds the timeline on each call and hands it back, so the caller can wait for its reload
  // date.
  timeline = provider.timeline();
  // Requires the provider's timeline to carry at least one entry; only the first entry is drawn.
  const UsageEntry& entry = timeline.entries.front();
  // The report is built in full and printed only at the end, so a failed round writes nothing to
  // standard output.
  std::string report;
  report += "widget: " + std::string(UsageWidget::kind) + " (" +
            std::string(UsageWidget::displayName) + ")\n";
  // The path and the label go through displayable before printing.
  report += "ledger: " + PlexmoorWidgetUI::displayable(provider.ledgerPath()) + "\n";
  report += "entry: " + formatDate(entry.date) + "\n";
  report += "reload: " + formatDate(timeline.policy.date) + "\n";
  report += "label: " + PlexmoorWidgetUI::displayable(entry.content.snapshot.label) + "\n";
  if (entry.content.note) report += "note: " + *entry.content.note + "\n";
  if (options.out) {
    std::error_code ec;
    // Creates the output folder and any parents; a folder that already exists is not an error.
    std::filesystem::create_directories(*options.out, ec);
    if (ec) return "cannot create " + *options.out + ": " + ec.message();
  }
  // Each supported family gets an outline in the report and, with --out, an SVG at that family's
  // size.
  for (WidgetFamily family : UsageWidget::supportedFamilies) {
    PlexmoorWidgetUI::View view = UsageWidget::content(entry, family);
    report += "\n[" + std::string(familyName(family)) + "]\n";
    report += PlexmoorWidgetUI::renderOutline(view);
    if (options.out) {
      FamilySize size = familySize(family);
      // Any family other than systemMedium is written as usage-small.svg.
      std::string name =
          family == WidgetFamily::systemMedium ? "usage-medium.svg" : "usage-small.svg";
      std::filesystem::path path = std::filesystem::path(*options.out) / name;
      std::string error =
          writeFile(path, PlexmoorWidgetUI::renderSVG(view, size.width, size.height));
      if (!error.empty()) return error;
      report += "svg: " + path.string() + "\n";
    }
  }
  std::cout << report << std::flush;
  return "";
}

// Waits until `until` or a stop signal; returns false when a signal came.
bool waitUntil(PlexmoorCore::Date until, const sigset_t& stops) {
  // Recomputes the remaining time on each pass, so an early wake or a clock change just leads to
  // another wait.
  PlexmoorCore::SystemClock clock;
  for (;;) {
    double seconds = PlexmoorCore::secondsBetween(clock.now(), until);
    // A zero, negative or NaN remaining time means the date has come.
    if (!(seconds > 0)) return true;
    // Each wait is capped at one reload interval.
    if (seconds > UsageProvider::reloadSeconds) {
      seconds = UsageProvider::reloadSeconds;
    }
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(seconds);
    // Splits the wait into whole seconds and nanoseconds: 2.5 gives 2 and 500000000.
    timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
    // Returns the signal number when SIGINT or SIGTERM is pending. Because both are blocked, they
    // wait here instead of ending the process.
    int sig = ::sigtimedwait(&stops, nullptr, &timeout);
    if (sig > 0) return false;
    // A timeout (EAGAIN) or an interruption (EINTR) loops back; any other error stops the loop as
    // a signal would.
    if (sig < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

}  // namespace

// Exit codes: 2 for bad arguments, with the usage text on standard error; 0 for help or a clean
// stop; 1 for a refresh error.
int PlexmoorWidgets::main(int argc, char** argv) {
  Options options;
  std::string error = parse(argc, argv, options);
  if (!error.empty()) {
    std::cerr << "plexmoor-widget: " << error << "\n\n" << usage();
    return 2;
  }
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  sigset_t stops;
  sigemptyset(&stops);
  if (options.watch) {
    // Stop signals are taken synchronously between refreshes.
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the first refresh, so a signal that arrives while drawing stays pending and
    // ends the next wait.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
  }
  PlexmoorCore::SystemClock clock;
  UsageProvider provider(clock, options.ledger);
  for (;;) {
    Timeline timeline;
    error = refresh(provider, options, timeline);
    if (!error.empty()) {
      std::cerr << "plexmoor-widget: " << error << "\n";
      return 1;
    }
    // Without --watch, a single refresh is the whole run.
    if (!options.watch) return 0;
    // A stop signal ends the run with code 0.
    if (!waitUntil(timeline.policy.date, stops)) return 0;
    // A blank line separates successive reports.
    std::cout << "\n" << std::flush;
  }
}

}  // namespace PlexmoorWidgets
