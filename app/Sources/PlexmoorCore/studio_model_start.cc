// Composing a run from the studio's inputs and starting it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/studio_brief_file.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorCore/studio_redaction.h"
#include "PlexmoorCore/utf8_text.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {

namespace {

// Each limit counts bytes, not characters, and `startDisabledReason` is where they are checked.
// For example, 3000 three-byte characters make 9000 bytes and fail the 8192-byte brief limit.
constexpr std::size_t kMaxBrief = 8192;
constexpr std::size_t kMaxInstruction = 2048;
constexpr std::size_t kMaxModel = 128;
// The gateway's limit on run ids, approval ids and request hashes.
constexpr std::size_t kMaxField = 128;

// Blank means nothing is left after `trimmingWhiteSpace`, so a brief made only of spaces and line
// breaks counts as empty.
bool isBlank(const std::string& text) { return trimmingWhiteSpace(text).empty(); }

// Whether the file system reports an executable regular file at `path`.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  // `stat` follows symbolic links and must report a regular file, so a folder is refused. `access`
  // then asks whether the process may execute the file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The adapter's arguments when the text is a JSON array of strings.
std::optional<std::vector<std::string>> parsedArguments(const std::string& text) {
  // Any of three cases gives no value: a parse failure, a value that is not an array, or any
  // element that is not a string. So "[1]" and "{}" are refused, while "[]" gives an empty list.
  try {
    boost::json::value v = json::parse(text);
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const boost::json::value& item : v.get_array()) {
      if (!item.is_string()) return std::nullopt;
      out.emplace_back(item.get_string());
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Only ASCII letters, digits and four separators are allowed. A '/' would let an id reach another
// route, and a non-ASCII letter fails on its first byte.
bool isIDCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// For workflow "plan-approve-tool" and run "run_1" this gives
// "workflow:plan-approve-tool:run:run_1:dispatch". The fixed text is 23 bytes, so the length is 23
// + workflow id + run id.
std::string dispatchRequestHash(const std::string& workflowID, const std::string& runID) {
  return "workflow:" + workflowID + ":run:" + runID + ":dispatch";
}

// Refuses a run id that the gateway would refuse, or take as another route, before
// anything is written; with a dispatch approval its id and request hash must fit too,
// or the run would stay suspended with nothing that could release it.
void checkRunID(const std::string& id, bool withDispatch, const std::string& workflowID) {
  // The first character must be a letter or digit, so "-run" and ".run" are refused even though
  // '-' and '.' are allowed later.
  bool plain = !id.empty() && id.size() <= kMaxField &&
               std::isalnum(static_cast<unsigned char>(id.front())) != 0;
  for (char c : id) plain = plain && isIDCharacter(c);
  if (!plain) {
    throw std::invalid_argument(
        "the run id maker gave an unusable id (1 to 128 letters, digits, '.', '_', ':' or '-', "
        "beginning with a letter or digit): " +
        quotedLiteral(id));
  }
  // With the 128-byte limit, the hash allows a run id of at most 88 bytes for "plan-approve-tool"
  // (17 bytes) and 89 for "engineering-task" (16). The "-dispatch" suffix alone allows 119.
  if (withDispatch && ((id + "-dispatch").size() > kMaxField ||
                       dispatchRequestHash(workflowID, id).size() > kMaxField)) {
    throw std::invalid_argument(
        "the run id maker gave an id too long for its dispatch approval (its id and request "
        "hash must fit in 128 bytes): " +
        quotedLiteral(id));
  }
}

// Copies the agent without its sixth field, the description, because a run request does not carry
// it.
StudioRunAgent runAgent(const StudioAgent& agent) {
  return {agent.name, agent.kind, agent.model, agent.command, agent.args};
}

}  // namespace

// With no adapter path, the default workflow's ACP agent is used, and that may be none. With a
// path, arguments that fail to parse become an empty list here; `startDisabledReason` refuses them
// separately.
std::optional<StudioAgent> StudioModel::implementationAgent() const {
  if (adapterPath_.empty()) return defaultWorkflow_.acpAgent();
  return StudioAgent{"implementation-agent",
                     "acp",
                     "",
                     adapterPath_,
                     parsedArguments(adapterArguments_).value_or(std::vector<std::string>{}),
                     "implements the approved task"};
}

// `encodeBrief` false skips `SwarmBrief::encoded()`, which may throw, and leaves the swarm goal
// empty. `workflow()` uses this to avoid throwing, while `start()` always encodes.
StudioWorkflow StudioModel::composeWorkflow(bool encodeBrief) const {
  if (isSwarm_) {
    SwarmBrief brief;
    brief.objective = taskBrief_;
    brief.builder = builderInstruction_;
    // Only enabled members go into the brief, and each becomes a gateway agent with its model
    // trimmed. The implementation agent, if any, is added last.
    for (const SwarmMember& m : members_) {
      if (m.enabled) brief.members.push_back(m);
    }
    StudioWorkflow wf;
    wf.id = "swarm";
    wf.title = "Specialist swarm";
    wf.goal = encodeBrief ? brief.encoded() : std::string();
    wf.steps = {"Specialists work in parallel", "Review dispatch",
                "Builder receives every handoff"};
    for (const SwarmMember& m : brief.members) {
      wf.agents.push_back(
          {m.id, "gateway", std::string(trimmingWhiteSpace(m.model)), "", {}, m.instruction});
    }
    if (std::optional<StudioAgent> agent = implementationAgent()) wf.agents.push_back(*agent);
    return wf;
  }
  // The check is for an empty brief, not a blank one. A brief of spaces still composes an
  // engineering task, which `startDisabledReason` then refuses as blank.
  if (taskBrief_.empty() && adapterPath_.empty()) return defaultWorkflow_;

  std::optional<StudioAgent> agent = implementationAgent();
  StudioWorkflow wf;
  wf.id = "engineering-task";
  wf.title = "Supervised engineering task";
  wf.goal = taskBrief_;
  wf.steps = {"Plan the engineering task through the gateway",
              "Approve dispatch to " + (agent ? agent->name : std::string()),
              "Review agent permission requests and run history"};
  // The planner is the default workflow's gateway agent. The agent list is then planner followed
  // by implementation agent, and either may be missing.
  if (std::optional<StudioAgent> planner = defaultWorkflow_.gatewayAgent()) {
    wf.agents.push_back(*planner);
  }
  if (agent) wf.agents.push_back(*agent);
  return wf;
}

// Never throws, so views and `startDisabledReason` can read the workflow even when the swarm brief
// cannot be encoded.
StudioWorkflow StudioModel::workflow() const {
  try {
    return composeWorkflow();
  } catch (...) {
    // A swarm brief that cannot be written as JSON has no goal; `start()` reports why.
    return composeWorkflow(false);
  }
}

// Checks run in a fixed order: the project first, then the inputs, then the gateway. An input
// problem is therefore reported before a missing gateway. Input checks apply only to a swarm or an
// engineering task.
std::optional<std::string> StudioModel::startDisabledReason() const {
  if (std::optional<std::string> reason = project_.error()) return reason;
  if (isSwarm_ || workflow().id == "engineering-task") {
    if (isBlank(taskBrief_) || taskBrief_.size() > kMaxBrief) {
      return "Enter an engineering brief of up to 8192 bytes.";
    }
    if (isSwarm_) {
      std::vector<const SwarmMember*> enabled;
      for (const SwarmMember& m : members_) {
        if (m.enabled) enabled.push_back(&m);
      }
      if (enabled.empty()) return "Select at least one specialist.";
      auto badInstruction = [](const std::string& text) {
        return isBlank(text) || text.size() > kMaxInstruction;
      };
      bool bad = badInstruction(builderInstruction_);
      for (const SwarmMember* m : enabled) bad = bad || badInstruction(m->instruction);
      if (bad) return "Give each assigned agent an instruction of up to 2048 bytes.";
      for (const SwarmMember* m : enabled) {
        if (m->model.size() > kMaxModel) return "Model IDs must fit in 128 bytes.";
      }
    }
    // The adapter and its arguments are checked only when an adapter path is set. The path must be
    // absolute.
    if (!adapterPath_.empty() && (adapterPath_.front() != '/' || !isExecutableFile(adapterPath_) ||
                                  !parsedArguments(adapterArguments_))) {
      return "Choose an executable ACP adapter and enter its arguments as a JSON string array.";
    }
    // A swarm or engineering task writes a brief file, so it needs the task directory.
    if (!briefs_) return "The local task directory is unavailable.";
  }
  if (!isLive()) return "Start needs the gateway. Start it from the menu bar first.";
  return std::nullopt;
}

void StudioModel::startSteps(const std::string& runID, const StudioWorkflow& wf,
                             const std::string& projectPath) {
  // The goal sent to the gateway is the workflow id, ": ", then the goal. The brief file is named
  // from this prefixed text.
  std::string goal = wf.id + ": " + wf.goal;
  // The gateway would store the hash of a repaired goal, which then names no brief file.
  if (!isValidUTF8(goal)) {
    throw std::invalid_argument(wf.id == "engineering-task"
                                    ? "the engineering brief cannot be encoded: it is not "
                                      "valid UTF-8 text"
                                    : "the run goal cannot be encoded: it is not valid UTF-8 "
                                      "text");
  }
  StudioRunRequest request{runID, projectPath, goal, "suspended", {}};
  for (const StudioAgent& agent : wf.agents) request.agents.push_back(runAgent(agent));

  // The brief is written before the run is created. If the gateway then refuses the run, the brief
  // file stays behind.
  if ((wf.id == "engineering-task" || isSwarm_) && briefs_) {
    writeBriefFile(*briefs_, SwarmFiles::briefFileName(goal), wf.goal);
  }
  // The run must exist before its dispatch approval can be opened for it.
  live_.writing().createRun(request);
  // A swarm opens no dispatch approval, so it needs no agent name or hash.
  if (!isSwarm_) {
    std::optional<StudioAgent> acp = wf.acpAgent();
    StudioApprovalRequest dispatch{runID + "-dispatch", "task_dispatch",
                                   dispatchRequestHash(wf.id, runID), "dispatch",
                                   acp ? acp->name : std::string()};
    live_.writing().openApproval(runID, dispatch);
  }
}

void StudioModel::start() {
  // Both messages are cleared first, so after each attempt exactly one of them is set, or neither
  // when the early return below is taken.
  assign(actionError_, std::nullopt, "actionError");
  assign(actionNote_, std::nullopt, "actionNote");
  // The folder may have changed since it was last checked; the run is made for the
  // project as it is now, and that is what the studio shows.
  assign(project_, GitProject::check(projectPath_), "project");
  if (std::optional<std::string> reason = startDisabledReason()) {
    assign(actionError_, "Start: " + *reason, "actionError");
    return;
  }
  // Returns without a message and without a reload.
  if (!live_ || !project_.isRepository()) return;

  std::optional<std::string> failure;
  std::string runID;
  try {
    // Any throw from the run id maker, composing, id checking or the gateway steps ends the
    // attempt with its text. Nothing after the failing step runs.
    runID = makeRunID_();
    StudioWorkflow wf = composeWorkflow();
    // Checked before `startSteps`, so an unusable id writes no brief file and sends nothing.
    checkRunID(runID, !isSwarm_, wf.id);
    startSteps(runID, wf, project_.path());
  } catch (...) {
    failure = currentErrorText();
  }
  if (failure) {
    // The error text is passed through `StudioRedaction::clean` so that secrets in it are not
    // shown.
    assign(actionError_, "Start: " + StudioRedaction::clean(*failure), "actionError");
  } else {
    // Only a successful start selects the new run, sets the note and starts the sidecar.
    setSelectedRunID(runID);
    assign(actionNote_,
           isSwarm_ ? std::string("Swarm submitted.")
                    : "Run " + runID + " is suspended until its dispatch approval is decided.",
           "actionNote");
    ensureSidecar();
  }
  // Reloads after success and failure alike, so the views show whatever was written before a step
  // failed.
  reload();
}

}  // namespace PlexmoorCore
