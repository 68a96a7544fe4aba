// The studio model's state, its sources and the reading of runs.
#include "PlexmoorCore/studio_model.h"

#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

#include "PlexmoorCore/bounded_file.h"
#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/studio_redaction.h"

namespace PlexmoorCore {

namespace {

bool isLowerOrUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text must be exactly 64 characters, each a hex digit of either case. A 63-character text, or
// one containing 'g', '/' or '.', is refused, so appending it to the briefs folder names a file
// directly inside that folder.
bool isGoalHash(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!isLowerOrUpperHex(c)) return false;
  }
  return true;
}

}  // namespace

std::string StudioModel::Source::description() const {
  switch (kind_) {
    case Case::ledger:
      return "Gateway not reachable (" + reason_ +
             "). Showing runs saved in the ledger; Start and approvals are off.";
    case Case::unavailable:
      return "No runs could be read (" + reason_ + ").";
    case Case::notLoaded:
      return "Not loaded";
    case Case::gateway:
      return "Live from the gateway socket";
  }
  // Reached only for a value outside the four enum cases.
  return {};
}

StudioModel::StudioModel(LiveSource live, std::shared_ptr<const RunReading> saved,
                         std::string projectPath, std::optional<std::string> selectedRunID,
                         StudioWorkflow workflow, std::int64_t runLimit,
                         std::optional<std::filesystem::path> briefs,
                         std::shared_ptr<SidecarControlling> sidecar,
                         std::function<std::string()> makeRunID)
    : defaultWorkflow_(std::move(workflow)),
      briefs_(std::move(briefs)),
      members_(SwarmMember::specialists()),
      builderInstruction_("Implement the brief in the worktree using the specialists’ handoffs."),
      projectPath_(std::move(projectPath)),
      project_(GitProject::check(projectPath_)),
      selectedRunID_(std::move(selectedRunID)),
      runLimit_(runLimit),
      live_(std::move(live)),
      saved_(std::move(saved)),
      sidecar_(std::move(sidecar)),
      makeRunID_(std::move(makeRunID)) {
  // Only the sidecar status is set here. Runs stay unread until the first reload.
  refreshSidecarStatus();
}

void StudioModel::setProject(std::string path) {
  // The path is assigned before the check, so project_ is checked against the new path.
  assign(projectPath_, std::move(path), "projectPath");
  assign(project_, GitProject::check(projectPath_), "project");
}

std::int64_t StudioModel::runningCount() const {
  std::int64_t n = 0;
  for (const StudioRun& run : runs_) {
    // Runs are counted by their status text, so only the exact value "running" counts.
    if (run.status == "running") ++n;
  }
  return n;
}

// The errors come in a fixed order: the project problem, then read errors, the action error, the
// sidecar error, and finally one line per failed run.
std::vector<std::string> StudioModel::errors() const {
  std::vector<std::string> out;
  if (std::optional<std::string> reason = project_.error()) out.push_back("Project: " + *reason);
  out.insert(out.end(), readErrors_.begin(), readErrors_.end());
  if (actionError_) out.push_back(*actionError_);
  if (sidecarError_) out.push_back("Runtime sidecar did not start: " + *sidecarError_);
  for (const StudioRun& run : runs_) {
    if (run.status != "failed") continue;
    out.push_back("Run " + run.id + " failed" + (run.finishedAt ? " at " + *run.finishedAt : "") +
                  ".");
  }
  return out;
}

void StudioModel::select(std::string runID) {
  // The ID is set before the reload, so read() picks up the new selection.
  setSelectedRunID(std::move(runID));
  reload();
}

// What one source gave: everything `apply` assigns, read before anything changes.
struct StudioModel::Reading {
  std::vector<StudioRun> runs;
  std::vector<StudioApproval> approvals;
  std::optional<StudioRunDetail> detail;
  std::vector<StudioAudit> audit;
  std::vector<std::string> readErrors;
};

// If runs or pendingApprovals throw, the exception leaves read() and nothing has been assigned. A
// failure of detail or audit is turned into a read error, and the runs are kept.
StudioModel::Reading StudioModel::read(const RunReading& reader) const {
  Reading r;
  // These two fail the reading as a whole; they come before any assignment.
  r.runs = reader.runs(runLimit_);
  r.approvals = reader.pendingApprovals();

  std::optional<std::string> id = selectedRunID_;
  // With no selection, the first run of the list is shown. For runs [r7, r6], the detail of r7 is
  // read.
  if (!id && !r.runs.empty()) id = r.runs.front().id;
  if (!id) return r;
  try {
    r.detail = reader.runDetail(*id);
    r.audit = reader.audit(*id);
  } catch (...) {
    // If runDetail succeeded and audit then threw, the detail is kept and the timeline is built
    // without any audit entries.
    r.audit.clear();
    r.readErrors = {"Run " + *id +
                    " could not be read: " + StudioRedaction::clean(currentErrorText())};
  }
  return r;
}

