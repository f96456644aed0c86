/*
 * Checks a plug-in's version text against the engine's kVersion, part by part, and lowercases kind
 * words for failure texts.
 */
#include "ext/PluginVersion.h"

#include <cctype>
#include <vector>

#include "core/util/Logging.h"

namespace corvalinthus {

const char* const PluginVersion::kVersion = "1.7.3";

namespace {

// The parts between the dots; empty when the text is not three non-empty
// parts.
std::vector<std::string> threeParts(const std::string& text) {
  // Splits at every dot: "1.7" gives two parts and "1..3" an empty middle part, both refused;
  // "1.7.3" gives {"1","7","3"}.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // With no dot left, the rest of the text is the last part, so a trailing dot yields an empty
    // part.
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  for (const std::string& part : parts) {
    if (part.empty()) return {};
  }
  return parts;
}

}  // namespace

void PluginVersion::check(const std::string& kind, const char* version, const log4cxx::LoggerPtr& logger) {
  // A null version appears as "(null)" in the failure text and is never split.
  std::string given = version == nullptr ? "(null)" : version;
  std::vector<std::string> theirs = version == nullptr ? std::vector<std::string>() : threeParts(given);
  if (theirs.empty()) {
    throw new core::lang::RuntimeException("Unproper " + kind +
                                           "/Corvalinthus version format - must be in the following format: x.x.x - "
                                           "instead we got: " +
                                           given + "!");
  }
  std::vector<std::string> ours = threeParts(kVersion);
  // Parts compare as texts, so "01" and "1" differ.
  if (theirs[0] != ours[0]) {
    throw new core::lang::RuntimeException(kind + "/Corvalinthus version (major) mismatch: " + kVersion + " vs. " +
                                           given + "!");
  }
  if (theirs[1] != ours[1]) {
    throw new core::lang::RuntimeException(kind + "/Corvalinthus version (minor) mismatch: " + kVersion + " vs. " +
                                           given + "!");
  }
  // A patch difference only logs: "1.7.5" passes with an INFO line.
  if (theirs[2] != ours[2]) {
    CORV_LOG_INFO(logger, kind << "/Corvalinthus version (patch) mismatch: " << kVersion << " vs. " << given
                               << " (non critical).");
  }
}

std::string PluginVersion::lowerCase(const std::string& text) {
  std::string lower(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace corvalinthus
