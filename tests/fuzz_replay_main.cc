// Runs a libFuzzer target's entry point without libFuzzer, as a short test with
// the normal compiler: every seed file under the paths given, then pseudo-random
// mutations of them, from a fixed random seed so that a failure repeats. A crash
// or an abort in the target fails the test.
//
//   NAME_replay [--runs=N] [--seconds=S] [--seed=K] [--verbose] [seed paths...]
//
// Mutations stop after N runs or S seconds, whichever comes first, so a slow
// machine runs fewer of them rather than taking longer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxLen = 128 << 10;

// Pieces of the texts the targets read: HTTP framing, JSON, event streams.
const char* const kTokens[] = {
    "\r\n",
    "\r\n\r\n",
    "\n",
    " ",
    "\t",
    ":",
    ",",
    ";",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "{",
    "}",
    "[",
    "]",
    "null",
    "true",
    "0",
    "-1",
    "1e999",
    "18446744073709551616",
    "chunked",
    "gzip",
    "identity",
    "HTTP/1.1",
    "HTTP/1.0",
    "Host: t\r\n",
    "Content-Length: ",
    "Transfer-Encoding: ",
    "Expect: 100-continue\r\n",
    "Connection: close\r\n",
    "0\r\n\r\n",
    "ffffffffffffffff\r\n",
    "data: ",
    "event: ",
    "[DONE]",
    "\"role\":",
    "\"content\":",
    "\"type\":",
    "\"stream\":true",
    "%",
    "%2F",
    "\xff",
    "\xc3\xa9",
};

std::vector<std::string> LoadSeeds(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> seeds;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kMaxLen) return;
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(path, ec)) add(e.path());
    } else {
      add(path);
    }
  }
  return seeds;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void Mutate(std::string& s, const std::vector<std::string>& seeds) {
    switch (Below(9)) {
      case 0:
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      case 2:
        s.insert(Below(s.size() + 1), Below(8) + 1, static_cast<char>(Below(256)));
        break;
      case 3:
        if (!s.empty()) {
          std::size_t at = Below(s.size());
          s.erase(at, Below(std::min<std::size_t>(s.size() - at, 64)) + 1);
        }
        break;
      case 4:
        if (!s.empty()) {
          std::size_t at = Below(s.size());
          std::string piece = s.substr(at, Below(256) + 1);
          s.insert(Below(s.size() + 1), piece);
        }
        break;
      case 5:
        s.insert(Below(s.size() + 1), kTokens[Below(std::size(kTokens))]);
        break;
      case 6: {
        // Long runs find size limits: fields just under and over 64 KiB.
        static const std::size_t kRuns[] = {64, 4096, 65533, 65534, 70000};
        s.insert(Below(s.size() + 1), kRuns[Below(std::size(kRuns))], "a0 \"{["[Below(6)]);
        break;
      }
      case 7:
        s.resize(Below(s.size() + 1));
        break;
      default:
        if (!seeds.empty()) {
          const std::string& other = seeds[Below(seeds.size())];
          std::size_t from = Below(other.size() + 1);
          s = s.substr(0, Below(s.size() + 1)) + other.substr(from);
        }
        break;
    }
    if (s.size() > kMaxLen) s.resize(kMaxLen);
  }

 private:
  std::mt19937_64 rng_;
};

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 2000;
  double seconds = 8;
  std::uint64_t seed = 1;
  bool verbose = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--runs=")) {
      runs = std::atol(argv[i] + 7);
    } else if (a.starts_with("--seconds=")) {
      seconds = std::atof(argv[i] + 10);
    } else if (a.starts_with("--seed=")) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      paths.emplace_back(a);
    }
  }
  std::vector<std::string> seeds = LoadSeeds(paths);
  seeds.emplace_back();
  for (const std::string& s : seeds) Run(s);

  auto start = std::chrono::steady_clock::now();
  auto stop = start + std::chrono::duration<double>(seconds);
  Mutator m(seed);
  std::string input;
  long done = 0;
  for (; done < runs && std::chrono::steady_clock::now() < stop; ++done) {
    // Half the time build on the last input, so that mutations stack.
    if (done == 0 || m.Below(2) == 0) input = seeds[m.Below(seeds.size())];
    for (std::size_t k = m.Below(4) + 1; k > 0; --k) m.Mutate(input, seeds);
    if (verbose) std::fprintf(stderr, "run %ld: %zu bytes\n", done, input.size());
    Run(input);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::printf("%zu seeds, %ld mutations in %lld ms (seed %llu)\n", seeds.size(), done,
              static_cast<long long>(ms), static_cast<unsigned long long>(seed));
  return 0;
}
