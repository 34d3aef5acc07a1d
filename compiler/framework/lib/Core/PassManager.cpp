//===- PassManager.cpp ----------------------------------------------------===//
#include <cxxabi.h>
#include <cstdlib>
#include <onnc/Core/ModuleHooks.h>
#include <onnc/Core/PassManager.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <qelv/Logging.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace {

/// A pass's name as a message shows it: a C++ type name as the compiler
/// mangles it ("N4qelv22QELVMiniModelBuildPassE") in its source form, without
/// its namespaces ("QELVMiniModelBuildPass"); any other name as it is.
std::string readablePassName(const std::string& pName) {
  // Mangled type names begin with N when they are in a namespace and with a digit when they are
  // not, so other names skip the demangler. An ordinary name that starts the same way but does not
  // demangle comes back unchanged.
  if (pName.empty() || !(pName[0] == 'N' || (pName[0] >= '0' && pName[0] <= '9')))
    return pName;
  int status = 0;
  char* plain = abi::__cxa_demangle(pName.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) {
    std::free(plain);
    return pName;
  }
  std::string out(plain);
  std::free(plain);
  // In a template name the last "::" may lie inside the arguments, where a cut would leave a
  // fragment, so such names keep their namespaces.
  if (out.find('<') == std::string::npos) {
    const size_t colon = out.rfind("::");
    if (colon != std::string::npos)
      out = out.substr(colon + 2);
  }
  return out;
}

} // namespace

using namespace onnc;

namespace {
// The start node's id: the address of a text no pass class uses.
const char g_StartNodeID[] = "";
} // anonymous namespace

const unsigned PassManager::DefaultRetryLimit;

PassManager::PassManager() : PassManager(*getPassRegistry()) {}

// Schedules passes: add() takes ownership of a pass, extends a graph whose arcs run from a
// required class to the class that needs it, and queues the pass behind its requirements. run()
// then steps through the queue, and needRun() skips what is still up to date. A class has one
// graph node but may have several instances. The start node is made first, because classes without
// requirements get connected to it.
PassManager::PassManager(PassRegistry& pRegistry)
    : m_Registry(&pRegistry), m_Start(nullptr), m_RunCounter(0),
      m_RetryLimit(DefaultRetryLimit), m_HasCycle(false) {
  m_Start = addNode(static_cast<PassID>(g_StartNodeID));
}

PassManager::~PassManager() {
  for (auto& entry : m_Instances)
    for (Pass* pass : entry.second)
      delete pass;
}

//===----------------------------------------------------------------------===//
// Adding passes
//===----------------------------------------------------------------------===//
PassManager& PassManager::add(Pass* pPass) { return add(pPass, nullptr, m_State); }

PassManager& PassManager::add(Pass* pPass, TargetBackend* pBackend) {
  return add(pPass, pBackend, m_State);
}

PassManager& PassManager::add(Pass* pPass, State& pState) { return add(pPass, nullptr, pState); }

PassManager& PassManager::add(Pass* pPass, TargetBackend* pBackend, State& pState) {
  if (nullptr == pPass)
    return *this;
  // The instance must be listed first, since addDependencies() finds the pass through
  // findLatest(). Queueing comes last because it reads the order from the graph.
  addPassInstance(pPass);
  addDependencies(pPass->getPassID(), pBackend);
  enqueue(pPass, pState);
  return *this;
}

void PassManager::addPassInstance(Pass* pPass) {
  std::vector<Pass*>& list = m_Instances[pPass->getPassID()];
  // The destructor deletes each listed pointer, so adding the same pass twice must not list it
  // twice.
  if (std::find(list.begin(), list.end(), pPass) == list.end())
    list.push_back(pPass);
}

PassManager::DepNode* PassManager::addNode(PassID pID) {
  auto it = m_NodeMap.find(pID);
  if (it != m_NodeMap.end())
    return it->second;
  DepNode* node = m_Graph.addNode();
  node->passID = pID;
  m_NodeMap[pID] = node;
  return node;
}

void PassManager::addDependencies(PassID pID, TargetBackend* pBackend) {
  if (hasNode(pID))
    return; // its requirements were resolved with its first instance

  std::vector<DepNode*> stack;
  stack.push_back(addNode(pID));
  while (!stack.empty()) {
    DepNode* node = stack.back();
    stack.pop_back();
    Pass* pass = findLatest(node->passID);
    std::vector<PassID> required;
    if (nullptr != pass)
      pass->getRequiredPasses(required);
    // The list also stays empty when the class has no instance, so pass is not null below this
    // test.
    if (required.empty()) {
      m_Graph.connect(*m_Start, *node);
      continue;
    }
    if (nullptr == pass->getResolver())
      pass->setResolver(new PassResolver(this));
    for (PassID req : required) {
      // A class already in the graph is connected but not expanded again, which also keeps the
      // loop finite when requirements form a cycle.
      if (DepNode* m = findNode(req)) {
        m_Graph.connect(*m, *node);
        pass->getResolver()->add(req, findLatest(req));
        continue;
      }
      const PassRegistry::Entry* entry = m_Registry->getPassInfo(req);
      if (nullptr == entry) {
        error(61) << "nullptr";
        return;
      }
      Pass* created = entry->createPass(pBackend);
      if (nullptr == created) {
        error(61) << entry->name;
        return;
      }
      addPassInstance(created);
      DepNode* m = addNode(created->getPassID());
      m_Graph.connect(*m, *node);
      pass->getResolver()->add(req, created);
      // The created pass is expanded in its turn, so indirect requirements are created as well.
      stack.push_back(m);
    }
  }
}

