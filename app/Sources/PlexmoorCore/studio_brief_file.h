#ifndef PLEXMOOR_CORE_STUDIO_BRIEF_FILE_H_
#define PLEXMOOR_CORE_STUDIO_BRIEF_FILE_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace PlexmoorCore {

// Writes `bytes` as the file `name` inside `folder`, whole or not at all: the folder and
// its missing parents are created with mode 0700 (an existing folder is kept as it is),
// the bytes go to a temporary file of mode 0600 in the same folder, which is flushed to
// disk and then renamed over `name`. A reader never sees a half-written file, and a
// failure leaves any earlier file of that name in place and no temporary file behind.
// `name` must be a single path component. Throws std::system_error naming the path.
void writeBriefFile(const std::filesystem::path& folder, std::string_view name,
                    std::string_view bytes);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_BRIEF_FILE_H_
