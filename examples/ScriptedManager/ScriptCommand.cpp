/*
 * Turns one script line into a ScriptCommand: the line is trimmed, split into words, and its first
 * word is looked up in the verb table. That verb's pattern is then walked letter by letter, and
 * each letter takes the next word into names, numbers, mode, action or parameters. Blank and "#"
 * lines give Empty, and any mismatch gives Bad with a message. The split and number helpers serve
 * parse alone.
 */
#include "ScriptCommand.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ActionNames.h"

namespace scripted {

namespace {

// Argument patterns, one letter per argument: s text, i 32-bit number,
// l 64-bit number, c count (64-bit, not negative), m optional mode, a action
// name, o optional count, p any number of KEY=VALUE words.
struct Signature {
  const char* name;
  ScriptCommand::Verb verb;
  const char* pattern;
};

// Each entry's pattern string drives the argument loop in parse; its letters are read left to
// right against the words after the verb.
const Signature kSignatures[] = {
    {"createOperator", ScriptCommand::CreateOperator, "sp"},
    {"removeOperator", ScriptCommand::RemoveOperator, "s"},
    {"deploy", ScriptCommand::Deploy, "ssii"},
    {"remove", ScriptCommand::Remove, "i"},
    {"wire", ScriptCommand::Wire, "ss"},
    {"unwire", ScriptCommand::Unwire, "ss"},
    {"launch", ScriptCommand::Launch, "im"},
    {"teardown", ScriptCommand::Teardown, "im"},
    {"sync", ScriptCommand::Sync, "ii"},
    {"migrate", ScriptCommand::Migrate, "iis"},
    {"checkpoint", ScriptCommand::Checkpoint, "i"},
    {"recover", ScriptCommand::Recover, "i"},
    {"updateNode", ScriptCommand::UpdateNode, "sss"},
    {"updateSlice", ScriptCommand::UpdateSlice, "iss"},
    {"saveState", ScriptCommand::SaveState, ""},
    {"state", ScriptCommand::State, "s"},
    {"failSave", ScriptCommand::FailSave, ""},
    {"shutDownNode", ScriptCommand::ShutDownNode, "s"},
    {"shutDown", ScriptCommand::ShutDown, ""},
    {"shutDownInTimer", ScriptCommand::ShutDownInTimer, "s"},
    {"awaitJoin", ScriptCommand::AwaitJoin, "c"},
    {"await", ScriptCommand::Await, "ao"},
    {"awaitProbe", ScriptCommand::AwaitProbe, "il"},
    {"sleep", ScriptCommand::Sleep, "c"},
};

// Splits at blanks outside double quotes; false on an open quote.
bool split(const std::string& line, std::vector<std::string>* words) {
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // Marking the word started makes a bare pair of quotes yield an empty word instead of
      // nothing.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words->push_back(word);
  // An odd count of quotes leaves quoted set, so the whole line is rejected.
  return !quoted;
}

bool number(const std::string& word, int64_t min, int64_t max, int64_t* out) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(word.c_str(), &end, 10);
  // end must reach the terminator, so "12x" fails; errno catches strtoll overflow, and the range
  // check limits 'i' to 32 bits, so "3000000000" fails there.
  if (*end != '\0' || errno != 0 || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

ScriptCommand::Result ScriptCommand::parse(const std::string& line, ScriptCommand* command, std::string* error) {
  size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || line[first] == '#') return Empty;
  size_t last = line.find_last_not_of(" \t\r\n");
  *command = ScriptCommand();
  // first was found, so last is at or after it and the length is at least one.
  command->text = line.substr(first, last - first + 1);

  std::vector<std::string> words;
  if (!split(command->text, &words)) {
    *error = "unterminated quote";
    return Bad;
  }
  // Table names are distinct, so at most one entry matches even without a break.
  const Signature* signature = nullptr;
  for (const Signature& s : kSignatures) {
    if (words[0] == s.name) signature = &s;
  }
  if (signature == nullptr) {
    *error = "unknown command \"" + words[0] + "\"";
    return Bad;
  }
  command->verb = signature->verb;

  size_t at = 1;
  for (const char* p = signature->pattern; *p != '\0'; ++p) {
    char kind = *p;
    bool optional = kind == 'm' || kind == 'o' || kind == 'p';
    if (at >= words.size()) {
      // Optional letters are skipped once the words run out, so "launch 5" leaves mode at -1.
      if (optional) continue;
      *error = "missing argument";
      return Bad;
    }
    const std::string& word = words[at];
    int64_t value = 0;
    switch (kind) {
      case 's':
        command->names.push_back(word);
        ++at;
        break;
      case 'i':
      case 'l':
      case 'c':
      case 'o': {
        // For 'c' and 'o' the range is 0 to INT64_MAX, so "sleep -1" is rejected.
        int64_t min = kind == 'i' ? INT32_MIN : kind == 'l' ? INT64_MIN : 0;
        int64_t max = kind == 'i' ? INT32_MAX : INT64_MAX;
        if (!number(word, min, max, &value)) {
          *error = "not a valid number: \"" + word + "\"";
          return Bad;
        }
        command->numbers.push_back(value);
        ++at;
        break;
      }
      case 'm':
        command->mode = sample::modeValue(word);
        if (command->mode < 0) {
          *error = "unknown mode \"" + word + "\"";
          return Bad;
        }
        ++at;
        break;
      case 'a':
        command->action = sample::actionValue(word);
        // The lookup's value 0 is refused here as well as negatives.
        if (command->action <= 0) {
          *error = "unknown outcome \"" + word + "\"";
          return Bad;
        }
        ++at;
        break;
      case 'p':
        // 'p' takes every remaining word; "k=" gives an empty value, while "=v" and "k" are
        // refused.
        for (; at < words.size(); ++at) {
          size_t eq = words[at].find('=');
          if (eq == std::string::npos || eq == 0) {
            *error = "not a KEY=VALUE parameter: \"" + words[at] + "\"";
            return Bad;
          }
          command->parameters.emplace_back(words[at].substr(0, eq), words[at].substr(eq + 1));
        }
        break;
    }
  }
  // Words left after the pattern ends, e.g. "remove 3 4", are an error.
  if (at < words.size()) {
    *error = "too many arguments";
    return Bad;
  }
  // await without a count waits for one outcome.
  if (command->verb == Await && command->numbers.empty()) command->numbers.push_back(1);
  return Parsed;
}

}  // namespace scripted
