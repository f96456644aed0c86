/*
 * Maps a start/stop mode value to its log name, and tells whether a value is one of the three
 * modes.
 */
#include "corvalinthus/StartStopType.h"

namespace corvalinthus {

const char* startStopTypeName(int startStopType) {
  switch (startStopType) {
    case CONSUME:
      return "CONSUME";
    case GENERATE:
      return "GENERATE";
    case PROCESS:
      return "PROCESS";
    default:
      return "UNKNOWN";
  }
}

bool isStartStopType(int startStopType) { return startStopType >= CONSUME && startStopType <= PROCESS; }

}  // namespace corvalinthus
