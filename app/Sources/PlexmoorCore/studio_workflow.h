#ifndef PLEXMOOR_CORE_STUDIO_WORKFLOW_H_
#define PLEXMOOR_CORE_STUDIO_WORKFLOW_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PlexmoorCore {

// An agent of a workflow, identified by its name.
struct StudioAgent {
  std::string name;
  // "gateway" (calls pass through the gateway) or "acp" (a program run with command/args).
  std::string kind;
  // Empty: the gateway's global routing profile decides.
  std::string model;
  std::string command;
  std::vector<std::string> args;
  // What the agent does in the workflow; shown only, never sent.
  std::string role;

  // One line for the user, e.g. "kind gateway, model from the global routing profile,
  // calls go through the Plexmoor gateway".
  std::string summary() const;

  bool operator==(const StudioAgent&) const = default;
};

// A workflow a studio run carries out, identified by `id`.
struct StudioWorkflow {
  std::string id;
  std::string title;
  std::string goal;
  std::vector<std::string> steps;
  std::vector<StudioAgent> agents;

  // The built-in workflow: one gateway agent plans, one ACP agent edits. Built once.
  static const StudioWorkflow& planApproveTool();

  // The first agent of that kind in list order; absent when the workflow has none.
  std::optional<StudioAgent> acpAgent() const;
  std::optional<StudioAgent> gatewayAgent() const;

  bool operator==(const StudioWorkflow&) const = default;
};

// The outcome of checking the project path the user typed: the root of a git work tree,
// or the reason why the path is not one. The check never fails.
class GitProject {
 public:
  enum class Case { repository, invalid };

  // `path` is the directory's canonical absolute path.
  static GitProject repository(std::string path);
  // `path` is the path as far as it was resolved; `reason` a full sentence.
  static GitProject invalid(std::string path, std::string reason);

  Case kind() const { return kind_; }
  const std::string& path() const { return path_; }
  bool isRepository() const { return kind_ == Case::repository; }
  // The reason of an invalid project; absent for a repository.
  std::optional<std::string> error() const;

  // Trims, expands a leading tilde and requires an absolute path to a directory that
  // holds git metadata itself (a subdirectory of a repository is refused).
  static GitProject check(std::string_view text);
  // The nearest directory at or above `path` that holds git metadata.
  static std::optional<std::string> enclosingRepository(const std::string& path);
  // The real path; when it cannot be resolved, `path` without trailing "/" ("/" stays).
  static std::string canonical(const std::string& path);
  // Whether `path` holds a ".git" directory with a HEAD inside, or a ".git" regular file
  // that begins with "gitdir:" (a linked work tree or a submodule). Anything else in
  // place of ".git", or a file that cannot be read, is no metadata.
  static bool hasGitMetadata(const std::string& path);

  bool operator==(const GitProject&) const = default;

 private:
  GitProject(Case kind, std::string path, std::string reason)
      : kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}

  Case kind_;
  std::string path_;
  std::string reason_;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_WORKFLOW_H_
