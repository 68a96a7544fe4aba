#ifndef PLEXMOOR_CORE_EXECUTION_CAPABILITY_H_
#define PLEXMOOR_CORE_EXECUTION_CAPABILITY_H_

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace PlexmoorCore {

// One entry of the gateway's capability list: how a provider surface is reached, how it
// is billed and which usage readings stand behind it. Decoded only, never encoded. Every
// text below is recomputed on each call; comparisons of the fields are case-sensitive.
struct ExecutionCapability {
  // One plan of the entry's account.
  struct Plan {
    std::string id;
    std::string name;

    // Both members required. Throws DecodingError.
    static Plan decode(const boost::json::value& value);
  };

  // One usage source of a plan.
  struct Reading {
    std::string planID;
    std::string kind;
    std::string source;
    // Kept as the gateway wrote them.
    std::string fidelity;
    std::string observedAt;
    std::string freshness;

    // All six members required. Throws DecodingError.
    static Reading decode(const boost::json::value& value);

    // kind · source label · state [· "read " and the observation time], the time in the
    // current ICU default locale and time zone (medium date, short time), read at each
    // call; left out when the reading is missing or the time does not parse.
    std::string summary() const;
  };

  std::string id;
  std::string provider;
  std::optional<std::string> label;
  std::string surface;
  std::string status;
  std::string identity;
  std::optional<std::string> billing;
  bool includedExecution = false;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> tools;
  std::optional<std::vector<Plan>> plans;
  std::optional<std::vector<Reading>> usage;

  // Throws DecodingError naming the member; unknown members are ignored.
  static ExecutionCapability decode(const boost::json::value& value);
  // A JSON array of entries; one bad entry fails the whole list.
  static std::vector<ExecutionCapability> decodeList(const boost::json::value& value);

  // A verified subscription whose included billing covers execution.
  bool canRunOnPlan() const;
  std::string title() const;
  std::string fundingLabel() const;
  std::string routeDetail() const;
  // The models joined by ", "; none when there are none.
  std::optional<std::string> modelDetail() const;
  std::optional<std::string> toolDetail() const;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_EXECUTION_CAPABILITY_H_
