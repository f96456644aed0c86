// A shared library built with debug information whose exported function
// calls back into the test program, so a stack trace taken in the callback
// holds a frame inside a position-independent shared object (as a plug-in's
// frames are).
extern "C" {

// The line of the callback call below; the test expects it in the frame.
// (A caller's frame holds the return address, so the call stays on one line
// with what follows it.)
int corvtestCallThroughLine() { return __LINE__ + 2; }

void corvtestCallThrough(void (*callback)(void*), void* argument) { callback(argument); }
}
