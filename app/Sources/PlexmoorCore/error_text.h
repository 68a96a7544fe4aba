#ifndef PLEXMOOR_CORE_ERROR_TEXT_H_
#define PLEXMOOR_CORE_ERROR_TEXT_H_

#include <exception>
#include <string>

namespace PlexmoorCore {

// The text a model keeps for the exception being handled: its what(), or a fixed text
// for an exception that is not a std::exception. Call only inside a catch block.
inline std::string currentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_ERROR_TEXT_H_
