#ifndef PLEXMOOR_TESTING_STUDIO_FAKES_H_
#define PLEXMOOR_TESTING_STUDIO_FAKES_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorTesting {

// A scripted run source for the studio model's tests: it answers from the records it
// holds, logs every call in order, and fails a call whose name is in `failures` with
// that text.
class FakeRunSource : public PlexmoorCore::RunReading, public PlexmoorCore::RunWriting {
 public:
  std::vector<PlexmoorCore::StudioRun> runList;
  std::vector<PlexmoorCore::StudioApproval> pending;
  std::map<std::string, PlexmoorCore::StudioRunDetail> details;
  std::map<std::string, std::vector<PlexmoorCore::StudioAudit>> audits;
  // Call name ("runs", "pendingApprovals", "runDetail", "audit", "createRun",
  // "openApproval", "decideApproval") to the failure text it throws.
  std::map<std::string, std::string> failures;
  // Call names that throw a value that is not a std::exception, so has no description.
  std::set<std::string> undescribedFailures;
  // What decideApproval answers with; the asked decision when absent.
  std::optional<std::string> decidedAs;

  mutable std::vector<std::string> calls;
  std::vector<PlexmoorCore::StudioRunRequest> created;
  std::vector<std::pair<std::string, PlexmoorCore::StudioApprovalRequest>> opened;

  std::vector<PlexmoorCore::StudioRun> runs(std::int64_t limit) const override {
    log("runs(" + std::to_string(limit) + ")", "runs");
    return runList;
  }
  PlexmoorCore::StudioRunDetail runDetail(const std::string& id) const override {
    log("runDetail(" + id + ")", "runDetail");
    auto it = details.find(id);
    if (it == details.end()) throw PlexmoorCore::RunReadError::notFound(id);
    return it->second;
  }
  std::vector<PlexmoorCore::StudioApproval> pendingApprovals() const override {
    log("pendingApprovals", "pendingApprovals");
    return pending;
  }
  std::vector<PlexmoorCore::StudioAudit> audit(const std::string& runID) const override {
    log("audit(" + runID + ")", "audit");
    auto it = audits.find(runID);
    return it == audits.end() ? std::vector<PlexmoorCore::StudioAudit>{} : it->second;
  }
  PlexmoorCore::StudioRunDetail createRun(const PlexmoorCore::StudioRunRequest& request) override {
    log("createRun(" + request.id + ")", "createRun");
    created.push_back(request);
    PlexmoorCore::StudioRunDetail detail;
    detail.run.id = request.id;
    detail.run.projectPath = request.projectPath;
    detail.run.status = request.status;
    return detail;
  }
  PlexmoorCore::StudioApproval openApproval(
      const std::string& runID, const PlexmoorCore::StudioApprovalRequest& request) override {
    log("openApproval(" + runID + ", " + request.id + ")", "openApproval");
    opened.emplace_back(runID, request);
    PlexmoorCore::StudioApproval a;
    a.id = request.id;
    a.runID = runID;
    a.decision = "pending";
    return a;
  }
  PlexmoorCore::StudioApproval decideApproval(const std::string& id, const std::string& decision,
                                              const std::string& reviewer) override {
    log("decideApproval(" + id + ", " + decision + ", " + reviewer + ")", "decideApproval");
    PlexmoorCore::StudioApproval a;
    a.id = id;
    a.decision = decidedAs.value_or(decision);
    a.reviewer = reviewer;
    return a;
  }

 private:
  void log(std::string call, const std::string& name) const {
    calls.push_back(std::move(call));
    auto it = failures.find(name);
    if (it != failures.end()) throw std::runtime_error(it->second);
    if (undescribedFailures.count(name) != 0) throw 42;
  }
};

// A runtime sidecar control whose state the test sets; `start()` fails with
// `startFailure` when one is set (with a value that is not a std::exception when
// `startFailsUndescribed`) and otherwise starts it with `pid`.
class FakeSidecar : public PlexmoorCore::SidecarControlling {
 public:
  bool running = false;
  std::optional<std::int32_t> pid;
  std::optional<std::string> startFailure;
  bool startFailsUndescribed = false;
  int starts = 0;
  int stops = 0;

  bool isRunning() const override { return running; }
  std::optional<std::int32_t> processID() const override { return running ? pid : std::nullopt; }
  void start() override {
    ++starts;
    if (startFailure) throw std::runtime_error(*startFailure);
    if (startFailsUndescribed) throw 42;
    running = true;
  }
  void stop() noexcept override {
    ++stops;
    running = false;
  }
};

// A run record with the fields the studio's tests look at.
inline PlexmoorCore::StudioRun studioRun(std::string id, std::string status = "running",
                                         std::string startedAt = "2026-01-02T10:00:00Z") {
  PlexmoorCore::StudioRun run;
  run.id = std::move(id);
  run.projectPath = "/work/app";
  run.status = std::move(status);
  run.updatedAt = startedAt;
  run.startedAt = std::move(startedAt);
  return run;
}

// A folder that the project check accepts as a repository root.
inline void makeGitRepository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / ".git");
  std::ofstream(folder / ".git" / "HEAD") << "ref: refs/heads/main\n";
}

// What a studio model test hands the model, with a temporary folder; each test's own
// fixture builds `model` from these. `listen()` records the property names it announces.
struct StudioFakes {
  void listen() {
    model->addObserver([this](std::string_view p) { heard.emplace_back(p); });
  }
  int heardCount(std::string_view name) const {
    return static_cast<int>(std::count(heard.begin(), heard.end(), name));
  }

  TempDir tmp;
  std::shared_ptr<FakeRunSource> live = std::make_shared<FakeRunSource>();
  std::shared_ptr<FakeRunSource> saved = std::make_shared<FakeRunSource>();
  std::shared_ptr<FakeSidecar> sidecar = std::make_shared<FakeSidecar>();
  std::unique_ptr<PlexmoorCore::StudioModel> model;
  std::vector<std::string> heard;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_STUDIO_FAKES_H_
