#ifndef PLEXMOOR_CORE_STUDIO_SWARM_H_
#define PLEXMOOR_CORE_STUDIO_SWARM_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace PlexmoorCore {

// One specialist of a swarm; `id` also names its gateway agent. Decoding requires all
// four members and throws DecodingError.
struct SwarmMember {
  std::string id;
  std::string instruction;
  // Empty: the gateway's routing decides.
  std::string model;
  bool enabled = true;

  // The five built-in specialists; Product, Backend and QA are enabled.
  static const std::vector<SwarmMember>& specialists();

  static SwarmMember decode(const boost::json::value& value);
  // "id", "instruction", "model", "enabled".
  boost::json::object encode() const;

  bool operator==(const SwarmMember&) const = default;
};

// A brief that cannot be written as JSON, as when a text is not valid UTF-8.
class SwarmBriefEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a swarm run is asked to do; holds the enabled members only.
struct SwarmBrief {
  std::string objective;
  std::vector<SwarmMember> members;
  std::string builder;

  // All three members are required. Throws DecodingError.
  static SwarmBrief decode(const boost::json::value& value);
  // Parses `text` and decodes it. Throws DecodingError.
  static SwarmBrief decodeText(std::string_view text);

  // The canonical JSON text: no added white space, the keys of every object in ascending
  // order, members in list order, "/" written as "\/", control characters escaped and
  // every other character as UTF-8. The same brief always gives the same bytes, which the
  // brief file's check relies on. Throws SwarmBriefEncodingError for a text that is not
  // valid UTF-8, so a start refuses before anything is written.
  std::string encoded() const;

  bool operator==(const SwarmBrief&) const = default;
};

// One entry of a swarm run's progress file.
struct SwarmPulse {
  // As the progress file's writer put it; shown as is.
  std::string state;
  std::optional<std::string> output;

  static SwarmPulse decode(const boost::json::value& value);
  // "state", then "output" when present.
  boost::json::object encode() const;

  // A progress file's object: member id to pulse. Throws DecodingError for any other
  // shape.
  static std::map<std::string, SwarmPulse> decodeProgress(const boost::json::value& value);

  bool operator==(const SwarmPulse&) const = default;
};

// The files through which the studio and the agents' runtime share a swarm run.
struct SwarmFiles {
  // The most bytes read from a brief or progress file; a longer file is unreadable.
  static constexpr std::size_t maxFileBytes = 1 << 20;
  static constexpr std::string_view goalPrefix = "swarm: ";
  static constexpr std::string_view progressFileName = "swarm-progress.json";

  // The brief file's name: the SHA-256 of the goal's bytes in 64 lower-case hexadecimal
  // digits, which is the goal hash the gateway stores for the run.
  static std::string briefFileName(std::string_view goal);
  // Whether `contents`, read from the brief file of a run with `goalHash`, is the brief of
  // a swarm run: the hash of "swarm: " followed by the contents equals it exactly.
  static bool isSwarmBrief(std::string_view contents, std::string_view goalHash);
  // The run's progress file: "runs/<run id>/swarm-progress.json" in the parent folder of
  // `briefs`. Absent unless the id is made of ASCII letters, digits, "_" and "-".
  static std::optional<std::string> progressFilePath(const std::string& briefs,
                                                     std::string_view runID);
};

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_SWARM_H_
