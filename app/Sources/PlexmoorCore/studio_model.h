#ifndef PLEXMOOR_CORE_STUDIO_MODEL_H_
#define PLEXMOOR_CORE_STUDIO_MODEL_H_

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorCore/studio_swarm.h"
#include "PlexmoorCore/studio_workflow.h"

namespace PlexmoorCore {

// One line of a run's timeline. `id` is its position in the sorted timeline; `time` is
// the timestamp text as the source gave it; `text` is already scrubbed for display.
struct StudioLogLine {
  std::int64_t id = 0;
  std::string time;
  std::string text;

  // The time, a space and the text; the text alone when there is no time.
  std::string line() const;

  bool operator==(const StudioLogLine&) const = default;
};

// The state behind the supervised studio: it reads runs from the live gateway or, when
// that fails, from the ledger file; composes and starts runs; decides approvals; shows
// the selected run's timeline; and keeps the runtime sidecar started. Main thread only.
// Collaborators are called synchronously; every failure is caught at the operation that
// caused it and kept as text, and no operation throws. Observers hear the property names
// of the getters below ("taskBrief", "runs", "source", ...).
class StudioModel final : public Observable {
 public:
  // Where the shown runs came from.
  class Source {
   public:
    enum class Case { ledger, unavailable, notLoaded, gateway };

    static Source ledger(std::string reason) { return Source(Case::ledger, std::move(reason)); }
    static Source unavailable(std::string reason) {
      return Source(Case::unavailable, std::move(reason));
    }
    static Source notLoaded() { return Source(Case::notLoaded, {}); }
    static Source gateway() { return Source(Case::gateway, {}); }

    Case kind() const { return kind_; }
    // The raw failure text of `ledger` and `unavailable`; empty otherwise.
    const std::string& reason() const { return reason_; }
    std::string description() const;

    bool operator==(const Source&) const = default;

   private:
    Source(Case kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Case kind_;
    std::string reason_;
  };

  // The live source: one object that both reads and writes runs (as a rule the app's
  // client of the management API). Empty when the app has none.
  class LiveSource {
   public:
    LiveSource() = default;
    template <typename T>
    requires std::derived_from<T, RunReading> && std::derived_from<T, RunWriting> LiveSource(
        std::shared_ptr<T> source)  // NOLINT: converting on purpose
        : reading_(source), writing_(std::move(source)) {}

    explicit operator bool() const { return reading_ != nullptr; }
    const RunReading& reading() const { return *reading_; }
    RunWriting& writing() const { return *writing_; }

   private:
    std::shared_ptr<const RunReading> reading_;
    std::shared_ptr<RunWriting> writing_;
  };

  // The reviewer name of every decision the studio sends.
  static constexpr std::string_view reviewer = "studio";
  static constexpr std::string_view runLimitNote =
      "At most two runs may be running at once. A new run waits as suspended until its "
      "dispatch is approved.";

  // Reads no runs: `source` stays notLoaded until the first `reload()`. `workflow` is
  // the default workflow; it must hold an agent of each kind.
  StudioModel(LiveSource live, std::shared_ptr<const RunReading> saved, std::string projectPath,
              std::optional<std::string> selectedRunID, StudioWorkflow workflow,
              std::int64_t runLimit, std::optional<std::filesystem::path> briefs,
              std::shared_ptr<SidecarControlling> sidecar, std::function<std::string()> makeRunID);

  // Inputs the app sets.
  const std::string& taskBrief() const { return taskBrief_; }
  void setTaskBrief(std::string value) { assign(taskBrief_, std::move(value), "taskBrief"); }
  const std::string& workspacePage() const { return workspacePage_; }
  void setWorkspacePage(std::string value) {
    assign(workspacePage_, std::move(value), "workspacePage");
  }
  bool isSwarm() const { return isSwarm_; }
  void setIsSwarm(bool value) { assign(isSwarm_, value, "isSwarm"); }
  const std::vector<SwarmMember>& members() const { return members_; }
  void setMembers(std::vector<SwarmMember> value) { assign(members_, std::move(value), "members"); }
  const std::string& builderInstruction() const { return builderInstruction_; }
  void setBuilderInstruction(std::string value) {
    assign(builderInstruction_, std::move(value), "builderInstruction");
  }
  const std::string& adapterPath() const { return adapterPath_; }
  void setAdapterPath(std::string value) { assign(adapterPath_, std::move(value), "adapterPath"); }
  const std::string& adapterArguments() const { return adapterArguments_; }
  void setAdapterArguments(std::string value) {
    assign(adapterArguments_, std::move(value), "adapterArguments");
  }
  const std::optional<std::string>& selectedRunID() const { return selectedRunID_; }
  void setSelectedRunID(std::optional<std::string> value) {
    assign(selectedRunID_, std::move(value), "selectedRunID");
  }