void StudioModel::apply(Reading reading) {
  assign(runs_, std::move(reading.runs), "runs");
  assign(pendingApprovals_, std::move(reading.approvals), "pendingApprovals");
  // The brief and progress of the previously shown run are cleared first. lookUpBriefAndProgress
  // sets them again only when files for this run are found.
  assignAlways(selectedBrief_, std::nullopt, "selectedBrief");
  assignAlways(swarmProgress_, std::map<std::string, SwarmPulse>{}, "swarmProgress");
  if (reading.detail) lookUpBriefAndProgress(reading.detail->run);
  std::vector<StudioLogLine> lines;
  // The log lines are built before the detail is moved into selected_.
  if (reading.detail) lines = logLines(*reading.detail, reading.audit);
  assign(selected_, std::move(reading.detail), "selected");
  assign(logLines_, std::move(lines), "logLines");
  assign(readErrors_, std::move(reading.readErrors), "readErrors");
}

void StudioModel::lookUpBriefAndProgress(const StudioRun& run) {
  // Only a hash of the expected form names a file, so no run record can point elsewhere.
  if (!briefs_ || !isGoalHash(run.goalHash)) return;
  std::optional<std::string> bytes =
      BoundedFile::read((*briefs_ / run.goalHash).string(), SwarmFiles::maxFileBytes);
  // The bytes must also pass SwarmFiles::isSwarmBrief for this hash, otherwise no brief is shown.
  if (!bytes || !SwarmFiles::isSwarmBrief(*bytes, run.goalHash)) return;

  std::optional<SwarmBrief> brief;
  try {
    // A brief that cannot be decoded shows as none, and its progress is still looked up.
    brief = SwarmBrief::decodeText(*bytes);
  } catch (...) {
    brief = std::nullopt;
  }
  assignAlways(selectedBrief_, std::move(brief), "selectedBrief");

  std::optional<std::string> path = SwarmFiles::progressFilePath(briefs_->string(), run.id);
  if (!path) return;
  std::optional<std::string> progress = BoundedFile::read(*path, SwarmFiles::maxFileBytes);
  if (!progress) return;
  std::map<std::string, SwarmPulse> pulses;
  try {
    // Progress that fails to parse or decode reads as an empty map, not as an error.
    pulses = SwarmPulse::decodeProgress(json::parse(*progress));
  } catch (...) {
    pulses.clear();
  }
  assignAlways(swarmProgress_, std::move(pulses), "swarmProgress");
}

// The live source is tried first. If it fails, its error text becomes the ledger source's reason.
// When both fail, every piece of state is cleared and the source becomes unavailable.
void StudioModel::reload() {
  assign(project_, GitProject::check(projectPath_), "project");
  refreshSidecarStatus();

  std::vector<std::string> problems;
  if (live_) {
    try {
      // Because read() gathers everything before apply() assigns anything, a live read that throws
      // leaves the state untouched for the ledger attempt.
      apply(read(live_.reading()));
      assign(source_, Source::gateway(), "source");
      return;
    } catch (...) {
      problems = {currentErrorText()};
    }
  }
  if (saved_) {
    try {
      apply(read(*saved_));
      // Without a live source, the reason is "no gateway socket". Otherwise it is the live failure
      // text.
      assign(source_, Source::ledger(problems.empty() ? "no gateway socket" : problems.front()),
             "source");
      return;
    } catch (...) {
      problems.push_back(currentErrorText());
    }
  }

  assign(runs_, std::vector<StudioRun>{}, "runs");
  assignAlways(selectedBrief_, std::nullopt, "selectedBrief");
  assignAlways(swarmProgress_, std::map<std::string, SwarmPulse>{}, "swarmProgress");
  assign(selected_, std::nullopt, "selected");
  assign(pendingApprovals_, std::vector<StudioApproval>{}, "pendingApprovals");
  assign(logLines_, std::vector<StudioLogLine>{}, "logLines");
  assign(readErrors_, std::vector<std::string>{}, "readErrors");
  std::string reason;
  // The problems are joined with "; ". For example, ["socket closed", "no such table"] becomes
  // "socket closed; no such table".
  for (const std::string& p : problems) reason += (reason.empty() ? "" : "; ") + p;
  assign(source_, Source::unavailable(problems.empty() ? "no run source" : reason), "source");
  // The source description is passed through StudioRedaction::clean before it is shown as the
  // single read error.
  assign(readErrors_,
         std::vector<std::string>{"Runs could not be read: " +
                                  StudioRedaction::clean(source_.description())},
         "readErrors");
}

}  // namespace PlexmoorCore
