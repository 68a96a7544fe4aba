// Approvals, the run timeline and the runtime sidecar.
#include <algorithm>
#include <string>
#include <vector>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorCore/studio_redaction.h"

namespace PlexmoorCore {

namespace {

// Whether the sidecar runs, with its process id when asked for; a control that cannot
// tell counts as not running, so that the status never throws.
bool sidecarRunning(const SidecarControlling& sidecar, std::optional<std::int32_t>* pid) {
  // Any exception from isRunning or processID is treated as not running.
  try {
    if (!sidecar.isRunning()) return false;
    // The process id is asked for only when the caller passes somewhere to store it.
    if (pid != nullptr) *pid = sidecar.processID();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// With an empty time the bare text is returned; otherwise time "t1" and text "run r1 is running"
// give "t1 run r1 is running".
std::string StudioLogLine::line() const { return time.empty() ? text : time + " " + text; }

void StudioModel::decide(const std::string& approvalID, bool approve) {
  // Both outcome fields are cleared first, so no note or error from an earlier action survives
  // this one.
  assign(actionError_, std::nullopt, "actionError");
  assign(actionNote_, std::nullopt, "actionNote");
  // Nothing is sent unless a live reader exists and the current source is the gateway; that case
  // returns without reloading.
  if (!live_ || !isLive()) {
    assign(actionError_,
           "Approval " + approvalID + ": the gateway is not reachable, so no decision was sent.",
           "actionError");
    return;
  }
  std::optional<std::string> failure;
  try {
    StudioApproval decided = live_.writing().decideApproval(
        approvalID, approve ? "approved" : "rejected", std::string(reviewer));
    assign(actionNote_, "Approval " + decided.id + " " + decided.decision + ".", "actionNote");
  } catch (...) {
    // The failure text is captured inside the handler and used after it.
    failure = currentErrorText();
  }
  if (failure) {
    assign(actionError_, "Approval " + approvalID + ": " + StudioRedaction::clean(*failure),
           "actionError");
  } else {
    // The sidecar is started only after a decision was accepted.
    ensureSidecar();
  }
  // The model reloads after every decision that was sent, so approvals and runs show its effect.
  reload();
}

std::vector<StudioLogLine> StudioModel::logLines(const StudioRunDetail& detail,
                                                 const std::vector<StudioAudit>& audit) {
  // order keeps the insertion position, breaking ties between equal times.
  struct Entry {
    std::string time;
    std::size_t order;
    std::string text;
  };
  std::vector<Entry> entries;
  auto add = [&entries](const std::string& time, std::string text) {
    entries.push_back({time, entries.size(), std::move(text)});
  };

  const StudioRun& run = detail.run;
  add(run.startedAt, "run " + run.id + " created for " + run.projectPath);
  if (!run.worktree.empty()) add(run.startedAt, "run " + run.id + " worktree " + run.worktree);
  for (const StudioApproval& a : detail.approvals) {
    std::string opened = "approval " + a.id + " opened, scope " + a.scope;
    if (a.agent) opened += ", agent " + *a.agent;
    add(a.createdAt, std::move(opened));
    // A decided line is added only when decidedAt is set and the decision is not "pending".
    if (a.decidedAt && a.decision != "pending") {
      std::string decided = "approval " + a.id + " " + a.decision;
      if (a.reviewer) decided += " by " + *a.reviewer;
      add(*a.decidedAt, std::move(decided));
    }
  }
  for (const StudioAudit& row : audit) {
    std::string text = "tool " + row.toolName + " " + row.permission + " for " + row.agent;
    if (!row.summary.empty()) text += ": " + row.summary;
    if (!row.gitRevision.empty()) text += " (git " + row.gitRevision + ")";
    add(row.createdAt, std::move(text));
  }
  // The closing line uses finishedAt with the final status, or else updatedAt with an "is" status
  // line.
  if (run.finishedAt) {
    add(*run.finishedAt, "run " + run.id + " " + run.status);
  } else {
    add(run.updatedAt, "run " + run.id + " is " + run.status);
  }

  // Times compare as plain strings; on equal times the insertion order holds, so the creation line
  // stays ahead of the worktree line that shares startedAt.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.time != y.time) return x.time < y.time;
    return x.order < y.order;
  });
  std::vector<StudioLogLine> lines;
  lines.reserve(entries.size());
  for (Entry& e : entries) {
    // Each line's index is its position after sorting, and only the text is redacted.
    lines.push_back({static_cast<std::int64_t>(lines.size()), std::move(e.time),
                     StudioRedaction::clean(e.text)});
  }
  return lines;
}

void StudioModel::refreshSidecarStatus() {
  std::string status;
  std::optional<std::int32_t> pid;
  if (!sidecar_) {
    status = "not started by this process";
  } else if (sidecarRunning(*sidecar_, &pid)) {
    status = "running, pid " + (pid ? std::to_string(*pid) : std::string("unknown"));
  } else if (sidecarError_) {
    status = "not running (it did not start)";
  } else {
    status = "not running. Start run launches it.";
  }
  assign(sidecarStatus_, std::move(status), "sidecarStatus");
}

void StudioModel::ensureSidecar() {
  if (!sidecar_) return;
  // start is attempted only when the sidecar is not already running; success clears any earlier
  // error.
  if (!sidecarRunning(*sidecar_, nullptr)) {
    std::optional<std::string> failure;
    try {
      sidecar_->start();
    } catch (...) {
      failure = currentErrorText();
    }
    if (failure) {
      assign(sidecarError_, StudioRedaction::clean(*failure), "sidecarError");
    } else {
      assign(sidecarError_, std::nullopt, "sidecarError");
    }
  }
  // The status is refreshed even when no start was needed.
  refreshSidecarStatus();
}

void StudioModel::stopSidecar() {
  if (sidecar_) sidecar_->stop();
  refreshSidecarStatus();
}

}  // namespace PlexmoorCore