void PassManager::updateExecutionOrder(std::deque<Pass*>& pQueue) {
  if (pQueue.empty())
    return;
  Pass* front = pQueue.front();
  DepNode* s = findNode(front->getPassID());
  if (nullptr == s)
    return;

  // Depth-first walk against the arcs (from a class to its requirements);
  // the post-order lists every requirement after its own requirements.
  std::vector<std::pair<bool, digraph::NodeBase*>> stack;
  // visited prevents a second expansion. onPath holds the classes entered but not yet left, and an
  // arc from one of them closes a cycle.
  std::set<digraph::NodeBase*> visited, onPath;
  std::vector<digraph::NodeBase*> order;
  stack.emplace_back(false, s);
  while (!stack.empty()) {
    std::pair<bool, digraph::NodeBase*> top = stack.back();
    stack.pop_back();
    digraph::NodeBase* x = top.second;
    // The true entry lies below the sources pushed after it, so it comes up once they are
    // finished. If A requires B and C, and both require D, pushing B and then C leaves D, C, B, A
    // in order, after the start node.
    if (top.first) {
      onPath.erase(x);
      if (std::find(order.begin(), order.end(), x) == order.end())
        order.push_back(x);
      continue;
    }
    if (visited.count(x))
      continue;
    visited.insert(x);
    onPath.insert(x);
    stack.emplace_back(true, x);
    for (digraph::ArcBase* arc = x->first_in; arc; arc = arc->next_in) {
      if (!visited.count(arc->source)) {
        stack.emplace_back(false, arc->source);
      } else if (onPath.count(arc->source) && !m_HasCycle) {
        // A requirement that leads back to a class on the current path.
        m_HasCycle = true;
        diagnostic::getReporter()->report(
            "the passes required by %0 form a cycle; the pass manager will not run",
            diagnostic::Error)
            << front->getPassName();
      }
    }
  }

  std::vector<Pass*> before;
  for (digraph::NodeBase* n : order) {
    // The start node has no pass, and s stands for the pass that is already at the front of the
    // queue.
    if (n == m_Start || n == s)
      continue;
    PassID id = static_cast<DepNode*>(n)->passID;
    // The instance that has already run is preferred, so that needRun() can judge it by its stamp
    // and perhaps skip it.
    Pass* pass = findExecuted(id);
    if (nullptr == pass)
      pass = findLatest(id);
    if (nullptr != pass)
      before.push_back(pass);
  }
  pQueue.insert(pQueue.begin(), before.begin(), before.end());
}

void PassManager::enqueue(Pass* pPass, State& pState) {
  std::deque<Pass*> queue;
  queue.push_back(pPass);
  updateExecutionOrder(queue);
  pState.queue.insert(pState.queue.end(), queue.begin(), queue.end());
}

//===----------------------------------------------------------------------===//
// Running
//===----------------------------------------------------------------------===//
void PassManager::initRunState(Module& pModule) {
  m_RunCounter = 0;
  // The change stamp starts at 1 and the run stamps at 0, so each listed pass counts as out of
  // date until it has run once.
  modulehooks::setChangeStamp(pModule, 1);
  for (auto& entry : m_Instances)
    for (Pass* pass : entry.second)
      pass->setRunStamp(0);
  m_Executed.clear();
  m_Retries.clear();
}

bool PassManager::run(Module& pModule) { return run(pModule, m_State); }

bool PassManager::run(Module& pModule, State& pState) {
  initRunState(pModule);
  if (m_HasCycle)
    return false;
  while (!pState.queue.empty())
    if (!step(pModule, pState))
      return false;
  return true;
}

bool PassManager::step(Module& pModule) { return step(pModule, m_State); }

