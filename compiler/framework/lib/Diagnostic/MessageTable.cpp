//===- MessageTable.cpp - The framework's numbered messages ---------------===//
#include <onnc/Diagnostic/Diagnostic.h>

using namespace onnc;
using namespace onnc::diagnostic;

namespace {

struct MessageEntry {
  uint32_t id;
  Severity declared;
  uint16_t length;
  const char* text;
};

// Sorted by id, 0 to 77 without gaps.
const MessageEntry g_MessageTable[] = {
  {0, Note, 2, "%0"},
  {1, Warning, 43, "Thread::start: The pthread_create error: %0"},
  {2, Warning, 35, "Unable to join the thread. Code: %0"},
  {3, Warning, 55, "WaitCondition::wait: unable to wait the mutex. Code: %0"},
  {4, Warning, 59, "WaitCondition::signal: unable to wake up a thread. Code: %0"},
  {5, Warning, 65, "WaitCondition::broadcast: unable to wake up all threads. Code: %0"},
  {6, Fatal, 53, "Object::operator[](\"%0\"): cannot find value by key %0"},
  {7, Error, 27, "Error parsing JSON file: %0"},
  {8, Error, 38, "Parsing JSON file: %0: %1.%2-%3.%4: %5"},
  {9, Fatal, 25, "Scaning JSON file: %0: %1"},
  {10, Fatal, 26, "can not open JSON file: %0"},
  {11, Error, 21, "JSON syntax error: %0"},
  {12, Fatal, 39, "can not read strings in JSON format:\n%0"},
  {13, Fatal, 40, "can not write strings in JSON format:\n%0"},
  {14, Error, 23, "File %0 already exists\n"},
  {15, Fatal, 43, "The option -%0 has already been registered!"},
  {16, Error, 22, "For '%0' option: %1\n%2"},
  {17, Error, 19, "For '%0' option: %1"},
  {18, Fatal, 30, "Cannot open random device '%0'"},
  {19, Error, 41, "can not open pipe for task %0. (Code: %1)"},
  {20, Unreachable, 25, "can not access both sides"},
  {21, Error, 50, "can not fork child process for task %0. (Code: %1)"},
  {22, Error, 35, "can not execute the script %0. (%1)"},
  {23, Error, 61, "can not set process %0 (pid: %1) as a group leader (Code: %2)"},
  {24, Error, 53, "an unknown error occurs in child process (Script %0)."},
  {25, Fatal, 35, "cannot be session leader (Code: %0)"},
  {26, Error, 29, "cannot open socket (code: %0)"},
  {27, Error, 29, "cannot bind socket (code: %0)"},
  {28, Error, 58, "wait() system call fail and return immediately. (Code: %0)"},
  {29, Fatal, 33, "can not derefer trivial iterator."},
  {30, Fatal, 38, "index %0 is out of range (size is %1)."},
  {31, Fatal, 39, "cannot open the folder `%0`. (Code: %1)"},
  {32, Fatal, 36, "invalid option name for mutation: %0"},
  {33, Fatal, 39, "Multiple definitions of cl::Enum(%0...)"},
  {34, Fatal, 57, "Illegal argument '%0'.\nNo kPositional option was defined."},
  {35, Fatal, 24, "Invalid bare option '%0'"},
  {36, Fatal, 20, "Illegal argument '-'"},
  {37, Fatal, 57, "Unknown command line argument: '%0'.\nDid you mean '%1%2'?"},
  {38, Fatal, 55, "Unknown command line argument: '%0'.\nDid you mean '--'?"},
  {39, Fatal, 65, "cdl::OptStorage::unsafe_cast: failed conversion using unsafe_cast"},
  {40, Warning, 77, "tool %0 has been added twice.\nPlease check the configuration of toolchain %0."},
  {41, Unreachable, 76, "two different tool objects with the same quadruple.\n\ttool: %0\n\ttoolchain: %1"},
  {42, Error, 80, "cannot hire a new worker. It's a rara case, means your OS is out of free memory."},
  {43, Unreachable, 42, "Unreadable barrier wait condition: pipe %0"},
  {44, Unreachable, 30, "unimplemented virtual function"},
  {45, Warning, 16, "Argument is NULL"},
  {46, Warning, 42, "A positional option without definition: %0"},
  {47, Warning, 35, "A naked dash without definition: %0"},
  {48, Warning, 31, "A option without definition: %0"},
  {49, Warning, 39, "A grouped option without definition: %0"},
  {50, Unreachable, 18, "Invalid option: %0"},
  {51, Warning, 42, "A double naked dash without definition: %0"},
  {52, Warning, 49, "A parameter option without definition: --param %0"},
  {53, Error, 26, "getcwd() failed (code: %0)"},
  {54, Fatal, 35, "unable to drop group privileges: %0"},
  {55, Fatal, 34, "unable to drop user privileges: %0"},
  {56, Unreachable, 41, "cannot add event %0 in the event loop: %1"},
  {57, Warning, 45, "key `%0` has been inserted in cassette Object"},
  {58, Error, 43, "Pass::print not implemented for pass: '%0'!"},
  {59, Error, 43, "Pass::getPassName not implemented for pass!"},
  {60, Error, 34, "Pass %0 registered multiple times!"},
  {61, Error, 44, "Pass %0 is not registered in global registry"},
  {62, Error, 33, "Cannot parse onnx input file `%0`"},
  {63, Error, 42, "onnx::Graph still alive after Module dead."},
  {64, Fatal, 66, "`use` out of range (%0): operator %1 contains only %2 input values"},
  {65, Fatal, 68, "`input` out of range (%0): operator %1 contains only %2 input values"},
  {66, Fatal, 30, "Meet unsupported operator: %0."},
  {67, Fatal, 38, "Cannot meet pre-condition, reason: %0."},
  {68, Fatal, 39, "Cannot meet post-condition, reason: %0."},
  {69, Fatal, 30, "Assertion failure, reason: %0."},
  {70, Unreachable, 21, "Unsupported mode: %0!"},
  {71, Fatal, 38, "Unsupported attribute %0 %1 in node %2"},
  {72, Fatal, 24, "Unsupported operator: %0"},
  {73, Fatal, 56, "Layer configuration has exceeded hardware limitation: %0"},
  {74, Fatal, 35, "Unexpected number of banks: %0(=%1)"},
  {75, Fatal, 27, "Cannot meet requirement: %0"},
  {76, Fatal, 53, "Cannot import onnx model, got exception from ONNX: %0"},
  {77, Fatal, 70, "Cannot inference shape of this onnx model, got exception from ONNX: %0"},
};

const unsigned g_NumMessages = sizeof(g_MessageTable) / sizeof(g_MessageTable[0]);

const MessageEntry* lookup(unsigned pID) {
  // Lower bound on the id.
  unsigned lo = 0, hi = g_NumMessages;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    if (g_MessageTable[mid].id < pID)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < g_NumMessages && g_MessageTable[lo].id == pID)
    return &g_MessageTable[lo];
  return nullptr;
}

} // anonymous namespace

StringRef diagnostic::getMessageText(unsigned pID) {
  const MessageEntry* entry = lookup(pID);
  if (nullptr == entry)
    return StringRef(g_MessageTable[0].text, g_MessageTable[0].length);
  return StringRef(entry->text, entry->length);
}

Severity diagnostic::getDeclaredSeverity(unsigned pID) {
  const MessageEntry* entry = lookup(pID);
  return entry ? entry->declared : None;
}

unsigned diagnostic::numMessages() { return g_NumMessages; }
