// One line of a scripted manager's script, parsed: which request or wait it
// is and its arguments, checked for count and form before anything runs.
//
// A line is words separated by blanks; a double-quoted part of a word keeps
// its blanks (the quotes are dropped), e.g. parameters="count=10 batch=5".
// Numbers are decimal and must fit their type (slice ids and uids 32 bits,
// counts and milliseconds 64 bits). Blank lines and lines whose first
// non-blank character is "#" are no commands (parse reports Empty).
//
// A value type: built by parse on the script's thread and read there.
#ifndef CORVALINTHUS_EXAMPLES_SCRIPTEDMANAGER_SCRIPTCOMMAND_H_
#define CORVALINTHUS_EXAMPLES_SCRIPTEDMANAGER_SCRIPTCOMMAND_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scripted {

class ScriptCommand {
 public:
  enum Verb {
    CreateOperator,  // createOperator NAME [KEY=VALUE...]
    RemoveOperator,  // removeOperator NAME
    Deploy,          // deploy NODE OPERATOR SLICEID UID
    Remove,          // remove UID
    Wire,            // wire SOURCE DESTINATION
    Unwire,          // unwire SOURCE DESTINATION
    Launch,          // launch UID [MODE]
    Teardown,        // teardown UID [MODE]
    Sync,            // sync SOURCEUID DESTINATIONUID
    Migrate,         // migrate UID DESTINATIONUID NODE
    Checkpoint,      // checkpoint UID
    Recover,         // recover UID
    UpdateNode,      // updateNode NODE KEY VALUE
    UpdateSlice,     // updateSlice UID KEY VALUE
    SaveState,       // saveState
    State,           // state TEXT (the block the next saves hand out)
    FailSave,        // failSave (the next save appends its block, then throws)
    ShutDownNode,    // shutDownNode NODE
    ShutDown,        // shutDown
    ShutDownInTimer, // shutDownInTimer FILE (the next onTimer waits for FILE, then shuts down)
    AwaitJoin,       // awaitJoin N
    Await,           // await ACTIONNAME [N]
    AwaitProbe,      // awaitProbe UID MIN
    Sleep,           // sleep MS
  };

  enum Result { Parsed, Empty, Bad };

  // Parses line into *command; on Bad, *error says what is wrong.
  static Result parse(const std::string& line, ScriptCommand* command, std::string* error);

  bool isWait() const { return verb == AwaitJoin || verb == Await || verb == AwaitProbe; }

  Verb verb = ShutDown;
  std::string text;                   // the line without surrounding blanks
  std::vector<std::string> names;     // the text arguments, in order
  std::vector<int64_t> numbers;       // the numeric arguments, in order
  int mode = -1;                      // launch/teardown mode; -1: none given
  int action = -1;                    // await: the Action value
  std::vector<std::pair<std::string, std::string>> parameters;  // createOperator
};

}  // namespace scripted

#endif  // CORVALINTHUS_EXAMPLES_SCRIPTEDMANAGER_SCRIPTCOMMAND_H_