bool PassManager::step(Module& pModule, State& pState) {
  if (pState.queue.empty())
    return true;
  Pass* front = pState.queue.front();
  pState.current = front;
  pState.ran = false;

  if (!needRun(*front, pModule)) {
    pState.queue.pop_front();
    return true;
  }

  ++m_RunCounter;
  front->clear();
  front->setRunStamp(m_RunCounter);
  front->setModule(&pModule);
  pState.ran = true;

  // Comparing the count before and after lets a pass fail for the errors it reported, even with
  // good flags, when m_FailOnReportedErrors is set. The failed pass stays at the front of the
  // queue.
  const unsigned long errorsBefore = reportedErrorCount();
  Pass::ReturnType flags = doRun(*front, pModule);

  const bool reported = m_FailOnReportedErrors && reportedErrorCount() != errorsBefore;
  if (Pass::IsFailed(flags) || reported) {
    const std::string name = readablePassName(front->getPassName().str());
    qelv::Logging(0).printf("failed to run pass: %s", name.c_str());
    return false;
  }

  // The change gets the stamp of the pass that made it: a pass with stamp 2 that changes the
  // module outdates one with stamp 1, but not itself.
  if (Pass::IsChanged(flags))
    modulehooks::setChangeStamp(pModule, m_RunCounter);

  if (Pass::IsRetry(flags)) {
    unsigned& retries = m_Retries[front];
    // With a limit of 3, the third request is still accepted and the fourth ends the run. Requests
    // are counted per instance, and run() clears the counts at its start.
    if (++retries > m_RetryLimit) {
      diagnostic::getReporter()->report(
          "pass %0 asked for a retry %1 times in one run; the pass manager gives up",
          diagnostic::Error)
          << front->getPassName() << retries;
      return false;
    }
    // The pass stays queued and its requirements go in front of it again; needRun() then decides
    // about each of them.
    updateExecutionOrder(pState.queue);
    pState.changed = false;
    return true;
  }

  if (Pass::IsChanged(flags))
    pState.changed = true;
  pState.queue.pop_front();
  return true;
}

bool PassManager::needRun(Pass& pPass, Module& pModule) {
  // A stamp taken on another module says nothing about this one.
  if (pPass.getModule() != &pModule)
    return true;
  if (modulehooks::getChangeStamp(pModule) > pPass.getRunStamp())
    return true;
  std::vector<PassID> required;
  pPass.getRequiredPasses(required);
  for (PassID id : required) {
    // A required class without an instance (after diagnostic 61) cannot
    // have run since.
    Pass* latest = findLatest(id);
    // A requirement that ran after this pass makes it due again, even if the module itself was not
    // changed.
    if (nullptr != latest && latest->getRunStamp() > pPass.getRunStamp())
      return true;
  }
  return false;
}

Pass::ReturnType PassManager::doRun(Pass& pPass, Module& pModule) {
  // Flags add up over the three steps, so a change made in initialize() is still reported at the
  // end. A stopping result skips the later steps, finalize() included, and the pass is then not
  // recorded as executed.
  Pass::ReturnType r = pPass.initialize(pModule);
  if (Pass::IsStopping(r))
    return r;
  r |= pPass.run(pModule);
  if (Pass::IsStopping(r))
    return r;
  r |= pPass.finalize(pModule);
  if (Pass::IsStopping(r))
    return r;
  setExecuted(&pPass);
  return r;
}

void PassManager::setExecuted(Pass* pPass) { m_Executed[pPass->getPassID()] = pPass; }

//===----------------------------------------------------------------------===//
// Printing and queries
//===----------------------------------------------------------------------===//
void PassManager::printState(const State& pState, BasicOStream& pOS) const {
  pOS << "Execution queue: ";
  if (pState.queue.empty()) {
    pOS << "empty.";
  } else {
    pOS << "Start";
    for (Pass* pass : pState.queue)
      pOS << " -> " << pass->getPassName();
  }
  pOS << "\n";
  pOS.flush();
}

void PassManager::dumpState(const State& pState) const { printState(pState, stderrStream()); }

PassManager::DepNode* PassManager::findNode(PassID pID) const {
  auto it = m_NodeMap.find(pID);
  return (it == m_NodeMap.end()) ? nullptr : it->second;
}

bool PassManager::hasExecuted(PassID pID) const { return m_Executed.count(pID) != 0; }

Pass* PassManager::findExecuted(PassID pID) const {
  auto it = m_Executed.find(pID);
  return (it == m_Executed.end()) ? nullptr : it->second;
}

Pass* PassManager::findLatest(PassID pID) const {
  auto it = m_Instances.find(pID);
  if (it == m_Instances.end() || it->second.empty())
    return nullptr;
  return it->second.back();
}

Pass* PassManager::lookup(PassID pID) const {
  // The instance that has run wins over the latest one added, which may still be waiting in a
  // queue.
  if (Pass* executed = findExecuted(pID))
    return executed;
  return findLatest(pID);
}

unsigned PassManager::size() const {
  // Passes created to meet requirements count as well as those handed to add().
  unsigned n = 0;
  for (const auto& entry : m_Instances)
    n += static_cast<unsigned>(entry.second.size());
  return n;
}