  // The project path changes only through `setProject`, so the path shown and the
  // checked `project` always belong together.
  const std::string& projectPath() const { return projectPath_; }
  const GitProject& project() const { return project_; }
  // Sets the path and checks it; does not reload.
  void setProject(std::string path);

  // What reading produced.
  const std::optional<SwarmBrief>& selectedBrief() const { return selectedBrief_; }
  const std::map<std::string, SwarmPulse>& swarmProgress() const { return swarmProgress_; }
  const Source& source() const { return source_; }
  const std::vector<StudioRun>& runs() const { return runs_; }
  const std::optional<StudioRunDetail>& selected() const { return selected_; }
  const std::vector<StudioApproval>& pendingApprovals() const { return pendingApprovals_; }
  const std::vector<StudioLogLine>& logLines() const { return logLines_; }
  const std::vector<std::string>& readErrors() const { return readErrors_; }
  const std::optional<std::string>& actionError() const { return actionError_; }
  const std::optional<std::string>& actionNote() const { return actionNote_; }
  const std::string& sidecarStatus() const { return sidecarStatus_; }
  const std::optional<std::string>& sidecarError() const { return sidecarError_; }
  std::int64_t runLimit() const { return runLimit_; }

  // Derived on every read.
  bool isLive() const { return source_.kind() == Source::Case::gateway; }
  std::int64_t runningCount() const;
  std::vector<std::string> errors() const;
  // The workflow the current inputs compose.
  StudioWorkflow workflow() const;
  // The first reason that refuses a start, or none.
  std::optional<std::string> startDisabledReason() const;

  // Re-reads everything: the live source first, then the ledger file.
  void reload();
  // Selects the run and reloads (also when it was selected already).
  void select(std::string runID);
  // Starts a run from the current inputs: brief file, run, dispatch approval, sidecar.
  void start();
  // Approves or rejects an approval through the live gateway, then reloads.
  void decide(const std::string& approvalID, bool approve);
  void stopSidecar();

  // The timeline of a run: its creation, worktree, approvals, audit entries and status,
  // sorted by time text (ties keep the order made).
  static std::vector<StudioLogLine> logLines(const StudioRunDetail& detail,
                                             const std::vector<StudioAudit>& audit);

 private:
  struct Reading;

  Reading read(const RunReading& reader) const;
  void apply(Reading reading);
  void lookUpBriefAndProgress(const StudioRun& run);
  void refreshSidecarStatus();
  void ensureSidecar();
  // The composed workflow; throws when a swarm brief cannot be encoded, unless
  // `encodeBrief` is false, which leaves the swarm's goal empty.
  StudioWorkflow composeWorkflow(bool encodeBrief = true) const;
  // The implementation agent the inputs choose.
  std::optional<StudioAgent> implementationAgent() const;
  // Performs the steps of a start that can fail; throws their failure.
  void startSteps(const std::string& runID, const StudioWorkflow& workflow,
                  const std::string& projectPath);

  StudioWorkflow defaultWorkflow_;
  std::optional<std::filesystem::path> briefs_;
  std::string taskBrief_;
  std::string workspacePage_ = "New task";
  bool isSwarm_ = false;
  std::vector<SwarmMember> members_;
  std::string builderInstruction_;
  std::optional<SwarmBrief> selectedBrief_;
  std::map<std::string, SwarmPulse> swarmProgress_;
  std::string adapterPath_;
  std::string adapterArguments_ = "[]";
  std::string projectPath_;
  GitProject project_;
  Source source_ = Source::notLoaded();
  std::vector<StudioRun> runs_;
  std::optional<StudioRunDetail> selected_;
  std::vector<StudioApproval> pendingApprovals_;
  std::vector<StudioLogLine> logLines_;
  std::vector<std::string> readErrors_;
  std::optional<std::string> actionError_;
  std::optional<std::string> actionNote_;
  std::string sidecarStatus_;
  std::optional<std::string> sidecarError_;
  std::optional<std::string> selectedRunID_;
  std::int64_t runLimit_;
  LiveSource live_;
  std::shared_ptr<const RunReading> saved_;
  std::shared_ptr<SidecarControlling> sidecar_;
  std::function<std::string()> makeRunID_;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_MODEL_H_
