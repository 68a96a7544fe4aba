/*
 * Implements the swarm data types: the built-in specialists, the JSON coding of members, briefs
 * and progress pulses, and the file naming that ties a run to its brief and progress file. A brief
 * is encoded by hand rather than through boost::json so that its bytes are fixed: sorted keys, no
 * white space, set escapes, and invalid UTF-8 refused. The brief file's name is the SHA-256 hex of
 * the run's goal. isSwarmBrief recomputes that hash over the goal prefix plus the file contents to
 * recognize a swarm run. A progress path is built only for an id limited to ASCII letters, digits,
 * "_" and "-", so the id cannot add path components.
 */
#include "PlexmoorCore/studio_swarm.h"

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <filesystem>

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// Appends `text` as a JSON string with the escapes of the brief's canonical form.
void appendString(std::string& out, std::string_view text, std::string_view what) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's U8_NEXT takes int32_t offsets, so the size is narrowed to that type.
  const int32_t length = static_cast<int32_t>(text.size());
  out += '"';
  for (int32_t i = 0; i < length;) {
    // Keeps the start of the code point so that an unescaped character can be copied as its
    // original bytes.
    const int32_t start = i;
    UChar32 c;
    // Moves i past one code point and sets c to a negative value when the sequence there is
    // ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // The message names the failing field through `what` and does not repeat the bad bytes.
      throw SwarmBriefEncodingError("the swarm brief cannot be encoded: its " + std::string(what) +
                                    " is not valid UTF-8 text");
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      // Escaping '/' is part of the canonical form; changing any escape changes the bytes, and so
      // the hash, of every brief that contains it.
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          // Every other character, multibyte ones included, is copied as its original UTF-8 bytes.
          out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
  }
  out += '"';
}

// Requires at least one character, and only ASCII letters, digits, '_' and '-', so '/', '.' and
// ':' can never appear in the id.
bool isRunIDForFiles(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Built once on first use; every caller gets a reference to the same list.
const std::vector<SwarmMember>& SwarmMember::specialists() {
  static const std::vector<SwarmMember> list{
      {"Product", "Define the scope and acceptance criteria.", "", true},
      {"Design", "Describe the interaction, layout and accessibility requirements.", "", false},
      {"Frontend", "Plan the interface changes and component boundaries.", "", false},
      {"Backend", "Identify the data contracts and service changes.", "", true},
      {"QA", "Design tests for the main path and likely failure cases.", "", true},
  };
  return list;
}

// All four keys are required; a missing one throws DecodingError, as the tests show.
SwarmMember SwarmMember::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "SwarmMember");
  SwarmMember m;
  m.id = r.requiredString("id");
  m.instruction = r.requiredString("instruction");
  m.model = r.requiredString("model");
  m.enabled = r.requiredBool("enabled");
  return m;
}

boost::json::object SwarmMember::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["instruction"] = instruction;
  out["model"] = model;
  out["enabled"] = enabled;
  return out;
}

SwarmBrief SwarmBrief::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "SwarmBrief");
  SwarmBrief b;
  b.objective = r.requiredString("objective");
  // Each element is decoded with SwarmMember::decode, so the brief decodes only when every member
  // does.
  b.members = r.requiredArray<SwarmMember>("members", &SwarmMember::decode);
  b.builder = r.requiredString("builder");
  return b;
}

SwarmBrief SwarmBrief::decodeText(std::string_view text) { return decode(json::parse(text)); }

std::string SwarmBrief::encoded() const {
  // Keys are written by hand in ascending order: builder, members and objective, and within each
  // member enabled, id, instruction and model.
  std::string out = "{\"builder\":";
  appendString(out, builder, "builder");
  out += ",\"members\":[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const SwarmMember& m = members[i];
    // A comma goes only between members, so an empty list gives [].
    if (i > 0) out += ',';
    out += "{\"enabled\":";
    out += m.enabled ? "true" : "false";
    out += ",\"id\":";
    appendString(out, m.id, "member id");
    out += ",\"instruction\":";
    appendString(out, m.instruction, "member instruction");
    out += ",\"model\":";
    appendString(out, m.model, "member model");
    out += '}';
  }
  out += "],\"objective\":";
  appendString(out, objective, "objective");
  out += '}';
  return out;
}

SwarmPulse SwarmPulse::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "SwarmPulse");
  SwarmPulse p;
  p.state = r.requiredString("state");
  p.output = r.optionalString("output");
  return p;
}

boost::json::object SwarmPulse::encode() const {
  boost::json::object out;
  out["state"] = state;
  if (output) out["output"] = *output;
  return out;
}

// Decodes each value as a pulse under its key. The map keeps the entries sorted by member id, and
// if a key repeats, the later value replaces the earlier one.
std::map<std::string, SwarmPulse> SwarmPulse::decodeProgress(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) throw DecodingError("swarm progress must be a JSON object");
  std::map<std::string, SwarmPulse> out;
  for (const auto& entry : *object) {
    out.insert_or_assign(std::string(entry.key()), SwarmPulse::decode(entry.value()));
  }
  return out;
}

std::string SwarmFiles::briefFileName(std::string_view goal) { return sha256Hex(goal); }

bool SwarmFiles::isSwarmBrief(std::string_view contents, std::string_view goalHash) {
  // A swarm run's goal is the prefix followed by the encoded brief, so hashing the same
  // concatenation must give the stored goal hash. The comparison is exact, so one extra byte or an
  // upper-case hash fails.
  std::string goal(goalPrefix);
  goal += contents;
  return sha256Hex(goal) == goalHash;
}

std::optional<std::string> SwarmFiles::progressFilePath(const std::string& briefs,
                                                        std::string_view runID) {
  // A rejected id gives no path at all rather than an error.
  if (!isRunIDForFiles(runID)) return std::nullopt;
  std::string folder = briefs;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are dropped first so that parent_path gives the folder above briefs:
  // /x/briefs/ becomes /x/briefs, whose parent is /x.
  const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
  // For /x/briefs and run r1, this gives /x/runs/r1/swarm-progress.json.
  return (parent / "runs" / std::string(runID) / std::string(progressFileName)).string();
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; any other result throws rather than return a partial digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two hex digits per digest byte, high nibble first, so a 32-byte SHA-256 digest gives 64
  // characters.
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace PlexmoorCore
